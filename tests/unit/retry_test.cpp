// The retry policy: which failures are tried again, how long to wait, and the loop both the
// finders and the savers use.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_network.h"
#include "retry.h"

namespace gagfetch {
namespace {

using std::chrono::seconds;

using test_support::FakeClock;
using test_support::http_failure;

// Covers the retry rules again with the shared FakeClock and http_failure helpers, and adds checks
// on the log lines and on the final report text. failure, connection and timeout build non-HTTP
// records from a message and an optional curl code. Recorder hands out a RetryPolicy whose log
// appends to its own lines, so each case reads back exactly what with_retries reported while the
// clock's waits() gives the waits it took.
Failure failure(Failure::Kind kind, std::string message, int code = 0) {
  Failure f;
  f.kind = kind;
  f.message = std::move(message);
  f.curl_code = code;
  return f;
}
Failure connection(std::string message, int code = 0) { return failure(Failure::Kind::Connection, message, code); }
Failure timeout(std::string message, int code = 0) { return failure(Failure::Kind::Timeout, message, code); }

TEST(RetryTest, WhichFailuresAreTriedAgain) {
  struct Row {
    const char* label;
    Failure failure;
    bool retryable;
  };
  // A read timeout with no curl code is still retried, and an unknown host is retried too, while a
  // bad address with no code is not.
  const Row rows[] = {
      {"408", http_failure(408, "408 Request Timeout"), true},
      {"429", http_failure(429, "429 Too Many Requests"), true},
      {"500", http_failure(500, "500"), true},
      {"502", http_failure(502, "502"), true},
      {"503", http_failure(503, "503"), true},
      {"504", http_failure(504, "504"), true},
      {"404", http_failure(404, "404"), false},
      {"403", http_failure(403, "403"), false},
      {"501", http_failure(501, "501"), false},
      {"refused", connection("refused", CURLE_COULDNT_CONNECT), true},
      {"reset", connection("reset", CURLE_RECV_ERROR), true},
      {"reset sending", connection("reset", CURLE_SEND_ERROR), true},
      {"closed early", connection("partial", CURLE_PARTIAL_FILE), true},
      {"nothing", connection("empty reply", CURLE_GOT_NOTHING), true},
      {"handshake cut", connection("tls", CURLE_SSL_CONNECT_ERROR), true},
      {"read timeout", timeout("no data"), true},
      {"connect timeout", timeout("connect", CURLE_OPERATION_TIMEDOUT), true},
      {"certificate", connection("cert", CURLE_PEER_FAILED_VERIFICATION), false},
      {"bad CA file", connection("ca", CURLE_SSL_CACERT_BADFILE), false},
      {"unknown host", connection("dns", CURLE_COULDNT_RESOLVE_HOST), true},
      {"bad address", connection("no host in address x"), false},
      {"file", failure(Failure::Kind::File, "disk full"), false},
      {"too large", failure(Failure::Kind::Response, "x"), false},
      {"interrupt", failure(Failure::Kind::Interrupted, ""), false},
  };
  for (const Row& row : rows) EXPECT_EQ(retryable(row.failure), row.retryable) << row.label;
}

TEST(RetryTest, WaitsDoubleUpToAMinuteUnlessTheServerAsks) {
  const auto plain = http_failure(503, "503");
  EXPECT_EQ(retry_delay(2, plain), seconds(1));
  EXPECT_EQ(retry_delay(3, plain), seconds(2));
  EXPECT_EQ(retry_delay(4, plain), seconds(4));
  EXPECT_EQ(retry_delay(8, plain), seconds(60));
  EXPECT_EQ(retry_delay(500, plain), seconds(60));
  EXPECT_EQ(retry_delay(2, http_failure(429, "429", 7.0)), seconds(7));
  // 0.2 s rounds up to 1 s, which also equals the attempt-2 backoff.
  EXPECT_EQ(retry_delay(2, http_failure(429, "429", 0.2)), seconds(1));  // whole seconds, rounded up
  EXPECT_EQ(retry_delay(2, http_failure(503, "503", 86400.0)), seconds(300));
  // A timeout takes the plain backoff: attempt 3 waits 2 s.
  EXPECT_EQ(retry_delay(3, timeout("x")), seconds(2));
}

struct Recorder {
  std::vector<std::string> lines;
  // The log lambda captures this, so the Recorder must outlive the policy and the with_retries
  // call that uses it, as the local Recorders here do.
  RetryPolicy policy(int retries) {
    RetryPolicy p;
    p.retries = retries;
    p.log = [this](const std::string& line) { lines.push_back(line); };
    return p;
  }
};

// Turns whole-second counts into Clock::Duration so they compare directly with clock.waits().
std::vector<Clock::Duration> in_seconds(std::initializer_list<int> list) {
  std::vector<Clock::Duration> out;
  for (int s : list) out.push_back(seconds(s));
  return out;
}

TEST(RetryTest, RetriesUntilSuccessWaitingOnTheClockAndTellsEachRetry) {
  Recorder rec;
  FakeClock clock;
  int calls = 0;
  // A default stop token has no stop state, so nothing can cut these waits.
  const Result<int> got = with_retries<int>(rec.policy(3), clock, {}, [&]() -> Result<int> {
    if (++calls < 3) {
      Failure f = http_failure(503, "503 Service Unavailable");
      f.address = "https://h/a.jpg";
      return f;
    }
    return 42;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 42);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.waits(), in_seconds({1, 2}));
  // Attempts are counted from 1 out of retries + 1, so 3 retries read "of 4".
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "gagfetch: Retrying https://h/a.jpg in 1 s (attempt 2 of 4): HTTPError: 503 Service Unavailable",
                           "gagfetch: Retrying https://h/a.jpg in 2 s (attempt 3 of 4): HTTPError: 503 Service Unavailable"}));
}

TEST(RetryTest, TheLastFailureNamesTheAddressAndACutWaitIsAnInterrupt) {
  struct Case {
    const char* label;
    int retries;
    bool retryable_failure;
    bool cut;
    int calls;
    std::vector<Clock::Duration> waits;
    Failure::Kind kind;
  };
  const Case cases[] = {
      {"retries spent", 2, true, false, 3, in_seconds({1, 2}), Failure::Kind::HTTP},
      {"no retries", 0, true, false, 1, {}, Failure::Kind::HTTP},
      {"not retryable (404)", 5, false, false, 1, {}, Failure::Kind::HTTP},
      {"wait cut short", 5, true, true, 1, in_seconds({1}), Failure::Kind::Interrupted},
  };
  for (const Case& c : cases) {
    Recorder rec;
    FakeClock clock;
    std::stop_source user;
    // With cut set, the first wait is cut: the case expects one call, one recorded 1 s wait and an
    // Interrupted result.
    if (c.cut) clock.cut_waits(user);
    int calls = 0;
    const Result<int> got = with_retries<int>(rec.policy(c.retries), clock, user.get_token(), [&]() -> Result<int> {
      ++calls;
      Failure f = c.retryable_failure ? http_failure(500, "500 Internal Server Error") : http_failure(404, "404 Not Found");
      f.address = "https://h/\x1b.jpg";
      return f;
    });
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.failure().kind, c.kind) << c.label;
    if (c.kind == Failure::Kind::HTTP) {
      // The report is the kind, the last message and the escaped address in parentheses; it is
      // checked only when the result is the HTTP failure itself.
      EXPECT_EQ(got.failure().report_text(),
                std::string(c.retryable_failure ? "HTTPError: 500 Internal Server Error" : "HTTPError: 404 Not Found") +
                    " (https://h/\\x1B.jpg)")
          << c.label;
    }
    EXPECT_EQ(calls, c.calls) << c.label;
    EXPECT_EQ(clock.waits(), c.waits) << c.label;
  }
}

}  // namespace
}  // namespace gagfetch
