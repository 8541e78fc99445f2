/*
 * Routes all console output through one locked Console singleton, which keeps a one-line status
 * display on stderr. Each write erases the status line, writes its text, copies it into the
 * optional log file behind a local timestamp and label, then redraws the status line, so text and
 * status never mix. The status line is drawn only while it is enabled, not quiet and not held by a
 * StatusHold, and only when stderr is a suitable terminal. The free functions at the end forward
 * to the singleton.
 */
#include "terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "errors.h"
#include "text.h"

namespace gagfetch::terminal {

namespace {

// Taken when the terminal does not say how wide it is.
constexpr int DEFAULT_COLUMNS = 80;

// True only for a terminal descriptor with TERM set and not "dumb"; an unset TERM counts as not
// smart.
bool smart_terminal(int fd) {
  const char* term = std::getenv("TERM");
  return fd >= 0 && ::isatty(fd) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
}

int columns_of(int fd) {
  winsize size{};
  // Gives 0 for a bad descriptor or a failed query, and cut_to_width then falls back to 80
  // columns.
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Writes all of `bytes` to `fd`; false with errno set when the descriptor takes no more.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write cut short by a signal is retried, and a partial write loops on the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write would loop forever, so it fails too, with EIO so that strerror has a
      // reason to give.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The console and what is drawn on it, with the run's quiet mode and its log file. One lock: a
// line is written whole, with the status line erased around it, before any other thread writes.
class Console {
 public:
  bool write_line(std::FILE* out, std::string_view text) {
    std::lock_guard lock(mutex_);
    erase();
    bool ok = true;
    // Quiet mode drops only the lines meant for the console's own stdout. Those lines and stderr
    // lines are still logged; lines for other streams are not.
    if (!(quiet_ && out == out_)) {
      ok = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fputc('\n', out) != EOF &&
           std::fflush(out) == 0;
    }
    if (out == out_ || out == err_) log(text);
    draw();
    return ok;
  }

  void write_prompt(std::string_view prompt) {
    std::lock_guard lock(mutex_);
    erase();
    // No draw follows, so the status line stays off and the cursor waits right after the prompt
    // until the next write redraws it.
    if (!quiet_) {
      std::fwrite(prompt.data(), 1, prompt.size(), out_);
      std::fflush(out_);
    }
    log(prompt);
  }

  bool write_document(std::string_view text) {
    std::lock_guard lock(mutex_);
    erase();
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fflush(out_) == 0;
    draw();
    return ok;
  }

  void write_log_only(std::string_view text) {
    std::lock_guard lock(mutex_);
    // log ends each line itself, so a trailing newline would add an empty log line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    log(text);
  }

  void set_log_label(std::string label) {
    std::lock_guard lock(mutex_);
    log_label_ = std::move(label);
  }

  void write_note(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!quiet_) {
      erase();
      std::fwrite(text.data(), 1, text.size(), err_);
      std::fputc('\n', err_);
      std::fflush(err_);
      draw();
    }
    log(text);
  }

  void write_error(std::string_view text) {
    std::lock_guard lock(mutex_);
    erase();
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
    if (text.ends_with('\n')) text.remove_suffix(1);
    log(text);
    draw();
  }

  void set_status(const std::string& status) {
    std::lock_guard lock(mutex_);
    if (!enabled_ || status == status_) return;
    erase();
    status_ = status;
    draw();
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    // Holds nest, and the status line comes back only when the last hold ends.
    holds_ += on ? 1 : -1;
    if (holds_ > 0) {
      erase();
    } else {
      draw();
    }
  }

  void enable(bool on) {
    std::lock_guard lock(mutex_);
    if (!on) erase();
    // Enabling is refused silently when the status line is not possible, and then the old status
    // text is dropped.
    enabled_ = on && possible();
    if (!enabled_) status_.clear();
  }

  bool status_possible() {
    std::lock_guard lock(mutex_);
    return possible();
  }

  void set_quiet(bool on) {
    std::lock_guard lock(mutex_);
    quiet_ = on;
    // Leaving quiet mode does not bring the status line back; enable must be called again.
    if (on) {
      erase();
      enabled_ = false;
      status_.clear();
    }
  }

  bool quiet() {
    std::lock_guard lock(mutex_);
    return quiet_;
  }

  void open_log(const std::string& path) {
    // Non-blocking only while opening: a FIFO with no reader is refused, not waited for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
      throw FileError("cannot open the log file \"" + printable(path) + "\": " + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard lock(mutex_);
    // The old log is closed only after the new one has opened, so a failed open leaves it in use.
    close_log();
    log_fd_ = fd;
    log_path_ = path;
    log_failed_ = false;
  }

  void close_log_file() {
    std::lock_guard lock(mutex_);
    close_log();
  }

  bool log_failed() {
    std::lock_guard lock(mutex_);
    return log_failed_;
  }

  void use_streams(std::FILE* out, std::FILE* err) {
    std::lock_guard lock(mutex_);
    erase();
    out_ = out;
    err_ = err;
  }

 private:
  // Everything below is called with mutex_ held.

  bool possible() const {
    return !quiet_ && smart_terminal(::fileno(err_)) &&
           status_line_fits(stream_facts(::fileno(out_)), stream_facts(::fileno(err_)));
  }

  void erase() {
    if (!shown_) return;
    // A carriage return followed by erase-to-end-of-line clears the status line in place.
    std::fputs("\r\x1B[K", err_);
    std::fflush(err_);
    shown_ = false;
  }

  void draw() {
    if (!enabled_ || holds_ > 0 || shown_ || status_.empty()) return;
    // The status is cut to the width so it never wraps, because erase clears only the current
    // line.
    const std::string shown = cut_to_width(status_, columns_of(::fileno(err_)));
    std::fputs(shown.c_str(), err_);
    std::fflush(err_);
    shown_ = true;
  }

  // Appends each line of `text` to the log file behind the time, all in one write: a line of the
  // log file is never torn, nor mixed with another process's appending to the same file.
  void log(std::string_view text) {
    if (log_fd_ < 0) return;
    const std::string prefix =
        local_time_text(std::time(nullptr)) + " " + (log_label_.empty() ? "" : log_label_ + ": ");
    std::string entry;
    entry.reserve(text.size() + prefix.size() + 1);
    // Each line, the last one too, gets the prefix. Text with one newline in the middle gives two
    // log lines, and a trailing newline gives a last, empty one.
    for (;;) {
      const auto eol = text.find('\n');
      entry += prefix;
      entry += text.substr(0, eol);
      entry += '\n';
      if (eol == std::string_view::npos) break;
      text.remove_prefix(eol + 1);
    }
    if (write_all(log_fd_, entry)) return;
    const std::string reason = std::strerror(errno);
    // The log is closed before the report, so later calls return at once and the failure is
    // reported only once.
    close_log();
    log_failed_ = true;
    const std::string message =
        "gagfetch: error: cannot write the log file \"" + printable(log_path_) + "\": " + reason + "\n";
    std::fputs(message.c_str(), err_);
    std::fflush(err_);
  }

  void close_log() {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::FILE* out_ = stdout;
  std::FILE* err_ = stderr;
  bool enabled_ = false;
  bool shown_ = false;  // the status line stands on the terminal now
  int holds_ = 0;       // StatusHolds alive
  std::string status_;
  bool quiet_ = false;
  int log_fd_ = -1;
  std::string log_path_;
  bool log_failed_ = false;
  std::string log_label_;
};

Console& console() {
  static Console instance;
  return instance;
}

}  // namespace

bool stderr_is_smart() {
  // This is decided once, at the first call; later changes to stderr or TERM are not seen.
  static const bool smart = smart_terminal(STDERR_FILENO);
  return smart;
}

StreamFacts stream_facts(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  StreamFacts facts;
  facts.open = true;
  facts.terminal = ::isatty(fd) == 1;
  facts.pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  facts.dev = st.st_dev;
  facts.ino = st.st_ino;
  facts.rdev = st.st_rdev;
  return facts;
}

bool status_line_fits(const StreamFacts& out, const StreamFacts& err) {
  // A closed stdout passes. A terminal stdout must be the same file or device as stderr. Any other
  // stdout passes only if it is not a pipe or socket.
  if (!err.terminal) return false;
  if (!out.open) return true;
  if (out.terminal) {
    return (out.dev == err.dev && out.ino == err.ino) || (out.rdev != 0 && out.rdev == err.rdev);
  }
  return !out.pipe;
}

bool status_line_possible() { return console().status_possible(); }

std::string cut_to_width(std::string_view text, int columns) {
  if (columns <= 0) columns = DEFAULT_COLUMNS;
  // One column is kept free, and each step takes one UTF-8 sequence, so 80 columns allow at most
  // 79 characters.
  std::size_t left = static_cast<std::size_t>(columns - 1);
  std::size_t at = 0;
  while (at < text.size() && left > 0) {
    at += utf8_step(text, at).length;
    --left;
  }
  return std::string(text.substr(0, at));
}

std::string local_time_text(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "0000-00-00T00:00:00+00:00";
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // tm_gmtoff is seconds east of UTC: -19800 gives 330 minutes, printed as "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

bool write_line(std::FILE* out, std::string_view text) { return console().write_line(out, text); }
void write_prompt(std::string_view prompt) { console().write_prompt(prompt); }
void write_error(std::string_view text) { console().write_error(text); }
bool write_document(std::string_view text) { return console().write_document(text); }
void write_note(std::string_view text) { console().write_note(text); }
void write_log_only(std::string_view text) { console().write_log_only(text); }
void set_log_label(std::string label) { console().set_log_label(std::move(label)); }
void set_status(const std::string& status) { console().set_status(status); }
void enable_status(bool on) { console().enable(on); }
void set_quiet(bool on) { console().set_quiet(on); }
bool quiet() { return console().quiet(); }
void open_log_file(const std::string& path) { console().open_log(path); }
void close_log_file() { console().close_log_file(); }
bool log_file_failed() { return console().log_failed(); }
void use_streams(std::FILE* out, std::FILE* err) { console().use_streams(out, err); }

StatusHold::StatusHold() { console().hold(true); }
StatusHold::~StatusHold() { console().hold(false); }

}  // namespace gagfetch::terminal
