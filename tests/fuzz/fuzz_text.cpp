// Percent-decoding and the file-name rule on arbitrary text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace {

// Strict UTF-8: shortest form only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Decoding valid text gives valid text: every bad escaped sequence keeps its escapes.
  const std::string decoded = gagfetch::percent_decode(text);
  if (valid_utf8(text) && !valid_utf8(decoded)) std::abort();
  // Encoding a path segment and decoding it gives the text back when it was valid.
  const std::string encoded = gagfetch::percent_encode_segment(text);
  // Only unreserved characters and %XX escapes can stand in a path segment.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
        std::abort();
      }
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') {
      std::abort();
    }
  }
  if (valid_utf8(text) && gagfetch::percent_decode(encoded) != text) std::abort();
  // Any bytes at all come back exact through the encoding and the byte decoding.
  if (gagfetch::percent_decode_bytes(encoded) != text) std::abort();

  // A file name never leaves the media folder.
  try {
    const std::string name = gagfetch::filename_from_url(text);
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      std::abort();
    }
  } catch (const gagfetch::Error&) {
  }
  return 0;
}
