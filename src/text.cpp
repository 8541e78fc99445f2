/*
 * Holds the text helpers, all built on a UTF-8 stepper that yields either one well-formed sequence
 * or the longest malformed prefix at a position. printable and percent_decode walk their input
 * with it, so bad bytes are handled per invalid subpart rather than per byte. The hex table and
 * append_escaped serve both the console escapes and the percent encoders. No state is shared
 * between calls.
 */
#include "text.h"

#include <algorithm>

namespace gagfetch {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Requires at < text.size(), since s[at] is read unchecked. The narrowed lo/hi range of the second
// byte rejects overlong forms (E0 needs A0 or more), surrogates (ED stops at 9F) and code points
// above U+10FFFF (F4 stops at 8F).
Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = s[at];
  if (b < 0x80) return {1, true, b};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, code = b & 0x1F;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0, code = b & 0x0F;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3, code = b & 0x0F;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F, code = b & 0x0F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90, code = b & 0x07;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4, code = b & 0x07;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F, code = b & 0x07;
  } else {
    // A stray continuation byte 80-BF, C0, C1 or F5-FF is one invalid byte on its own.
    return {1, false, 0};
  }
  std::size_t valid = 1;  // bytes of a well-formed prefix so far
  // The loop stops at the text's end or at the first unfit byte. For example, "\xE2\x82" at the
  // end gives {2, false, 0}, so a reader skips both bytes as one invalid part.
  while (valid < len && at + valid < n) {
    const unsigned char c = s[at + valid];
    const bool ok = valid == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    code = (code << 6) | (c & 0x3F);
    ++valid;
  }
  if (valid == len) return {len, true, code};
  return {valid, false, 0};
}

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

void append_escaped(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += HEX[(value >> 4) & 15];
  out += HEX[value & 15];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      const char32_t c = step.code;
      // The test is on the code point, so U+0085 written as C2 85 becomes the single escape
      // "\x85".
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
        append_escaped(out, "\\x", static_cast<unsigned>(c));
      } else {
        out.append(text.substr(i, step.length));
      }
    } else {
      // Bytes that are no UTF-8: only those a terminal could take for C1 controls are escaped.
      for (std::size_t k = 0; k < step.length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b >= 0x80 && b <= 0x9F) {
          append_escaped(out, "\\x", b);
        } else {
          out += static_cast<char>(b);
        }
      }
    }
    i += step.length;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Consecutive escapes, decoded together as UTF-8: their bytes and where the run began.
  std::string run;
  std::size_t run_start = 0;
  // Each byte i of run came from an escape of three characters, at run_start + 3 * i in text. For
  // example, "%C3%A9%ff" keeps é and copies back "%ff" exactly as written, case included.
  const auto flush = [&] {
    for (std::size_t i = 0; i < run.size();) {
      const Utf8Step step = utf8_step(run, i);
      if (step.valid) {
        out.append(run, i, step.length);
      } else {
        out.append(text.substr(run_start + 3 * i, 3 * step.length));
      }
      i += step.length;
    }
    run.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // i + 2 < size makes sure both digits exist; a "%4" at the end or "%zz" is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      if (run.empty()) run_start = i;
      run += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 3;
      continue;
    }
    // Any other character ends the run, so "%C3x%A9" decodes the two escapes apart and both stay
    // escaped.
    if (!run.empty()) flush();
    out += text[i++];
  }
  if (!run.empty()) flush();
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes "%20", never "+".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      append_escaped(out, "%", c);
    }
  }
  return out;
}

std::string encode_cursor(std::string_view cursor) {
  std::string out;
  out.reserve(cursor.size());
  for (const char ch : cursor) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' itself passes, so an existing escape in the cursor is not encoded twice.
    if (c <= 0x20 || c == '#' || c >= 0x7F) {
      append_escaped(out, "%", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace gagfetch
