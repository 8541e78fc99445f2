// The configuration file's syntax: where its text comes from, and how its assignments and
// values are written. Nothing here knows which keys exist; the caller says what it expects of
// each name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gagfetch::config_file {

// A quoted text, with the first escape in it that made a control character ("\n", "\x07"),
// so that a caller can tell a path mangled by backslashes from one written on purpose.
struct Text {
  std::string value;
  std::string control_escape;  // empty: no escape made a control character
};

using Scalar = std::variant<Text, bool, long long, double>;

// One pair of a braced mapping, with the line its value stands on.
struct Pair {
  Text name;
  Scalar value;
  int line;
};
// In the order of first appearances; a repeated name takes the later value.
using Mapping = std::vector<Pair>;

using Value = std::variant<Text, bool, long long, double, Mapping>;

// What the caller expects of the value of a name; it shapes the messages only.
enum class Kind { unknown, text, truth, number, mapping };
struct Expect {
  Kind kind = Kind::unknown;
  bool known = false;   // a name the caller takes
  bool secret = false;  // no message may show what is written for it
};
using Describe = std::function<Expect(std::string_view name)>;

struct Assignment {
  std::string name;
  Value value;
  int line;  // where the statement begins
};
using Take = std::function<void(Assignment&& assignment)>;

// A configuration's text and the name its messages give it.
struct Source {
  std::string name;  // the path, or "<stdin>"
  std::string text;
  bool once = false;  // standard input or a pipe: a second reading would find nothing
};

// What a text file is read as: what its messages call it, and the name of standard input.
struct Reading {
  std::string_view what = "a configuration file";
  std::string_view standard_input = "<stdin>";
};

// Reads `path` whole; "-" is standard input. A regular file, standard input and a pipe are
// read, up to 16 MiB; anything else (a folder, a device, a named FIFO) is refused before it is
// read. Throws FileError "{name}: {why}".
Source load(const std::string& path, const Reading& as = {});

// The byte order mark some editors put at the start of UTF-8 text; readers skip it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads `text` as a script of assignments, one statement per line (a braced mapping may span
// lines), and hands each to `take` in order. Throws ConfigError "{origin}:{line}: {message}"
// at the first line it cannot read.
void read_assignments(const std::string& origin, std::string_view text, const Describe& describe, const Take& take);

// Reads the whole of `text` as one value written as in the file (blanks and a comment may
// follow it). Throws ConfigError "{origin}: {message}".
Value read_value(const std::string& origin, std::string_view text, std::string_view name, const Expect& expect);

// Takes the warnings of a reading, one message each.
using WarningSink = std::function<void(const std::string& message)>;

// The warnings of one reading: the first 20 go on, the rest are only counted, so that a file of
// a million bad lines costs neither minutes nor a screen full.
class CappedWarnings {
 public:
  explicit CappedWarnings(const WarningSink& sink) : sink_(sink) {}

  // Whether the next warning would be shown (and so is worth the work of its text).
  bool room() const { return sink_ && shown_ < kShown; }

  void add(const std::string& message) {
    if (room()) {
      ++shown_;
      sink_(message);
    } else {
      ++more_;
    }
  }
  void count() { ++more_; }

  // "... and {n} more" when some were only counted.
  void finish() const {
    if (sink_ && more_ > 0) sink_("... and " + std::to_string(more_) + " more");
  }

 private:
  static constexpr int kShown = 20;
  const WarningSink& sink_;
  int shown_ = 0;
  long long more_ = 0;
};

}  // namespace gagfetch::config_file
