// The configuration file's syntax: its source, lines, quoted texts and their escapes, numbers,
// truth values and braced mappings.
#include "config_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <system_error>

#include "errors.h"
#include "text.h"

namespace gagfetch::config_file {
namespace {

std::string system_reason(int error) { return std::generic_category().message(error); }

// ---------------------------------------------------------------------------------------------
// The source

// A configuration file is small text. Anything else (a device such as /dev/zero, a huge file)
// is refused before it is read, so that a wrong -c can neither block nor fill memory. Standard
// input and a pipe from the shell (`-c <(...)`) end when their writer does, and are read
// within the same bound.
constexpr std::size_t kMaxConfigBytes = 16 << 20;
constexpr const char* kMaxConfigSize = "16 MiB";

[[noreturn]] void refuse(const std::string& name, const std::string& why) { throw FileError(name + ": " + why); }

[[noreturn]] void refuse_too_large(const std::string& name, const Reading& as) {
  refuse(name, std::string("larger than ") + kMaxConfigSize + ", not " + std::string(as.what));
}

// A pipe made by the shell, as /dev/stdin or /dev/fd/63 lead to; a FIFO with a name in the
// file system is none, since nothing says a writer will ever come.
bool is_anonymous_pipe(int fd) {
  char target[64];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).starts_with("pipe:");
}

enum class Shape { file, pipe };

Shape shape_of(const std::string& name, const struct stat& status, int fd, bool standard_input, const Reading& as) {
  if (S_ISDIR(status.st_mode)) refuse(name, system_reason(EISDIR));
  if (S_ISREG(status.st_mode)) {
    if (static_cast<std::size_t>(status.st_size) > kMaxConfigBytes) refuse_too_large(name, as);
    return Shape::file;
  }
  // Standard input may be any pipe or socket the caller chose; a path must lead to a pipe.
  const bool stream = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  if (fd >= 0 && stream && (standard_input || is_anonymous_pipe(fd))) return Shape::pipe;
  refuse(name, "not a regular file");
}

std::string read_all(const std::string& name, int fd, const Reading& as) {
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A pipe opened without blocking: wait for its writer.
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) refuse(name, system_reason(errno));
      continue;
    }
    if (got < 0) refuse(name, system_reason(errno));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // A file may grow while it is read, and a pipe has no size to look at beforehand.
    if (content.size() > kMaxConfigBytes) refuse_too_large(name, as);
  }
  return content;
}

Source load_standard_input(const Reading& as) {
  const std::string name(as.standard_input);
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) refuse(name, system_reason(errno));
  shape_of(name, status, STDIN_FILENO, true, as);
  // Whatever it is, what was read from it is gone from it.
  return Source{name, read_all(name, STDIN_FILENO, as), true};
}

Source load_path(const std::string& path, const Reading& as) {
  // stat() first so that a device is never opened; the open does not block either way, and
  // fstat() checks what was opened in case the path changed in between.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) refuse(path, system_reason(errno));
  if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) shape_of(path, status, -1, false, as);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) refuse(path, system_reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &status) != 0) refuse(path, system_reason(errno));
  const Shape shape = shape_of(path, status, fd, false, as);
  return Source{path, read_all(path, fd, as), shape == Shape::pipe};
}

// ---------------------------------------------------------------------------------------------
// The text

// Universal line breaks: "\r\n" and a lone "\r" both end a line.
std::string with_plain_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The line of the first byte that is not well-formed UTF-8, or 0 when all is well.
int first_bad_utf8_line(std::string_view text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid) return line;
    if (text[i] == '\n') ++line;
    i += step.length;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// C0, DEL and C1: what would move the cursor or cut a line if it reached a path or a terminal.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// A name as a message shows it: a name of a whole line of 16 MiB is cut.
std::string shown(const std::string& name) {
  constexpr std::size_t kShown = 64;
  return name.size() <= kShown ? name : name.substr(0, kShown) + "...";
}

bool is_truth_word(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), ascii_lower);
  return word == "true" || word == "false" || word == "yes" || word == "no" || word == "on" || word == "off";
}

// What a value is read for: the name before "=", what the caller expects of it, and whether
// the value stands inside a braced mapping.
struct Target {
  std::string_view name;
  Expect expect;
  bool in_mapping = false;
};

// Reads the text as a script of assignments. Every failure names the origin and, in a file,
// the line.
class Reader {
 public:
  Reader(const std::string& origin, bool numbered, std::string text)
      : origin_(origin), numbered_(numbered), text_(std::move(text)) {}

  void read_all(const Describe& describe, const Take& take) {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    if (int bad = first_bad_utf8_line(text_)) fail(bad, "not valid UTF-8 text");
    while (!at_end()) {
      const std::size_t line_start = pos_;
      skip_blanks();
      skip_comment();
      if (at_end()) break;
      if (peek() == '\n') {
        next_line();
        continue;
      }
      if (pos_ != line_start) fail(line_, "unexpected indent");
      const int line = line_;
      std::string name = read_target();
      skip_blanks();
      if (peek() != '=' || peek(1) == '=') fail(line_, "expected '=' after '" + shown(name) + "'");
      ++pos_;
      skip_blanks();
      if (at_end() || peek() == '\n' || peek() == '#') fail(line_, "missing value after '='");
      const Expect expect = describe ? describe(name) : Expect{};
      Value value = read_value(Target{name, expect});
      end_of_statement();
      take(Assignment{std::move(name), std::move(value), line});
    }
  }

  Value read_one(std::string_view name, const Expect& expect) {
    skip_blanks();
    if (at_end() || peek() == '\n' || peek() == '#') fail(line_, "missing value");
    Value value = read_value(Target{name, expect});
    end_of_statement();
    if (!at_end()) fail(line_, "unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(int line, const std::string& what) const {
    if (!numbered_) throw ConfigError(origin_ + ": " + what);
    throw ConfigError(origin_ + ":" + std::to_string(line) + ": " + what);
  }

  void end_of_statement() {
    skip_blanks();
    skip_comment();
    if (!at_end() && peek() != '\n') fail(line_, "unexpected text after the value");
  }

  // A bare word where a value should stand. The message says what would work for the name and
  // shows the word only for a known name that is no secret: an unknown name may be a misspelt
  // credential, and a mapping's values are header values.
  [[noreturn]] void fail_bare_word(int line, const std::string& word, const Target& target) const {
    const std::string name(target.name);
    std::string message;
    if (target.in_mapping) {
      message = "cannot read a value in '" + name + "'";
    } else if (target.expect.known && !target.expect.secret) {
      message = "cannot read the value '" + word + "' of '" + name + "'";
    } else {
      message = "cannot read the value of '" + name + "'";
    }
    fail(line, message + "; " + bare_word_hint(word, target));
  }

  static std::string bare_word_hint(const std::string& word, const Target& target) {
    static const std::string kQuotes = "texts need quotes, e.g. token = \"cats\"";
    static const std::string kTruth = "use True or False";
    if (target.in_mapping) return kQuotes;
    switch (target.expect.kind) {
      case Kind::unknown: return is_truth_word(word) ? kTruth : kQuotes;
      case Kind::truth: return kTruth;
      case Kind::number: return "write the number in digits";
      case Kind::mapping: return "write a mapping, e.g. headers = {\"Accept\": \"*/*\"}";
      case Kind::text: break;
    }
    return kQuotes;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void next_line() {
    ++pos_;
    ++line_;
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\f')) ++pos_;
  }

  // A comment runs to the end of the line; the line break itself stays.
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') ++pos_;
  }

  // Inside braces line breaks and comments are mere spacing. Running out of text there means
  // the brace opened on `open_line` was never closed.
  void skip_spacing_in_braces(int open_line) {
    while (true) {
      skip_blanks();
      skip_comment();
      if (at_end()) fail(open_line, "'{' was never closed");
      if (peek() != '\n') return;
      next_line();
    }
  }

  std::string read_word() {
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string read_target() {
    if (!is_name_start(peek())) fail(line_, "expected an assignment of the form name = value");
    std::string name = read_word();
    if (name == "True" || name == "False" || name == "None") fail(line_, "cannot assign to " + name);
    return name;
  }

  // r"..." and r'...': every backslash stays, the way a Windows path wants it.
  bool at_raw_text() const { return (peek() == 'r' || peek() == 'R') && is_quote(peek(1)); }
  bool at_text() const { return is_quote(peek()) || at_raw_text(); }

  Value read_value(const Target& target) {
    if (peek() == '{') return read_mapping(target);
    return std::visit([](auto&& scalar) -> Value { return std::move(scalar); }, read_scalar(target));
  }

  Scalar read_scalar(const Target& target) {
    const char c = peek();
    if (at_text()) return read_text();
    if (is_digit(c) || c == '.' || c == '-' || c == '+') return read_number();
    if (is_name_start(c)) {
      const int line = line_;
      const std::string word = read_word();
      if (word == "True") return true;
      if (word == "False") return false;
      fail_bare_word(line, word, target);
    }
    fail(line_, "expected a value");
  }

  Text read_text() {
    const bool raw = at_raw_text();
    if (raw) ++pos_;
    const char quote = peek();
    const int line = line_;
    ++pos_;
    Text out;
    while (true) {
      if (at_end() || peek() == '\n') fail(line, "unterminated quoted text");
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out.value += c;
        continue;
      }
      if (at_end() || peek() == '\n') fail(line, "unterminated quoted text");
      if (raw) {
        // A backslash keeps the quote after it from ending the text, and stays itself.
        out.value += c;
        out.value += text_[pos_++];
        continue;
      }
      read_escape(out, line);
    }
  }

  // The escapes of the file's language; any other backslash sequence keeps both characters.
  void read_escape(Text& out, int line) {
    const std::size_t start = pos_ - 1;  // the backslash
    const char e = text_[pos_++];
    char32_t code = 0;
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out.value += e;
        return;
      case 'n': code = '\n'; break;
      case 't': code = '\t'; break;
      case 'r': code = '\r'; break;
      case 'a': code = '\a'; break;
      case 'b': code = '\b'; break;
      case 'f': code = '\f'; break;
      case 'v': code = '\v'; break;
      case 'x': code = read_hex_code(2, "\\x", line); break;
      case 'u': code = read_hex_code(4, "\\u", line); break;
      case 'U': code = read_hex_code(8, "\\U", line); break;
      default:
        if (e >= '0' && e <= '7') {
          code = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) code = code * 8 + (text_[pos_++] - '0');
          break;
        }
        out.value += '\\';
        out.value += e;
        return;
    }
    append_utf8(out.value, code);
    if (is_control(code) && out.control_escape.empty()) out.control_escape = text_.substr(start, pos_ - start);
  }

  // A failing escape is nearly always a Windows path such as "C:\Users\jo".
  static constexpr const char* kPathHint = "write the path with / or double the backslashes";

  char32_t read_hex_code(int digits, const char* escape, int line) {
    char32_t code = 0;
    for (int k = 0; k < digits; ++k) {
      const int digit = hex_digit(peek());
      if (digit < 0) fail(line, std::string("truncated ") + escape + " escape; " + kPathHint);
      code = code * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      fail(line, std::string("invalid ") + escape + " escape; " + kPathHint);
    }
    return code;
  }

  // Whole numbers are digits with an optional sign; a decimal point or an exponent makes a
  // decimal number ("0.5", "2.", ".5", "1e-3").
  Scalar read_number() {
    const std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    std::size_t digits = 0;
    while (is_digit(peek())) ++pos_, ++digits;
    bool decimal = false;
    if (peek() == '.') {
      decimal = true;
      ++pos_;
      while (is_digit(peek())) ++pos_, ++digits;
    }
    if (digits == 0) {
      pos_ = start;
      fail(line_, "expected a value");
    }
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      decimal = true;
      pos_ += 2;
      while (is_digit(peek())) ++pos_;
    }
    std::string_view number(text_.data() + start, pos_ - start);
    if (number.front() == '+') number.remove_prefix(1);  // from_chars takes no plus sign
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (decimal) {
      double value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last) fail(line_, "number out of range");
      return value;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) fail(line_, "number out of range");
    return value;
  }

  Mapping read_mapping(const Target& target) {
    const int open_line = line_;
    ++pos_;
    Mapping mapping;
    skip_spacing_in_braces(open_line);
    if (peek() == '}') {
      ++pos_;
      return mapping;
    }
    int last_line = open_line;  // where the mapping's text so far ends
    while (true) {
      if (!at_text()) {
        // Text on a later line most likely means the closing brace was forgotten.
        if (line_ > last_line) fail(open_line, "'{' was never closed");
        fail(line_, "expected a quoted text as the name of a pair");
      }
      Text name = read_text();
      skip_spacing_in_braces(open_line);
      if (peek() != ':') fail(line_, "expected ':' after the name of a pair");
      ++pos_;
      skip_spacing_in_braces(open_line);
      const int value_line = line_;
      Scalar value = read_scalar(Target{target.name, target.expect, true});
      // A repeated name keeps the place of its first appearance and takes the later value.
      auto same = std::find_if(mapping.begin(), mapping.end(),
                               [&](const Pair& pair) { return pair.name.value == name.value; });
      if (same == mapping.end()) {
        mapping.push_back(Pair{std::move(name), std::move(value), value_line});
      } else {
        same->value = std::move(value);
        same->line = value_line;
      }
      skip_spacing_in_braces(open_line);
      if (peek() == ',') {
        ++pos_;
        last_line = line_;
        skip_spacing_in_braces(open_line);
      } else if (peek() != '}') {
        if (line_ > value_line) fail(open_line, "'{' was never closed");
        fail(line_, "expected ',' or '}' after a pair of the mapping");
      }
      if (peek() == '}') {
        ++pos_;
        return mapping;
      }
    }
  }

  const std::string& origin_;
  const bool numbered_;
  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Source load(const std::string& path, const Reading& as) {
  return path == "-" ? load_standard_input(as) : load_path(path, as);
}

void read_assignments(const std::string& origin, std::string_view text, const Describe& describe, const Take& take) {
  Reader(origin, true, with_plain_line_breaks(text)).read_all(describe, take);
}

Value read_value(const std::string& origin, std::string_view text, std::string_view name, const Expect& expect) {
  return Reader(origin, false, with_plain_line_breaks(text)).read_one(name, expect);
}

}  // namespace gagfetch::config_file
