// The console owner: when the status line may be drawn and how wide, quiet mode, and the log
// file with its time prefixes.
#include "terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "test_support.h"

namespace gagfetch {
namespace {

using namespace test_support;

// ---------------------------------------------------------------------------------------------
// Helpers

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the earlier value only if the variable was set, so the destructor can tell a set
  // variable from an unset one; tzset makes the C library's local-time conversion pick up a
  // changed TZ at once.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
    ::tzset();
  }
  // Restores the earlier value or unsets the variable, then calls tzset again so later tests in
  // the same process convert times in the zone they started with.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the object; the string
  // literals used here do.
  const char* name_;
  // Empty when the variable was unset before the object was made.
  std::optional<std::string> old_;
};

// A pseudo-terminal: the master side to read what is drawn, the slave side as the console.
class Pty {
 public:
  // posix_openpt, grantpt and unlockpt must all succeed, in that order, before ptsname can name
  // the slave; O_NOCTTY keeps either side from becoming the test's controlling terminal.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("no pty slave");
  }
  // The stream is closed first because it owns its own duplicate of the slave descriptor, separate
  // from slave_.
  ~Pty() {
    if (file_) std::fclose(file_);
    ::close(slave_);
    ::close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // A stream on the slave side.
  std::FILE* file() {
    // Made once, on a dup of the slave, so fclose closes only the duplicate; every call returns
    // the same stream, so passing it for both output and error gives the console a single stream.
    if (!file_) file_ = ::fdopen(::dup(slave_), "w");
    return file_;
  }
  // TIOCSWINSZ on the master changes the size the slave reports; the row count is fixed and only
  // the columns vary between tests.
  void set_columns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // Everything drawn until `done` holds for it, or the bound passes.
  std::string read_until(const std::function<bool(const std::string&)>& done) {
    // poll with a zero timeout never blocks, so each attempt drains only what is already there;
    // seen_ keeps text across attempts and calls, so the result holds everything read so far.
    eventually([&] {
      pollfd fd{master_, POLLIN, 0};
      while (::poll(&fd, 1, 0) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        // A read error or end of input ends this attempt; eventually retries until done holds or
        // its bound runs out.
        if (n <= 0) break;
        seen_.append(chunk, static_cast<std::size_t>(n));
      }
      return done(seen_);
    });
    return seen_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::FILE* file_ = nullptr;
  std::string seen_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Flushes buffered writes before rewinding, otherwise bytes still held by the stream would be
// missing from the text read back.
std::string slurp(std::FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

// Splits on line breaks: a final break adds no empty line, while two breaks in a row give an empty
// line between them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------------------------
// When the status line may be drawn

terminal::StreamFacts facts(bool terminal, bool pipe, dev_t dev, ino_t ino, dev_t rdev = 0) {
  // Every stream built here is open; a closed stream is the default StreamFacts, as in the Closed
  // case.
  terminal::StreamFacts f;
  f.open = true;
  f.terminal = terminal;
  f.pipe = pipe;
  f.dev = dev;
  f.ino = ino;
  f.rdev = rdev;
  return f;
}

struct FitsCase {
  const char* label;
  terminal::StreamFacts out;
  terminal::StreamFacts err;
  bool fits;
};
// Makes gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const FitsCase& c, std::ostream* os) { *os << c.label; }

// The error-stream terminal the other cases are compared with; they differ from it in ino, rdev,
// or the terminal and pipe flags.
const terminal::StreamFacts TTY = facts(true, false, 5, 10, 0x8803);

class StatusLineFitsTest : public ::testing::TestWithParam<FitsCase> {};

TEST_P(StatusLineFitsTest, DecidesFromWhatBothStreamsAre) {
  EXPECT_EQ(terminal::status_line_fits(GetParam().out, GetParam().err), GetParam().fits);
}

// SameTerminalOpenedTwice differs from TTY only in ino and still fits, while AnotherTerminal
// differs in rdev and does not; output to a regular file, a device like /dev/null or a closed
// stream fits, a pipe does not, and an error stream that is no terminal never fits.
INSTANTIATE_TEST_SUITE_P(
    Streams, StatusLineFitsTest,
    ::testing::Values(
        FitsCase{"SameTerminal", TTY, TTY, true},
        FitsCase{"SameTerminalOpenedTwice", facts(true, false, 5, 99, 0x8803), TTY, true},
        FitsCase{"AnotherTerminal", facts(true, false, 5, 11, 0x8804), TTY, false},
        FitsCase{"PipeToSomewhere", facts(false, true, 12, 400), TTY, false},
        FitsCase{"RegularFile", facts(false, false, 2049, 1234), TTY, true},
        FitsCase{"DevNull", facts(false, false, 5, 4, 0x103), TTY, true},
        FitsCase{"Closed", terminal::StreamFacts{}, TTY, true},
        FitsCase{"ErrorStreamAFile", TTY, facts(false, false, 2049, 1234), false},
        FitsCase{"ErrorStreamAPipe", facts(false, false, 2049, 1234), facts(false, true, 12, 400), false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(StreamFactsTest, TellPipesFilesAndTerminalsApart) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto pipe = terminal::stream_facts(fds[1]);
  EXPECT_TRUE(pipe.open && pipe.pipe && !pipe.terminal);
  ::close(fds[0]);
  ::close(fds[1]);

  const int null = ::open("/dev/null", O_WRONLY);
  const auto devnull = terminal::stream_facts(null);
  EXPECT_TRUE(devnull.open && !devnull.pipe && !devnull.terminal);
  ::close(null);

  // A descriptor of -1 comes back marked as not open.
  EXPECT_FALSE(terminal::stream_facts(-1).open);

  Pty pty;
  // A second, separate open of the same slave device, as when the console is reached through two
  // paths; the next check expects the two to be seen as one terminal.
  const int again = ::open(::ttyname(pty.slave()), O_WRONLY | O_NOCTTY);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(terminal::status_line_fits(terminal::stream_facts(again), terminal::stream_facts(pty.slave())));
  Pty other;
  EXPECT_FALSE(terminal::status_line_fits(terminal::stream_facts(other.slave()), terminal::stream_facts(pty.slave())));
  ::close(again);
}

// ---------------------------------------------------------------------------------------------
// The cut to the terminal's width

struct CutCase {
  const char* label;
  std::string text;
  int columns;
  std::string shown;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

class CutToWidthTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutToWidthTest, LeavesTheLastColumnFree) {
  EXPECT_EQ(terminal::cut_to_width(GetParam().text, GetParam().columns), GetParam().shown);
}

// The result keeps at most columns minus one: "abcd" at 4 gives "abc" and "page 12, 300 found" at
// 10 gives the nine characters "page 12, "; a width of 0 is read as 80, leaving 79; the six bytes
// of the last case form three characters, and at width 3 the first four bytes stay, so no
// character is split.
INSTANTIATE_TEST_SUITE_P(
    Widths, CutToWidthTest,
    ::testing::Values(CutCase{"Shorter", "page 1", 80, "page 1"},
                      CutCase{"OneBelowTheWidth", "abc", 4, "abc"},
                      CutCase{"AsWideAsTheTerminal", "abcd", 4, "abc"},
                      CutCase{"Wider", "page 12, 300 found", 10, "page 12, "},
                      CutCase{"OneColumn", "abc", 1, ""},
                      CutCase{"UnknownWidthIs80", std::string(100, 'x'), 0, std::string(79, 'x')},
                      CutCase{"MultiByteCharactersStayWhole", "\xC3\xA4\xC3\xB6\xC3\xBC", 3, "\xC3\xA4\xC3\xB6"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// The time prefix

struct TimeCase {
  const char* label;
  const char* tz;
  std::time_t when;
  const char* text;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.label; }

class LocalTimeTextTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LocalTimeTextTest, IsIso8601WithTheOffset) {
  // Sets TZ, with tzset, for this case only; the destructor puts the earlier zone back.
  ScopedEnv tz("TZ", GetParam().tz);
  EXPECT_EQ(terminal::local_time_text(GetParam().when), GetParam().text);
}

// In POSIX TZ strings the sign is inverted, so "CET-1" is one hour east of UTC; time 0 at +05:30
// reads as 05:30 that day, at -03:30 as 20:30 the day before, the offset always written with a
// colon.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTextTest,
    ::testing::Values(TimeCase{"Utc", "UTC0", 1797487853, "2026-12-17T06:10:53+00:00"},
                      TimeCase{"EastOfUtc", "CET-1", 1797487853, "2026-12-17T07:10:53+01:00"},
                      TimeCase{"HalfHourOffset", "<+0530>-5:30", 0, "1970-01-01T05:30:00+05:30"},
                      TimeCase{"WestOfUtc", "<-0330>3:30", 0, "1969-12-31T20:30:00-03:30"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// The console on streams of the test's own

const std::regex LOG_LINE(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d) (.*)$)");

// Each test gets fresh temporary files for both streams; TearDown resets quiet mode, the status
// line and the log file, and returns the console to stdout and stderr before closing the files, so
// the console never holds a closed stream.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
    terminal::use_streams(out_, err_);
  }
  void TearDown() override {
    terminal::enable_status(false);
    terminal::set_quiet(false);
    terminal::close_log_file();
    terminal::use_streams(stdout, stderr);
    std::fclose(out_);
    std::fclose(err_);
  }

  // The log file's lines without their prefixes; fails the test for a line without one.
  std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> texts;
    for (const auto& line : lines_of(slurp(path))) {
      std::smatch m;
      if (!std::regex_match(line, m, LOG_LINE)) {
        ADD_FAILURE() << "no time prefix: " << line;
        continue;
      }
      // Group 2 is the text after the time and its one space; an empty logged line still matches
      // and yields an empty string.
      texts.push_back(m[2]);
    }
    return texts;
  }

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  ScratchDir dir_;
};

TEST_F(ConsoleTest, TheLogFileGetsEveryLineOfBothStreamsBehindTheTime) {
  const std::string path = dir_.str("run.log");
  // The temporary stream writes and closes within this statement; the line must survive
  // open_log_file, so the log is appended to, not truncated.
  std::ofstream(path) << "2026-12-16T07:10:53+01:00 an earlier run\n";
  terminal::open_log_file(path);
  EXPECT_TRUE(terminal::write_line(out_, "Written a.jpg to root/9gag_hot"));
  terminal::write_error("gagfetch: warning: one\ngagfetch: warning: two\n");
  EXPECT_TRUE(terminal::write_line(out_, "\nTotal media files processed so far: 3"));
  terminal::write_prompt("Enter s to stop here: ");
  terminal::close_log_file();
  terminal::write_line(out_, "after the log was closed");

  // The leading break of the third call becomes an empty log line and the two-line error becomes
  // two prefixed lines; the prompt, written without a break, is still logged as a line of its own,
  // and nothing after close_log_file reaches the file.
  EXPECT_EQ(logged(path), (std::vector<std::string>{"an earlier run", "Written a.jpg to root/9gag_hot",
                                                    "gagfetch: warning: one", "gagfetch: warning: two", "",
                                                    "Total media files processed so far: 3",
                                                    "Enter s to stop here: "}));
  // The console itself shows the lines as they always were.
  EXPECT_EQ(slurp(out_),
            "Written a.jpg to root/9gag_hot\n\nTotal media files processed so far: 3\nEnter s to stop here: "
            "after the log was closed\n");
  EXPECT_EQ(slurp(err_), "gagfetch: warning: one\ngagfetch: warning: two\n");
}

// Quiet mode drops the normal line and the prompt from standard output, yet both still reach the
// log, and the error stream is untouched.
TEST_F(ConsoleTest, QuietModeWritesNothingOnStandardOutputButKeepsTheRest) {
  const std::string path = dir_.str("quiet.log");
  terminal::open_log_file(path);
  terminal::set_quiet(true);
  EXPECT_TRUE(terminal::quiet());
  EXPECT_TRUE(terminal::write_line(out_, "Written a.jpg to root/9gag_hot"));
  terminal::write_prompt("question? ");
  terminal::write_error("gagfetch: error: something\n");

  EXPECT_EQ(slurp(out_), "");
  EXPECT_EQ(slurp(err_), "gagfetch: error: something\n");
  EXPECT_EQ(logged(path), (std::vector<std::string>{"Written a.jpg to root/9gag_hot", "question? ",
                                                    "gagfetch: error: something"}));
}

TEST_F(ConsoleTest, LinesOfTheLogFileAreNeverTornByAnotherWriter) {
  // Another process appending to the same file: each of the console's lines goes in one write,
  // so nothing of the other writer can land inside one.
  const std::string path = dir_.str("shared.log");
  terminal::open_log_file(path);
  // O_APPEND puts each of this descriptor's writes at the file's end, as another process sharing
  // the log would.
  const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  constexpr int kLines = 300;
  const std::string long_text(6000, 'x');
  std::thread intruder([&] {
    for (int i = 0; i < kLines; ++i) {
      [[maybe_unused]] ssize_t n = ::write(other, "other\n", 6);
    }
  });
  for (int i = 0; i < kLines; ++i) {
    // Odd turns write one long line, even turns an error of two, so 150 + 300 = 450 long lines are
    // expected among the intruder's 300.
    if (i % 2) {
      terminal::write_line(out_, long_text);
    } else {
      terminal::write_error(long_text + "\n" + long_text + "\n");
    }
  }
  intruder.join();
  ::close(other);
  int ours = 0;
  int theirs = 0;
  // Every line must be either a whole intruder line or a whole prefixed long text; anything else
  // means a write landed inside another.
  for (const auto& line : lines_of(slurp(path))) {
    std::smatch m;
    if (line == "other") {
      ++theirs;
    } else if (std::regex_match(line, m, LOG_LINE) && m[2] == long_text) {
      ++ours;
    } else {
      ADD_FAILURE() << "a torn line of " << line.size() << " bytes";
    }
  }
  EXPECT_EQ(theirs, kLines);
  EXPECT_EQ(ours, kLines / 2 + kLines);
}

TEST_F(ConsoleTest, ALogFileThatCannotBeOpenedIsAnErrorNamingIt) {
  // One path lies in a folder that does not exist, the other is the scratch folder itself; both
  // must throw a FileError naming the path.
  for (const std::string& path : {dir_.str("missing/run.log"), dir_.str()}) {
    try {
      terminal::open_log_file(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot open the log file \"" + path + "\": "), std::string::npos)
          << e.what();
    }
  }
  // A failed open leaves no log behind, and console output goes on as before.
  terminal::write_line(out_, "still written");
  EXPECT_EQ(slurp(out_), "still written\n");
}

TEST_F(ConsoleTest, ALogFileThatFailsIsSaidOnceAndGivenUp) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails for lack of space, while opening it succeeds.
  terminal::open_log_file("/dev/full");
  EXPECT_TRUE(terminal::write_line(out_, "one"));
  EXPECT_TRUE(terminal::write_line(out_, "two"));
  EXPECT_TRUE(terminal::log_file_failed());
  EXPECT_EQ(slurp(out_), "one\ntwo\n");
  // Two lines were written, yet the failure is reported only once, on the error stream, and
  // standard output is unaffected.
  EXPECT_EQ(slurp(err_), "gagfetch: error: cannot write the log file \"/dev/full\": No space left on device\n");
}

// ---------------------------------------------------------------------------------------------
// The status line on a terminal

class StatusLineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    terminal::enable_status(false);
    terminal::set_quiet(false);
    terminal::use_streams(stdout, stderr);
  }
  // Declared before pty_, so TERM is set before the terminal exists and restored only after it is
  // closed.
  ScopedEnv term_{"TERM", "xterm"};
  Pty pty_;
};

// Both streams on the same terminal allow the line; quiet mode forbids it; a pipe on standard
// output forbids it, while a regular file there leaves the terminal alone and allows it.
TEST_F(StatusLineTest, IsDrawnOnlyWhenStandardOutputLeavesItAlone) {
  terminal::use_streams(pty_.file(), pty_.file());
  EXPECT_TRUE(terminal::status_line_possible());
  terminal::set_quiet(true);
  EXPECT_FALSE(terminal::status_line_possible());
  terminal::set_quiet(false);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe = ::fdopen(fds[1], "w");
  terminal::use_streams(pipe, pty_.file());
  EXPECT_FALSE(terminal::status_line_possible());
  std::FILE* file = std::tmpfile();
  terminal::use_streams(file, pty_.file());
  EXPECT_TRUE(terminal::status_line_possible());
  // The console goes back to stdout and stderr before the streams it held are closed.
  terminal::use_streams(stdout, stderr);
  std::fclose(file);
  std::fclose(pipe);
  ::close(fds[0]);
}

TEST_F(StatusLineTest, EachDrawIsCutToTheWidthOfThatMoment) {
  std::FILE* file = std::tmpfile();
  terminal::use_streams(file, pty_.file());
  // Each draw reads the width anew: at 20 columns the first status keeps 19 characters, "page 1,
  // 10 found, 3"; at 12 the second keeps 11, "page 2, 20 ".
  pty_.set_columns(20);
  terminal::enable_status(true);
  terminal::set_status("page 1, 10 found, 3 written, 0 skipped");
  pty_.set_columns(12);
  terminal::set_status("page 2, 20 found, 9 written, 0 skipped");
  terminal::set_status("");
  const std::string drawn =
      pty_.read_until([](const std::string& seen) { return seen.find("page 2, 20 \r\x1B[K") != std::string::npos; });
  // Each later status first clears the one before with a carriage return and an erase-line
  // sequence, so the empty status leaves only that clearing.
  EXPECT_EQ(drawn, "page 1, 10 found, 3\r\x1B[Kpage 2, 20 \r\x1B[K");
  terminal::use_streams(stdout, stderr);
  std::fclose(file);
}

}  // namespace
}  // namespace gagfetch
