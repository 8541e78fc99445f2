// A cookies file in the Netscape format that curl's -b, wget's --load-cookies and the browsers'
// export add-ons read and write, and the cookies in it that the site would be sent. Nothing
// here knows the configuration keys or opens a file: the caller hands the text over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gagfetch::cookies_file {

// Takes what the reading goes past but the user should hear of, as "{origin}:{line}: {message}".
using WarningSink = std::function<void(const std::string& message)>;

// The values found, by cookie name.
using Found = std::map<std::string, std::string, std::less<>>;

// The host that cookies are matched against: `site_host` without its port ("127.0.0.1:8443"
// gives "127.0.0.1", "[::1]:8443" gives "::1"), in lower case.
std::string host_of(std::string_view site_host);

// Whether a cookie written for `domain` is sent to `host` (both compared without regard to
// case; a leading "." of `domain` is not part of it): when they are the same, or, with
// `subdomains` (the second field, TRUE), when `host` lies below `domain` ("www.9gag.com" below
// "9gag.com"). An IP address matches only itself.
bool domain_matches(std::string_view domain, bool subdomains, std::string_view host);

// Reads `text` as a cookies file and gives the values of the cookies named in `names` that
// would be sent to `site_host`, judging expiry against `now` (Unix seconds).
//
// One cookie a line, seven fields separated by tabs: domain, subdomains flag (TRUE/FALSE),
// path, secure flag (TRUE/FALSE), expiry (Unix seconds; 0 for a session cookie), name, value.
// Lines ending in "\r\n" are read as lines ending in "\n"; blank lines and lines beginning
// with "#" are skipped, except that a line beginning with "#HttpOnly_" is the cookie whose
// line follows that prefix. A UTF-8 byte order mark at the start is skipped. The path and
// secure fields are read but not looked at: the list requests go to the site over HTTPS,
// under paths the cookies of a login cover.
//
// Each of these goes to `warn` as "{origin}:{line}: {message}", and the line is skipped:
//   - a line that is not 7 fields, or whose expiry is no number;
//   - a cookie of `names` for the site whose expiry (not 0) is before `now`:
//     "cookie '{name}' of {domain} expired on {YYYY-MM-DD hh:mm:ss} UTC; it is not used";
//   - a cookie of `names` for the site whose value holds a control character or ";":
//     "cookie '{name}' of {domain} holds a control character or \";\" in its value; it is not used".
// At most 20 warnings are given, then "... and {n} more". No message ever shows a value.
// When a name is on several lines for the site, the last good line counts.
Found find(const std::string& origin, std::string_view text, std::string_view site_host,
           const std::vector<std::string_view>& names, std::int64_t now, const WarningSink& warn = {});

}  // namespace gagfetch::cookies_file
