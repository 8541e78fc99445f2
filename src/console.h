// The console: Ctrl-C delivered to the main thread wherever it waits, and line input.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "stop_control.h"

namespace gagfetch {

// Ctrl-C handling. `install()` blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so
// in every thread started later) and starts a watcher thread that takes them with sigwait();
// no signal handler runs, so nothing has to be async-signal-safe. The three signals mean the
// same: the user wants the program to end. The watcher is the one place that learns of them,
// and `control()` says what each one does in the phase run control has entered.
//
// An orderly stop (a first signal, in every phase): the watcher requests stop on `token()`, and
// every interruptible wait of the main thread then throws `Interrupted` or wakes, and stops the
// run in order there. The abort (a second signal, or a first one that has not ended the
// process within STOP_GRACE): the process-wide abort flag is raised, every transfer returns at
// once, every worker ends without taking more work, and the process ends with status
// ABORT_STATUS. Should anything still run ABORT_GRACE after the abort (a printer stuck on a
// console that takes nothing, say), the watcher calls `before_forced_exit` and ends the process
// itself.
namespace interrupt {
void install(void (*before_forced_exit)() = nullptr);
std::stop_token token();
// Throws `Interrupted` when Ctrl-C was pressed.
void throw_if_requested();
// Waits `duration`, or less when Ctrl-C comes first; true when the whole time passed.
bool wait_for(std::chrono::steady_clock::duration duration);

inline constexpr int ABORT_STATUS = 130;
inline constexpr auto ABORT_GRACE = std::chrono::seconds(2);
// How long an orderly stop may take before it turns into an abort by itself.
inline constexpr auto STOP_GRACE = std::chrono::seconds(10);

// What a signal does in each phase; run control enters the phases, the watcher asks it.
StopControl& control();
// The name of the signal that asked for the stop ("SIGINT", "SIGTERM", "SIGHUP"), empty when
// none came.
std::string stop_signal_name();
// Whether the abort was asked for; cheap enough for every progress callback of a transfer.
bool abort_requested();
// Requested with the abort, for waits of the workers that must end then.
std::stop_token abort_token();
// Waits for `duration`; throws `Interrupted` at once when the abort comes first.
void pause_unless_aborted(std::chrono::steady_clock::duration duration);
}  // namespace interrupt

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that no file or pipe the
// program opens later takes the place of a standard stream. Call before anything is opened.
void open_missing_standard_streams();

// Reads lines from standard input. Only the main thread uses it.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Writes `prompt` (when not empty) without a line break, then reads one line without its
  // line break. Gives nothing at the end of input; throws `Interrupted` on Ctrl-C.
  virtual std::optional<std::string> read_line(const std::string& prompt = "") = 0;
};

// Reads the lines of one descriptor, woken by Ctrl-C. An answer is short: a line longer than
// MAX_LINE bytes (its line break not counted) is taken as the end of input, and so is everything
// after it, so that input without line breaks (`< /dev/zero`) neither fills the memory nor is
// scanned again and again.
class DescriptorLineReader : public LineReader {
 public:
  static constexpr std::size_t MAX_LINE = 4096;

  explicit DescriptorLineReader(int fd) : fd_(fd) {}
  std::optional<std::string> read_line(const std::string& prompt = "") override;

 private:
  // The next line in the buffer, without its line break, or nothing while it is not complete.
  std::optional<std::string> take_line();

  // Touched by the reading thread only.
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
  bool eof_ = false;
};

// The console's reader: standard input, woken by Ctrl-C.
LineReader& console_reader();

// Writes `text` and a line break straight to standard output and flushes it.
void write_console_line(const std::string& text);

}  // namespace gagfetch
