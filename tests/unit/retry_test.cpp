// The retry policy: which failures are tried again, how long to wait, and the loop both the
// finders and the savers use.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "errors.h"
#include "retry.h"

namespace gagfetch {
namespace {

using std::chrono::seconds;

template <class E>
std::exception_ptr failure(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(RetryTest, WhichFailuresAreTriedAgain) {
  struct Row {
    const char* label;
    std::exception_ptr failure;
    bool retryable;
  };
  const Row rows[] = {
      {"408", failure(HTTPError(408, "408 Request Timeout")), true},
      {"429", failure(HTTPError(429, "429 Too Many Requests")), true},
      {"500", failure(HTTPError(500, "500")), true},
      {"502", failure(HTTPError(502, "502")), true},
      {"503", failure(HTTPError(503, "503")), true},
      {"504", failure(HTTPError(504, "504")), true},
      {"404", failure(HTTPError(404, "404")), false},
      {"403", failure(HTTPError(403, "403")), false},
      {"501", failure(HTTPError(501, "501")), false},
      {"refused", failure(ConnectionError("refused", CURLE_COULDNT_CONNECT)), true},
      {"reset", failure(ConnectionError("reset", CURLE_RECV_ERROR)), true},
      {"reset sending", failure(ConnectionError("reset", CURLE_SEND_ERROR)), true},
      {"closed early", failure(ConnectionError("partial", CURLE_PARTIAL_FILE)), true},
      {"nothing", failure(ConnectionError("empty reply", CURLE_GOT_NOTHING)), true},
      {"handshake cut", failure(ConnectionError("tls", CURLE_SSL_CONNECT_ERROR)), true},
      {"read timeout", failure(TimeoutError("no data")), true},
      {"connect timeout", failure(TimeoutError("connect", CURLE_OPERATION_TIMEDOUT)), true},
      {"certificate", failure(ConnectionError("cert", CURLE_PEER_FAILED_VERIFICATION)), false},
      {"bad CA file", failure(ConnectionError("ca", CURLE_SSL_CACERT_BADFILE)), false},
      {"unknown host", failure(ConnectionError("dns", CURLE_COULDNT_RESOLVE_HOST)), true},
      {"bad address", failure(ConnectionError("no host in address x")), false},
      {"file", failure(FileError("disk full")), false},
      {"no name", failure(FilenameError("no file name")), false},
      {"not JSON", failure(JSONError("x")), false},
      {"too large", failure(ResponseError("x")), false},
      {"interrupt", failure(Interrupted()), false},
  };
  for (const Row& row : rows) EXPECT_EQ(retryable(row.failure), row.retryable) << row.label;
}

TEST(RetryTest, WaitsDoubleUpToAMinuteUnlessTheServerAsks) {
  const auto plain = failure(HTTPError(503, "503"));
  EXPECT_EQ(retry_delay(2, plain), seconds(1));
  EXPECT_EQ(retry_delay(3, plain), seconds(2));
  EXPECT_EQ(retry_delay(4, plain), seconds(4));
  EXPECT_EQ(retry_delay(8, plain), seconds(60));
  EXPECT_EQ(retry_delay(500, plain), seconds(60));
  EXPECT_EQ(retry_delay(2, failure(HTTPError(429, "429", 7.0))), seconds(7));
  EXPECT_EQ(retry_delay(2, failure(HTTPError(429, "429", 0.2))), seconds(1));  // whole seconds, rounded up
  EXPECT_EQ(retry_delay(2, failure(HTTPError(503, "503", 86400.0))), seconds(300));
  EXPECT_EQ(retry_delay(3, failure(TimeoutError("x"))), seconds(2));
}

struct Recorder {
  std::vector<std::string> lines;
  std::vector<seconds> waits;
  bool interrupt_at_wait = false;
  RetryPolicy policy(int retries) {
    RetryPolicy p;
    p.retries = retries;
    p.log = [this](const std::string& line) { lines.push_back(line); };
    p.wait = [this](seconds s) {
      waits.push_back(s);
      return !interrupt_at_wait;
    };
    return p;
  }
};

TEST(RetryTest, RetriesUntilSuccessAndTellsEachRetry) {
  Recorder rec;
  int calls = 0;
  const int got = with_retries(rec.policy(3), "https://h/a.jpg", [&] {
    if (++calls < 3) throw HTTPError(503, "503 Service Unavailable");
    return 42;
  });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rec.waits, (std::vector<seconds>{seconds(1), seconds(2)}));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "gagfetch: Retrying https://h/a.jpg in 1 s (attempt 2 of 4): HTTPError: 503 Service Unavailable",
                           "gagfetch: Retrying https://h/a.jpg in 2 s (attempt 3 of 4): HTTPError: 503 Service Unavailable"}));
}

TEST(RetryTest, TheFailureFinallyThrownNamesTheAddress) {
  struct Case {
    const char* label;
    int retries;
    bool retryable_failure;
    bool interrupt;
    int calls;
  };
  const Case cases[] = {
      {"retries spent", 2, true, false, 3},
      {"no retries", 0, true, false, 1},
      {"not retryable", 5, false, false, 1},
      {"wait cut short", 5, true, true, 1},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.interrupt_at_wait = c.interrupt;
    int calls = 0;
    try {
      with_retries(rec.policy(c.retries), "https://h/\x1b.jpg", [&]() -> int {
        ++calls;
        if (c.retryable_failure) throw HTTPError(500, "500 Internal Server Error");
        throw HTTPError(404, "404 Not Found");
      });
      ADD_FAILURE() << c.label << ": no failure";
    } catch (const HTTPError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.retryable_failure ? "500 Internal Server Error" : "404 Not Found") +
                    " (https://h/\\x1B.jpg)")
          << c.label;
    }
    EXPECT_EQ(calls, c.calls) << c.label;
  }
}

}  // namespace
}  // namespace gagfetch
