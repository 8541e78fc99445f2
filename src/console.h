// The console: Ctrl-C delivered to the main thread wherever it waits, and line input.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

namespace gagfetch {

// Ctrl-C handling. `install()` blocks SIGINT in the calling thread (and so in every thread
// started later) and starts a watcher thread that takes SIGINT with sigwait(); no signal
// handler runs, so nothing has to be async-signal-safe. On SIGINT the watcher requests stop on
// `token()`: every interruptible wait of the main thread then throws `Interrupted`.
namespace interrupt {
void install();
std::stop_token token();
// Throws `Interrupted` when Ctrl-C was pressed.
void throw_if_requested();
// Waits `duration`, or less when Ctrl-C comes first; true when the whole time passed.
bool wait_for(std::chrono::steady_clock::duration duration);
}  // namespace interrupt

// Reads lines from standard input. Only the main thread uses it.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Writes `prompt` (when not empty) without a line break, then reads one line without its
  // line break. Gives nothing at the end of input; throws `Interrupted` on Ctrl-C.
  virtual std::optional<std::string> read_line(const std::string& prompt = "") = 0;
};

// The console's reader: standard input, woken by Ctrl-C.
LineReader& console_reader();

// Writes `text` and a line break straight to standard output and flushes it.
void write_console_line(const std::string& text);

}  // namespace gagfetch
