// The one owner of the console: every write to standard output or standard error after the
// run has started passes here, so that the status line on standard error is erased before a
// log line, a question or a message, and drawn again after it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace gagfetch::terminal {

// Whether standard error is a terminal that can overdraw a line (a tty, and TERM is not
// "dumb"). Decided once.
bool stderr_is_smart();

// Writes `text` and a line break to `out` and flushes; false when writing fails. The status
// line, if shown, is erased first and drawn again after.
bool write_line(std::FILE* out, std::string_view text);

// Writes `prompt` to standard output without a line break (the status line stays erased until
// the next status is set).
void write_prompt(std::string_view prompt);

// Writes `text` (whole lines, each ending in a line break) to standard error.
void write_error(std::string_view text);

// Shows `status` as the status line on standard error, replacing the one shown; an empty text
// erases it. Does nothing unless enable_status(true) was called.
void set_status(const std::string& status);
void enable_status(bool on);

// While one lives, the status line is erased and not drawn: a question waits for its answer
// with nothing below it.
class StatusHold {
 public:
  StatusHold();
  ~StatusHold();
  StatusHold(const StatusHold&) = delete;
  StatusHold& operator=(const StatusHold&) = delete;
};

}  // namespace gagfetch::terminal
