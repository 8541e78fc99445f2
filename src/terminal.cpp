#include "terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace gagfetch::terminal {

namespace {

// The console and what is drawn on it. One lock: a line is written whole, with the status line
// erased around it, before any other thread writes.
class Console {
 public:
  bool write_line(std::FILE* out, std::string_view text) {
    std::lock_guard lock(mutex_);
    erase();
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fputc('\n', out) != EOF &&
                    std::fflush(out) == 0;
    draw();
    return ok;
  }

  void write_prompt(std::string_view prompt) {
    std::lock_guard lock(mutex_);
    erase();
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
  }

  void write_error(std::string_view text) {
    std::lock_guard lock(mutex_);
    erase();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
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
    enabled_ = on && stderr_is_smart();
    if (!enabled_) status_.clear();
  }

 private:
  // Both called with mutex_ held.
  void erase() {
    if (!shown_) return;
    std::fputs("\r\x1B[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  void draw() {
    if (!enabled_ || holds_ > 0 || shown_ || status_.empty()) return;
    std::fputs(status_.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  bool enabled_ = false;
  bool shown_ = false;  // the status line stands on the terminal now
  int holds_ = 0;       // StatusHolds alive
  std::string status_;
};

Console& console() {
  static Console instance;
  return instance;
}

}  // namespace

bool stderr_is_smart() {
  static const bool smart = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
  }();
  return smart;
}

bool write_line(std::FILE* out, std::string_view text) { return console().write_line(out, text); }
void write_prompt(std::string_view prompt) { console().write_prompt(prompt); }
void write_error(std::string_view text) { console().write_error(text); }
void set_status(const std::string& status) { console().set_status(status); }
void enable_status(bool on) { console().enable(on); }

StatusHold::StatusHold() { console().hold(true); }
StatusHold::~StatusHold() { console().hold(false); }

}  // namespace gagfetch::terminal
