// Text helpers that know nothing of the network or the settings: UTF-8, escapes for the
// console, and the percent codecs of addresses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gagfetch {

// One step of reading UTF-8: the well-formed sequence at `text[at]` (`valid`, its `length` and
// code point), or else the maximal invalid subpart there (`length` >= 1, not `valid`), which a
// reader replaces by one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
  char32_t code;
};
Utf8Step utf8_step(std::string_view text, std::size_t at);

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// ASCII letters compared without regard to case, as header and key names are.
char ascii_lower(char c);
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Text that came from the network, fit to show on the console: control characters (C0, DEL and
// the C1 range, also as a stray byte) become "\xHH", so that no such text can move the cursor,
// retitle the terminal or forge a line of its own. Everything else stays as it is.
std::string printable(std::string_view text);

// Each "%" with two hex digits is one byte; runs of such bytes are read as UTF-8, and an invalid
// sequence keeps the escapes it was written with, so that the text still says which bytes the
// service meant. Everything else, "+" included, stays as it is.
std::string percent_decode(std::string_view text);
// Each "%" with two hex digits is one byte, whatever the bytes make; everything else stays as it
// is. The caller checks the result or sends it on percent-encoded again.
std::string percent_decode_bytes(std::string_view text);
// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX: fit for a path segment and for a value
// of an x-www-form-urlencoded body alike.
std::string percent_encode_segment(std::string_view text);
// A decoded page cursor made fit to stand after the "?" of an address: blanks, control
// characters, "#" and non-ASCII bytes become %XX; everything else (",", "&", "=", "+", an
// existing "%XX") is sent as it stands.
std::string encode_cursor(std::string_view cursor);

}  // namespace gagfetch
