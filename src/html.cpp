/*
 * Escapes text for HTML, percent-encodes relative link paths one segment at a time, and tells web
 * addresses apart. html_escape copies runs of plain printable ASCII whole, and walks every other
 * byte one UTF-8 step at a time.
 */
#include "html.h"

#include "text.h"

namespace gagfetch {

namespace {
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t at = 0;
  while (at < text.size()) {
    // Most text is printable ASCII with nothing to escape: taken as one run.
    std::size_t plain = at;
    while (plain < text.size()) {
      const char c = text[plain];
      if (c < 0x20 || c >= 0x7f || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') break;
      ++plain;
    }
    if (plain > at) {
      out.append(text.substr(at, plain - at));
      at = plain;
      continue;
    }
    // Reached only at a byte that ends the plain run. An invalid sequence, of whatever length
    // utf8_step reports, becomes a single U+FFFD.
    const Utf8Step step = utf8_step(text, at);
    if (!step.valid) {
      out += REPLACEMENT;
      at += step.length;
      continue;
    }
    if (step.length == 1) {
      const char c = text[at];
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // The cast keeps bytes of 0x80 and above out of this test, though they cannot reach it,
          // since a one-byte step is ASCII.
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            out += REPLACEMENT;
          } else {
            out += c;
          }
      }
    } else {
      out.append(text.substr(at, step.length));
    }
    at += step.length;
  }
  return out;
}

std::string link_path(std::string_view relative) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    // When no slash is left, a length of npos makes substr take the rest of the path.
    out += percent_encode_segment(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool is_web_address(std::string_view address) {
  const auto starts = [&](std::string_view scheme) {
    return address.size() > scheme.size() && equal_ignoring_case(address.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

}  // namespace gagfetch
