// Text made fit for an HTML page: escapes for text and attribute values, links to local files,
// and which addresses may become links. Knows nothing of the archive or the settings.
#pragma once

#include <string>
#include <string_view>

namespace gagfetch {

// `text` fit to stand in an element's text or in a quoted attribute value alike: & < > " '
// become references, and every byte that is not well-formed UTF-8 (and NUL and the C0 control
// characters but tab, line feed and carriage return) becomes U+FFFD, so that no text from the
// network can end an element or an attribute, or make the page's encoding a guess.
std::string html_escape(std::string_view text);

// A relative path as the value of an href or src: each segment between the '/' percent-encoded
// (all but A-Z a-z 0-9 - . _ ~), so that a name with '#', '?', '%', a blank or non-ASCII
// letters links to itself. Not escaped for HTML: it holds nothing that would need it.
std::string link_path(std::string_view relative);

// Whether `address` may be a link on a page: only http:// and https:// addresses (any case); a
// "javascript:" or "data:" address from the network is shown as text.
bool is_web_address(std::string_view address);

}  // namespace gagfetch
