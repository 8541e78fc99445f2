// The command line, the configuration file reader and the process-wide settings record.
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "errors.h"
#include "requests.h"
#include "text.h"
#include "version.h"

namespace gagfetch {

void set_header(std::vector<Header>& headers, const std::string& name, const std::string& value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const Header& h) { return equal_ignoring_case(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  *first = Header{name, value};
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const Header& h) { return equal_ignoring_case(h.first, name); }),
                headers.end());
}

namespace settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "gagfetch";
constexpr const char* kDefaultConfigPath = "config.txt";

// ---------------------------------------------------------------------------------------------
// Command line

// The option list. Both the parser and the help are made from it, so they cannot disagree.
void define_options(CLI::App& app, std::string& config_path, bool& show_version) {
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_option("-c", config_path, "Path of the config file (can be relative or absolute)")
      ->type_name("C")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--version", show_version, "show the program's version and exit");
  // Unknown arguments are collected rather than thrown so that the error can list all of them.
  app.allow_extras();
}

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

std::vector<std::string> option_names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

std::string usage_line(const CLI::App& app) {
  std::string line = std::string("usage: ") + kProgramName;
  for (const CLI::Option* option : app.get_options()) {
    line.append(" [").append(option_names(*option).front());
    if (takes_value(*option)) line.append(" ").append(option->get_type_name());
    line.append("]");
  }
  return line + "\n";
}

std::string help_of(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const CLI::Option* option : app.get_options()) {
    std::string shown;
    for (const std::string& name : option_names(*option)) {
      if (!shown.empty()) shown += ", ";
      shown += name;
      if (takes_value(*option)) shown.append(" ").append(option->get_type_name());
    }
    width = std::max(width, shown.size());
    rows.emplace_back(shown, option->get_description());
  }
  std::string text = usage_line(app) + "\noptions:\n";
  for (const auto& [shown, description] : rows) {
    text.append("  ").append(shown).append(width - shown.size() + 2, ' ').append(description).append("\n");
  }
  text.append("\nWithout -c, gagfetch reads ").append(kDefaultConfigPath).append(" in the current folder.\n");
  text.append("The configuration keys, request kinds and exit statuses: man gagfetch\n");
  return text;
}

[[noreturn]] void command_line_error(const CLI::App& app, const std::string& message) {
  std::cerr << usage_line(app) << kProgramName << ": error: " << message << "\n" << std::flush;
  throw ExitProgram{2};
}

// Absolute against the current folder and lexically normalised; links are left alone and "~"
// is an ordinary name.
std::string absolute_normalised(const std::string& value) {
  fs::path path = value.empty() ? fs::current_path() : fs::absolute(fs::path(value));
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------------------------
// Configuration file

using Scalar = std::variant<std::string, bool, long long, double>;
// A braced mapping keeps the order of its first appearances, as the file's dictionary would.
using Mapping = std::vector<std::pair<std::string, Scalar>>;
using Value = std::variant<std::string, bool, long long, double, Mapping>;

struct Assignment {
  Value value;
  int line;  // where the statement begins
};

using Conf = std::unordered_map<std::string, Assignment>;

std::string system_reason(int error) { return std::generic_category().message(error); }

// A configuration file is small text. Anything else (a device such as /dev/zero, a pipe, a
// huge file) is refused before it is read, so that a wrong -c can neither block nor fill memory.
constexpr std::size_t kMaxConfigBytes = 16 << 20;
constexpr const char* kMaxConfigSize = "16 MiB";

[[noreturn]] void refuse_file(const std::string& path, const std::string& why) { throw FileError(path + ": " + why); }

[[noreturn]] void refuse_too_large(const std::string& path) {
  refuse_file(path, std::string("larger than ") + kMaxConfigSize + ", not a configuration file");
}

void check_is_config_file(const std::string& path, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) refuse_file(path, system_reason(EISDIR));
  if (!S_ISREG(status.st_mode)) refuse_file(path, "not a regular file");
  if (static_cast<std::size_t>(status.st_size) > kMaxConfigBytes) refuse_too_large(path);
}

std::string read_whole_file(const std::string& path) {
  // stat() first so that nothing but a regular file is ever opened; the open does not block
  // either way, and fstat() checks what was opened in case the path changed in between.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) refuse_file(path, system_reason(errno));
  check_is_config_file(path, status);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) refuse_file(path, system_reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &status) != 0) refuse_file(path, system_reason(errno));
  check_is_config_file(path, status);

  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse_file(path, system_reason(errno));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (content.size() > kMaxConfigBytes) refuse_too_large(path);
  }
  return content;
}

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

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The keys of the record in the order in which they are copied; the type of each field decides
// what the file must hold for it. Reading, defaults, the checks of values, the names that count
// as known and what messages may show all come from this table.
using Field = std::variant<std::vector<Header> Settings::*, std::string Settings::*, bool Settings::*,
                           long long Settings::*, double Settings::*>;

// The smallest and the largest value a number may take, both allowed.
struct Bounds {
  double low;
  double high;
};

struct Key {
  std::string_view name;
  Field field;
  bool required;
  std::optional<Bounds> bounds = std::nullopt;  // numbers only
  // A credential, or values sent as headers: no message ever shows what the file holds for it.
  bool secret = false;
};

// Below a millisecond libcurl takes a time limit for none at all; above a million seconds the
// limit overflows the clock's count.
constexpr Bounds kTimeoutBounds{0.001, 1e6};

constexpr std::array kKeys{
    Key{.name = "headers", .field = &Settings::headers, .required = true, .secret = true},
    Key{"appId", &Settings::appId, true},
    Key{.name = "auth_key", .field = &Settings::auth_key, .required = true, .secret = true},
    Key{"root_folder", &Settings::root_folder, true},
    Key{"removed_folder_suffix", &Settings::removed_folder_suffix, true},
    Key{"should_save", &Settings::should_save, true},
    Key{"get_image_only", &Settings::get_image_only, true},
    Key{"get_image_with_video", &Settings::get_image_with_video, true},
    Key{"max_save_workers", &Settings::max_save_workers, true},
    Key{"pause_find", &Settings::pause_find, true},
    Key{"overwrite", &Settings::overwrite, true},
    Key{"sleeptime", &Settings::sleeptime, true},
    Key{.name = "PHPSESSID", .field = &Settings::PHPSESSID, .required = true, .secret = true},
    Key{.name = "session", .field = &Settings::session, .required = true, .secret = true},
    Key{"token", &Settings::token, true},
    Key{"gag_type", &Settings::gag_type, true},
    Key{"gag_subtype", &Settings::gag_subtype, true},
    Key{"site_host", &Settings::site_host, false},
    Key{"comment_host", &Settings::comment_host, false},
    Key{"ca_file", &Settings::ca_file, false},
    Key{.name = "connect_timeout", .field = &Settings::connect_timeout, .required = false, .bounds = kTimeoutBounds},
    Key{.name = "read_timeout", .field = &Settings::read_timeout, .required = false, .bounds = kTimeoutBounds},
    Key{.name = "retries", .field = &Settings::retries, .required = false, .bounds = Bounds{0, 1000}},
    Key{"progress", &Settings::progress, false},
    Key{"reuse_connections", &Settings::reuse_connections, false},
    Key{.name = "stop_after_saved", .field = &Settings::stop_after_saved, .required = false, .bounds = Bounds{0, 1e9}},
    Key{"write_metadata", &Settings::write_metadata, false},
};

const Key* find_key(std::string_view name) {
  auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& key) { return key.name == name; });
  return found == kKeys.end() ? nullptr : &*found;
}

template <typename Member>
bool holds(const Key& key) {
  return std::holds_alternative<Member>(key.field);
}

// Edits (a character put in, left out, changed, or two neighbours swapped) that turn one name
// into the other, case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto lower = ascii_lower;
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  auto same = [](char x, char y) { return ascii_lower(x) == ascii_lower(y); };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// The known key that an unknown name most likely meant: a few edits away (a third of the key's
// length, at least two), or one holding the other as a part of four or more characters
// ("workers", "session_id"). The fewest edits win; among equals, the first key of the table.
std::optional<std::string_view> closest_key(std::string_view name) {
  // No key is near a name this long, and the edit count grows with the product of the lengths.
  if (name.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const Key& key : kKeys) {
    const std::size_t distance = edit_distance(name, key.name);
    const bool few_edits = distance <= std::max<std::size_t>(2, key.name.size() / 3);
    const std::string_view shorter = name.size() < key.name.size() ? name : key.name;
    const bool part = shorter.size() >= 4 && (contains_ignoring_case(key.name, name) ||
                                              contains_ignoring_case(name, key.name));
    if ((few_edits || part) && distance < best_distance) {
      best = key.name;
      best_distance = distance;
    }
  }
  return best;
}

// What a value is read for: the name before "=", its key when it is one, and whether the value
// stands inside a braced mapping.
struct Target {
  std::string_view name;
  const Key* key;
  bool in_mapping = false;
};

bool is_truth_word(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), ascii_lower);
  return word == "true" || word == "false" || word == "yes" || word == "no" || word == "on" || word == "off";
}

// Reads the file as a script of assignments, one statement per line (a braced mapping may span
// lines). Every failure names the file and the line; what the run can go past (names that are
// no key, a key given twice) goes to `warn` instead.
class ConfigReader {
 public:
  ConfigReader(const std::string& path, std::string text, const WarningSink& warn)
      : path_(path), text_(std::move(text)), warn_(warn) {}

  Conf read() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (int bad = first_bad_utf8_line(text_)) fail(bad, "not valid UTF-8 text");
    Conf conf;
    while (!at_end()) {
      std::size_t line_start = pos_;
      skip_blanks();
      skip_comment();
      if (at_end()) break;
      if (peek() == '\n') {
        next_line();
        continue;
      }
      if (pos_ != line_start) fail(line_, "unexpected indent");
      int line = line_;
      std::string name = read_target();
      skip_blanks();
      if (peek() != '=' || peek(1) == '=') fail(line_, "expected '=' after '" + name + "'");
      ++pos_;
      skip_blanks();
      const Key* key = find_key(name);
      warn_about_name(conf, name, key, line);
      if (at_end() || peek() == '\n' || peek() == '#') fail(line_, "missing value after '='");
      Value value = read_value(Target{name, key});
      skip_blanks();
      skip_comment();
      if (!at_end() && peek() != '\n') fail(line_, "unexpected text after the value");
      conf.insert_or_assign(std::move(name), Assignment{std::move(value), line});
    }
    return conf;
  }

 private:
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw ConfigError(path_ + ":" + std::to_string(line) + ": " + what);
  }

  // Names that are no key are ignored, and the last of several assignments counts; both are
  // more often a slip than meant, so they are told.
  void warn_about_name(const Conf& conf, const std::string& name, const Key* key, int line) const {
    if (!warn_) return;
    const std::string where = path_ + ":" + std::to_string(line) + ": ";
    if (!key) {
      std::string message = where + "unknown key '" + name + "' is ignored";
      if (auto meant = closest_key(name)) message += "; did you mean '" + std::string(*meant) + "'?";
      warn_(message);
    } else if (auto earlier = conf.find(name); earlier != conf.end()) {
      warn_(where + "'" + name + "' is given again (also on line " + std::to_string(earlier->second.line) +
            "); the last one counts");
    }
  }

  // A bare word where a value should stand. The message says what would work for the key and
  // shows the word only for a known key that is no credential: an unknown name may be a
  // misspelt credential, and a mapping's values are header values.
  [[noreturn]] void fail_bare_word(int line, const std::string& word, const Target& target) const {
    const std::string name(target.name);
    std::string message;
    if (target.in_mapping) {
      message = "cannot read a value in '" + name + "'";
    } else if (target.key && !target.key->secret) {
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
    if (!target.key) return is_truth_word(word) ? kTruth : kQuotes;
    const Key& key = *target.key;
    if (holds<bool Settings::*>(key)) return kTruth;
    if (holds<long long Settings::*>(key) || holds<double Settings::*>(key)) return "write the number in digits";
    if (holds<std::vector<Header> Settings::*>(key)) return "write a mapping, e.g. headers = {\"Accept\": \"*/*\"}";
    return kQuotes;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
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
    std::size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string read_target() {
    if (!is_name_start(peek())) fail(line_, "expected an assignment of the form name = value");
    std::string name = read_word();
    if (name == "True" || name == "False" || name == "None") fail(line_, "cannot assign to " + name);
    return name;
  }

  Value read_value(const Target& target) {
    if (peek() == '{') return read_mapping(target);
    return std::visit([](auto&& scalar) -> Value { return std::move(scalar); }, read_scalar(target));
  }

  Scalar read_scalar(const Target& target) {
    char c = peek();
    if (c == '"' || c == '\'') return read_text();
    if (is_digit(c) || c == '.' || c == '-' || c == '+') return read_number();
    if (is_name_start(c)) {
      int line = line_;
      std::string word = read_word();
      if (word == "True") return true;
      if (word == "False") return false;
      fail_bare_word(line, word, target);
    }
    fail(line_, "expected a value");
  }

  std::string read_text() {
    const char quote = peek();
    const int line = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n') fail(line, "unterminated quoted text");
      char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end() || peek() == '\n') fail(line, "unterminated quoted text");
      read_escape(out);
    }
  }

  // The escapes of the file's language; any other backslash sequence keeps both characters.
  void read_escape(std::string& out) {
    char e = text_[pos_++];
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out += e;
        return;
      case 'n': out += '\n'; return;
      case 't': out += '\t'; return;
      case 'r': out += '\r'; return;
      case 'a': out += '\a'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'v': out += '\v'; return;
      case 'x': append_utf8(out, read_hex_code(2, "\\x")); return;
      case 'u': append_utf8(out, read_hex_code(4, "\\u")); return;
      case 'U': append_utf8(out, read_hex_code(8, "\\U")); return;
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      char32_t code = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) code = code * 8 + (text_[pos_++] - '0');
      append_utf8(out, code);
      return;
    }
    out += '\\';
    out += e;
  }

  // A failing escape is nearly always a Windows path such as "C:\Users\jo".
  static constexpr const char* kPathHint = "write the path with / or double the backslashes";

  char32_t read_hex_code(int digits, const char* escape) {
    char32_t code = 0;
    for (int k = 0; k < digits; ++k) {
      const int digit = hex_digit(peek());
      if (digit < 0) fail(line_, std::string("truncated ") + escape + " escape; " + kPathHint);
      code = code * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      fail(line_, std::string("invalid ") + escape + " escape; " + kPathHint);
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
      if (peek() != '"' && peek() != '\'') {
        // Text on a later line most likely means the closing brace was forgotten.
        if (line_ > last_line) fail(open_line, "'{' was never closed");
        fail(line_, "expected a quoted text as the name of a pair");
      }
      std::string name = read_text();
      skip_spacing_in_braces(open_line);
      if (peek() != ':') fail(line_, "expected ':' after the name of a pair");
      ++pos_;
      skip_spacing_in_braces(open_line);
      Scalar value = read_scalar(Target{target.name, target.key, true});
      const int value_line = line_;
      // A repeated name keeps the place of its first appearance and takes the later value.
      auto same =
          std::find_if(mapping.begin(), mapping.end(), [&](const auto& pair) { return pair.first == name; });
      if (same == mapping.end()) {
        mapping.emplace_back(std::move(name), std::move(value));
      } else {
        same->second = std::move(value);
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

  const std::string& path_;
  std::string text_;
  const WarningSink& warn_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

class Copier {
 public:
  Copier(const std::string& path, const Key& key, const Assignment& assignment)
      : path_(path), key_(key), assignment_(assignment) {}

  void operator()(std::string& field) const {
    const auto* text = std::get_if<std::string>(&assignment_.value);
    if (!text) wrong_kind("a quoted text");
    field = *text;
  }

  void operator()(bool& field) const {
    const auto* truth = std::get_if<bool>(&assignment_.value);
    if (!truth) wrong_kind("True or False");
    field = *truth;
  }

  void operator()(long long& field) const {
    const auto* whole = std::get_if<long long>(&assignment_.value);
    if (!whole || !within_bounds(static_cast<double>(*whole))) wrong_kind(with_bounds("a whole number"));
    field = *whole;
  }

  void operator()(double& field) const {
    double number = 0;
    if (const auto* whole = std::get_if<long long>(&assignment_.value)) {
      number = static_cast<double>(*whole);
    } else if (const auto* decimal = std::get_if<double>(&assignment_.value)) {
      number = *decimal;
    } else {
      wrong_kind(with_bounds("a number"));
    }
    if (!within_bounds(number)) wrong_kind(with_bounds("a number"));
    field = number;
  }

  void operator()(std::vector<Header>& field) const {
    static constexpr const char* kExpected = "a mapping of quoted texts";
    const auto* mapping = std::get_if<Mapping>(&assignment_.value);
    if (!mapping) wrong_kind(kExpected);
    std::vector<Header> headers;
    for (const auto& [name, value] : *mapping) {
      const auto* text = std::get_if<std::string>(&value);
      if (!text) wrong_kind(kExpected);
      headers.emplace_back(name, *text);
    }
    field = std::move(headers);
  }

 private:
  [[noreturn]] void wrong_kind(const std::string& expected) const {
    throw ConfigError(path_ + ":" + std::to_string(assignment_.line) + ": '" + std::string(key_.name) +
                      "' must be " + expected);
  }

  bool within_bounds(double number) const {
    return !key_.bounds || (number >= key_.bounds->low && number <= key_.bounds->high);
  }

  // "a number from 0.001 to 1000000": bounds written out in plain digits.
  std::string with_bounds(const std::string& kind) const {
    if (!key_.bounds) return kind;
    auto plain = [](double number) {
      char text[64];
      auto [end, error] = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed);
      return error == std::errc() ? std::string(text, end) : std::to_string(number);
    };
    return kind + " from " + plain(key_.bounds->low) + " to " + plain(key_.bounds->high);
  }

  const std::string& path_;
  const Key& key_;
  const Assignment& assignment_;
};

Settings settings_from(const std::string& path, const Conf& conf) {
  Settings record;
  for (const Key& key : kKeys) {
    auto found = conf.find(std::string(key.name));
    if (found == conf.end()) {
      if (key.required) throw ConfigError(path + ": missing key '" + std::string(key.name) + "'");
      continue;
    }
    std::visit([&](auto member) { Copier(path, key, found->second)(record.*member); }, key.field);
  }
  return record;
}

Conf read_conf(const std::string& path, const WarningSink& warn) {
  std::string text = with_plain_line_breaks(read_whole_file(path));
  return ConfigReader(path, std::move(text), warn).read();
}

// Where the current record's values came from: the file, and the line of each key it holds.
struct Origin {
  std::string path;
  std::unordered_map<std::string, int> lines;
};

Origin& current_origin() {
  static Origin origin;
  return origin;
}

// The command line of the latest reading(argc, argv), for the readings that follow.
std::vector<std::string>& remembered_args() {
  static std::vector<std::string> args{kProgramName};
  return args;
}

void read_into_current(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  std::string config_path;
  if (is_interactive_session()) {
    config_path = absolute_normalised(kDefaultConfigPath);
    if (!fs::exists(config_path)) {
      // The read below fails on the missing file and that failure goes to the host.
      std::cout << "Config path \"" << config_path << "\" does not exist, cannot continue!\n" << std::flush;
    }
  } else {
    config_path = config_path_from_args(static_cast<int>(args.size()), argv.data());
    std::error_code ignored;
    if (!fs::exists(config_path, ignored)) {
      std::cout << "Config path \"" << config_path << "\" does not exist, exiting!\n"
                << help_text() << std::flush;
      throw ExitProgram{1};
    }
  }
  Conf conf = read_conf(config_path, print_warning);
  mutable_current() = settings_from(config_path, conf);
  Origin origin{config_path, {}};
  for (const auto& [name, assignment] : conf) origin.lines.emplace(name, assignment.line);
  current_origin() = std::move(origin);
}

}  // namespace

bool is_interactive_session() { return false; }

std::string config_path_from_args(int argc, const char* const* argv) {
  CLI::App app{"", kProgramName};
  std::string config_path = kDefaultConfigPath;
  bool show_version = false;
  define_options(app, config_path, show_version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << help_of(app) << std::flush;
    throw ExitProgram{0};
  } catch (const CLI::ArgumentMismatch& error) {
    // CLI11 says "-c: 1 required C missing"; the option's name is what comes before the colon.
    std::string message = error.what();
    command_line_error(app, "argument " + message.substr(0, message.find(':')) + ": expected one argument");
  } catch (const CLI::ParseError& error) {
    command_line_error(app, error.what());
  }

  std::vector<std::string> extras = app.remaining();
  // "--" only ends the options; it is no argument of its own.
  if (auto marker = std::find(extras.begin(), extras.end(), "--"); marker != extras.end()) {
    extras.erase(marker);
  }
  if (!extras.empty()) {
    std::string listed;
    for (const std::string& extra : extras) listed += (listed.empty() ? "" : " ") + extra;
    command_line_error(app, "unrecognized arguments: " + listed);
  }
  if (show_version) {
    std::cout << kProgramName << " " << kVersion << "\n" << std::flush;
    throw ExitProgram{0};
  }
  return absolute_normalised(config_path);
}

std::string help_text() {
  CLI::App app{"", kProgramName};
  std::string unused_path;
  bool unused_flag = false;
  define_options(app, unused_path, unused_flag);
  return help_of(app);
}

Settings read_config_file(const std::string& path, const WarningSink& warn) {
  return settings_from(path, read_conf(path, warn));
}

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> names;
  for (const Key& key : kKeys) names.push_back(key.name);
  return names;
}

std::string where(std::string_view key) {
  const Origin& origin = current_origin();
  auto found = origin.lines.find(std::string(key));
  if (found == origin.lines.end()) return origin.path;
  return origin.path + ":" + std::to_string(found->second);
}

void print_warning(const std::string& message) {
  // Every reading of the same file finds the same things; each is told once.
  static std::set<std::string> printed;
  if (!printed.insert(message).second) return;
  std::cerr << kProgramName << ": warning: " << message << "\n" << std::flush;
}

void reading(int argc, const char* const* argv) {
  remembered_args().assign(argv, argv + argc);
  read_into_current(remembered_args());
}

void reading() { read_into_current(remembered_args()); }

const Settings& current() { return mutable_current(); }

Settings& mutable_current() {
  static Settings record;
  return record;
}

}  // namespace settings
}  // namespace gagfetch
