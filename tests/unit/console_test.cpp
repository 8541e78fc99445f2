// Line input from a descriptor, and questions that come after every log line queued before them.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "terminal.h"
#include "test_support.h"
#include "queues.h"

namespace gagfetch {
namespace {

using namespace test_support;

// ---------------------------------------------------------------------------------------------
// Answers read from a pipe

using Answers = std::vector<std::optional<std::string>>;

// What a reader on a pipe holding `input` gives for `reads` questions in a row.
Answers answers_to(const std::string& input, std::size_t reads) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Written by a thread of its own: the input may be more than the pipe holds, and the reader
  // may stop reading before its end.
  std::thread writer([fd = fds[1], input] {
    std::size_t at = 0;
    while (at < input.size()) {
      const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Answers answers;
  {
    DescriptorLineReader reader(fds[0]);
    for (std::size_t i = 0; i < reads; ++i) answers.push_back(reader.read_line());
  }
  // Whatever the reader left is drained, so that the writer ends.
  char chunk[4096];
  while (::read(fds[0], chunk, sizeof chunk) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  return answers;
}

struct ReadCase {
  const char* label;
  std::string input;
  Answers answers;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

const std::string LONGEST(DescriptorLineReader::MAX_LINE, 'x');

class DescriptorLineReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DescriptorLineReaderTest, GivesEachLineUntilTheEndOrALineTooLong) {
  EXPECT_EQ(answers_to(GetParam().input, GetParam().answers.size()), GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DescriptorLineReaderTest,
    ::testing::Values(
        ReadCase{"Lines", "s\n\nnext\n", {"s", "", "next", std::nullopt}},
        ReadCase{"CarriageReturns", "y\r\nn\r\n", {"y", "n", std::nullopt}},
        ReadCase{"LastLineWithoutBreak", "a\nb", {"a", "b", std::nullopt}},
        ReadCase{"Empty", "", {std::nullopt, std::nullopt}},
        ReadCase{"LongestAnswer", LONGEST + "\n" + "s\n", {LONGEST, "s", std::nullopt}},
        ReadCase{"LongestAnswerWithCarriageReturn", LONGEST + "\r\n" + "s\n", {LONGEST, "s"}},
        ReadCase{"OneByteTooLongEndsTheInput", LONGEST + "x\ns\n", {std::nullopt, std::nullopt}},
        ReadCase{"TooLongAfterAnAnswer", "\n" + LONGEST + "xx\r\ns\n", {"", std::nullopt, std::nullopt}},
        ReadCase{"ManyBytesWithoutBreak", std::string(1 << 20, '\0') + "\ns\n", {std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DescriptorLineReaderEndless, InputWithoutLineBreaksIsTakenAsTheEnd) {
  // Endless input: without a bound on the line the reader would never come back.
  const int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  DescriptorLineReader reader(zero);
  EXPECT_EQ(reader.read_line(), std::nullopt);
  EXPECT_EQ(reader.read_line(), std::nullopt);
  ::close(zero);
}

// ---------------------------------------------------------------------------------------------
// Questions after the log

// The console on a file of the test's own, with a printer writing the log queue to it.
class QuestionOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    terminal::use_streams(out_, stderr);
  }
  void TearDown() override {
    terminal::use_streams(stdout, stderr);
    std::fclose(out_);
  }
  std::string shown() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, out_)) > 0) text.append(chunk, n);
    return text;
  }
  std::FILE* out_ = nullptr;
};

TEST_F(QuestionOrderTest, ALineQueuedBeforeAQuestionIsAlwaysWrittenBeforeIt) {
  LockedList q;
  auto printer = std::async(std::launch::async, [&] { print_from_pq(q, out_); });
  constexpr int kRounds = 200;
  std::string expected;
  for (int i = 0; i < kRounds; ++i) {
    q.put_many({"", "line " + std::to_string(i)});
    q.wait_written();
    terminal::write_prompt("question " + std::to_string(i) + "? \n");
    expected += "\nline " + std::to_string(i) + "\nquestion " + std::to_string(i) + "? \n";
  }
  q.put(END_MARKER);
  ASSERT_EQ(printer.wait_for(LONG_WAIT), std::future_status::ready);
  printer.get();
  EXPECT_EQ(shown(), expected);
}

TEST_F(QuestionOrderTest, TheWaitLastsUntilAPrinterHasWrittenTheLines) {
  LockedList q;
  q.wait_written();  // nothing queued: nothing to wait for
  q.put("early");
  auto waiting = std::async(std::launch::async, [&] { q.wait_written(); });
  EXPECT_EQ(waiting.wait_for(SHORT_WAIT), std::future_status::timeout);
  auto printer = std::async(std::launch::async, [&] { print_from_pq(q, out_); });
  ASSERT_EQ(waiting.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_EQ(shown(), "early\n");
  q.put(END_MARKER);
  ASSERT_EQ(printer.wait_for(LONG_WAIT), std::future_status::ready);
}

TEST_F(QuestionOrderTest, NobodyWaitsForAPrinterThatHasEnded) {
  ScratchDir dir;
  const auto file = dir.touch("read-only");
  std::FILE* broken = std::fopen(file.c_str(), "r");
  ASSERT_NE(broken, nullptr);
  LockedList q;
  q.put_many({"x", "y"});
  EXPECT_THROW(print_from_pq(q, broken), FileError);
  std::fclose(broken);
  q.wait_written();  // returns: no printer will write them

  LockedList ended;
  ended.put_many({"a", END_MARKER, "dropped"});
  print_from_pq(ended, out_);
  ended.wait_written();
  EXPECT_EQ(shown(), "a\n");
}

TEST_F(QuestionOrderTest, TheWaitGivesWayToCtrlC) {
  LockedList q;
  q.put("never printed");
  std::stop_source interrupt;
  auto waiting = std::async(std::launch::async, [&] { q.wait_written(interrupt.get_token()); });
  EXPECT_EQ(waiting.wait_for(SHORT_WAIT), std::future_status::timeout);
  interrupt.request_stop();
  ASSERT_EQ(waiting.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_THROW(waiting.get(), Interrupted);
}

}  // namespace
}  // namespace gagfetch
