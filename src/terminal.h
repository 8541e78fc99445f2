// The one owner of the console: every write to standard output or standard error after the
// run has started passes here, so that the status line on standard error is erased before a
// log line, a question or a message, and drawn again after it. It also keeps the run's quiet
// mode (nothing on standard output) and its log file (every line of both streams, with the
// time it was written).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace gagfetch::terminal {

// Whether standard error is a terminal that can overdraw a line (a tty, and TERM is not
// "dumb"). Decided once.
bool stderr_is_smart();

// What fstat() and isatty() tell of one open descriptor.
struct StreamFacts {
  bool open = false;
  bool terminal = false;  // a tty
  bool pipe = false;      // a pipe or a socket: another program reads it, and may show it anywhere
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
};
StreamFacts stream_facts(int fd);

// Whether a status line drawn on `err` (a terminal that can overdraw a line) leaves the lines
// of `out` whole: `out` is that same terminal, so that every line passes the eraser first, or
// it shows nothing on any terminal (a file, /dev/null). A pipe may end on the very terminal
// (`gagfetch | tee log`) and is refused, as is another terminal.
bool status_line_fits(const StreamFacts& out, const StreamFacts& err);

// Whether the status line would be drawn now on the console's streams: standard error is smart,
// standard output fits, and the run is not quiet.
bool status_line_possible();

// `text` cut to `columns` minus one characters, so that it never reaches the last column and
// wraps; `columns` of 0 or less means the width is unknown, taken as 80.
std::string cut_to_width(std::string_view text, int columns);

// Writes `text` and a line break to `out` and flushes; false when writing fails. The status
// line, if shown, is erased first and drawn again after. On the console's standard output the
// line goes to the log file too, and in quiet mode only there; on its standard error, to both.
bool write_line(std::FILE* out, std::string_view text);

// Writes `prompt` to standard output without a line break (the status line stays erased until
// the next status is set). The log file gets it as a line; quiet mode writes nothing on the
// console.
void write_prompt(std::string_view prompt);

// Writes `text` (whole lines, each ending in a line break) to standard error, and each of its
// lines to the log file.
void write_error(std::string_view text);

// Writes `text` as it is to standard output, also in quiet mode, and not to the log file: a
// document another program reads (the run's report). False, with errno set when known, when
// writing fails.
bool write_document(std::string_view text);

// Writes each line of `text` (lines, the last with or without its line break) to the log file
// only: what a reader of the log file needs and the console does not show.
void write_log_only(std::string_view text);

// The request whose lines the log file gets from now on, written after their time ("{time}
// {label}: {line}"), so that the lines of several requests read back apart; empty: none.
void set_log_label(std::string label);

// A line worth keeping but not worth a mail from cron (a retry, where a listing goes on from):
// on standard error and in the log file, or in quiet mode in the log file only. `text` holds
// no line break at its end.
void write_note(std::string_view text);

// Shows `status` as the status line on standard error, replacing the one shown; an empty text
// erases it. Does nothing unless enable_status(true) was called. Each draw is cut to the width
// of the terminal at that moment.
void set_status(const std::string& status);
// Turns the status line on when status_line_possible() says so, or off (erased).
void enable_status(bool on);

// Quiet mode: nothing is written to standard output and no status line is drawn; standard error
// and the log file keep their lines.
void set_quiet(bool on);
bool quiet();

// Opens `path` for appending (made when missing) as the log file of every later line. Throws
// FileError naming the file when it cannot be opened. A later write that fails is said once on
// standard error, and the log file is given up; log_file_failed() then tells.
void open_log_file(const std::string& path);
void close_log_file();
bool log_file_failed();

// `when` as local time in ISO 8601 with its offset: "2026-12-17T07:10:53+01:00".
std::string local_time_text(std::time_t when);

// Puts the console on other streams than the process's own; for tests.
void use_streams(std::FILE* out, std::FILE* err);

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
