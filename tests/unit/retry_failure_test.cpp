// Retries decided from a transport's failure record, with their waits on a fake clock: which
// failures are tried again, how long before each attempt, and what a cut wait gives.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "clock.h"
#include "retry.h"
#include "transport.h"

namespace gagfetch {
namespace {

using std::chrono::seconds;
using Kind = Failure::Kind;

// Builds Failure records with two helpers, an HTTP status with an optional Retry-After or a
// transfer kind with a curl code, and checks retryable, retry_delay and with_retries against them.
// The FakeClock here sleeps never: it records each wait in whole seconds and moves its own time
// forward. Its stop_source is both the token with_retries watches and the one it trips on the
// chosen wait, so a cut lands in the very wait that caused it. Each case builds a fresh clock, so
// recorded waits and cut counts never carry over between cases.
Failure http(long status, std::optional<double> retry_after = std::nullopt) {
  Failure f;
  f.kind = Kind::HTTP;
  f.http_status = status;
  f.message = std::to_string(status);
  f.retry_after = retry_after;
  f.address = "https://h/a.jpg";
  return f;
}

Failure transfer(Kind kind, int code) {
  Failure f;
  f.kind = kind;
  f.curl_code = code;
  f.message = "x";
  f.address = "https://h/a.jpg";
  return f;
}

TEST(RetryFailureTest, WhichFailureRecordsAreTriedAgain) {
  struct Row {
    const char* label;
    Failure failure;
    bool retryable;
  };
  // HTTP 408, 429, 500, 502, 503 and 504 are retried while 404, 403 and 501 are not; connection
  // failures are retried for the listed transient curl codes, name resolution included, but not
  // for certificate, CA-file, unsupported-protocol or zero codes; timeouts are retried; File,
  // Response and Interrupted never are.
  const Row rows[] = {
      {"408", http(408), true},
      {"429", http(429), true},
      {"500", http(500), true},
      {"502", http(502), true},
      {"503", http(503), true},
      {"504", http(504), true},
      {"404", http(404), false},
      {"403", http(403), false},
      {"501", http(501), false},
      {"refused", transfer(Kind::Connection, CURLE_COULDNT_CONNECT), true},
      {"reset", transfer(Kind::Connection, CURLE_RECV_ERROR), true},
      {"reset sending", transfer(Kind::Connection, CURLE_SEND_ERROR), true},
      {"closed early", transfer(Kind::Connection, CURLE_PARTIAL_FILE), true},
      {"nothing", transfer(Kind::Connection, CURLE_GOT_NOTHING), true},
      {"handshake cut", transfer(Kind::Connection, CURLE_SSL_CONNECT_ERROR), true},
      {"name not resolved", transfer(Kind::Connection, CURLE_COULDNT_RESOLVE_HOST), true},
      {"proxy name not resolved", transfer(Kind::Connection, CURLE_COULDNT_RESOLVE_PROXY), true},
      {"read timeout", transfer(Kind::Timeout, CURLE_ABORTED_BY_CALLBACK), true},
      {"connect timeout", transfer(Kind::Timeout, CURLE_OPERATION_TIMEDOUT), true},
      {"certificate", transfer(Kind::Connection, CURLE_PEER_FAILED_VERIFICATION), false},
      {"bad CA file", transfer(Kind::Connection, CURLE_SSL_CACERT_BADFILE), false},
      {"bad address", transfer(Kind::Connection, 0), false},
      {"HTTP/0.9", transfer(Kind::Connection, CURLE_UNSUPPORTED_PROTOCOL), false},
      {"file", transfer(Kind::File, 0), false},
      {"too large", transfer(Kind::Response, 0), false},
      {"interrupted", transfer(Kind::Interrupted, 0), false},
  };
  for (const Row& row : rows) EXPECT_EQ(retryable(row.failure), row.retryable) << row.label;
}

TEST(RetryFailureTest, TheWaitIsTheLongerOfTheBackoffAndWhatTheServerAsked) {
  struct Row {
    const char* label;
    int next_attempt;
    std::optional<double> retry_after;
    seconds wait;
  };
  // The backoff is 2^(attempt-2) seconds, so attempts 2, 3, 4 wait 1, 2, 4, capped at 60 (attempt
  // 8 would be 64). A Retry-After is rounded up to whole seconds and the longer of it and the
  // backoff wins, capped at 300; zero, negative and NaN leave the backoff. At attempt 6, 16 s
  // beats 7 s.
  const Row rows[] = {
      {"backoff, first retry", 2, std::nullopt, seconds(1)},
      {"backoff doubles", 3, std::nullopt, seconds(2)},
      {"backoff doubles again", 4, std::nullopt, seconds(4)},
      {"backoff capped", 8, std::nullopt, seconds(60)},
      {"backoff capped far on", 500, std::nullopt, seconds(60)},
      {"Retry-After 0 keeps the backoff", 2, 0.0, seconds(1)},
      {"Retry-After 0 later on", 5, 0.0, seconds(8)},
      {"a date gone by", 3, 0.0, seconds(2)},
      {"negative", 2, -5.0, seconds(1)},
      {"not a number", 2, std::numeric_limits<double>::quiet_NaN(), seconds(1)},
      {"fraction rounded up", 2, 0.2, seconds(1)},
      {"longer than the backoff", 2, 7.0, seconds(7)},
      {"shorter than the backoff", 6, 7.0, seconds(16)},
      {"capped at five minutes", 2, 86400.0, seconds(300)},
      {"capped, huge", 2, 1e300, seconds(300)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(retry_delay(row.next_attempt, http(503, row.retry_after)), row.wait) << row.label;
  }
  // Non-HTTP failures get the backoff alone: attempt 3 waits 2 s.
  EXPECT_EQ(retry_delay(3, transfer(Kind::Connection, CURLE_COULDNT_RESOLVE_HOST)), seconds(2)) << "DNS";
}

// A clock whose waits pass at once, each recorded; the wait numbered `cut_at` (from 1) is cut,
// as a Ctrl-C would cut it.
class FakeClock final : public Clock {
 public:
  // With the default 0 no wait is ever cut, since the count is at least 1 once a wait is recorded.
  explicit FakeClock(int cut_at = 0) : cut_at_(cut_at) {}
  TimePoint now() const override { return now_; }
  // The wait is recorded before the stop check, so a cut wait still shows in waits; when cut, it
  // returns false without moving the time forward.
  bool wait_for(Duration duration, std::stop_token cut) override {
    waits.push_back(std::chrono::duration_cast<seconds>(duration));
    // Tripping the source here makes the token passed to with_retries, taken from this same
    // source, stop at once.
    if (static_cast<int>(waits.size()) == cut_at_) source_.request_stop();
    if (cut.stop_requested()) return false;
    now_ += duration;
    return true;
  }
  std::stop_token token() const { return source_.get_token(); }
  std::vector<seconds> waits;

 private:
  int cut_at_;
  TimePoint now_{};
  std::stop_source source_;
};

TEST(RetryFailureTest, RetriesOnTheClockUntilSuccessAndTellsEachRetry) {
  FakeClock clock;
  std::vector<std::string> lines;
  RetryPolicy policy;
  policy.retries = 3;
  policy.log = [&](const std::string& line) { lines.push_back(line); };
  int calls = 0;
  // With 3 retries there are 4 attempts in all; the callable fails twice with 503 and then
  // succeeds, so two waits of 1 s and 2 s happen.
  const Result<int> got = with_retries<int>(policy, clock, clock.token(), [&]() -> Result<int> {
    if (++calls < 3) {
      Failure f = http(503);
      f.message = "503 Service Unavailable";
      f.address = "https://h/\x1b.jpg";
      return f;
    }
    return 42;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 42);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.waits, (std::vector<seconds>{seconds(1), seconds(2)}));
  // Each log line names the attempt about to run and the wait before it; the escape byte in the
  // address is shown as \x1B.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "gagfetch: Retrying https://h/\\x1B.jpg in 1 s (attempt 2 of 4): HTTPError: 503 Service Unavailable",
                       "gagfetch: Retrying https://h/\\x1B.jpg in 2 s (attempt 3 of 4): HTTPError: 503 Service Unavailable"}));
}

TEST(RetryFailureTest, TheLastFailureOrAnInterruptIsGiven) {
  struct Case {
    const char* label;
    int retries;
    Failure failure;
    int cut_at;
    int calls;
    std::vector<seconds> waits;
    Kind kind;
  };
  // No retries gives one call and no wait; a 404 stops at once; Retry-After 0 still waits the
  // backoff; a cut on wait n ends after n calls with Interrupted, still carrying the failure's
  // address.
  const Case cases[] = {
      {"retries spent", 2, http(500), 0, 3, {seconds(1), seconds(2)}, Kind::HTTP},
      {"no retries", 0, http(500), 0, 1, {}, Kind::HTTP},
      {"not retryable", 5, http(404), 0, 1, {}, Kind::HTTP},
      {"Retry-After 0 still waits", 3, http(503, 0.0), 0, 4, {seconds(1), seconds(2), seconds(4)}, Kind::HTTP},
      {"name not resolved", 1, transfer(Kind::Connection, CURLE_COULDNT_RESOLVE_HOST), 0, 2, {seconds(1)},
       Kind::Connection},
      {"first wait cut", 5, http(503), 1, 1, {seconds(1)}, Kind::Interrupted},
      {"second wait cut", 5, http(503), 2, 2, {seconds(1), seconds(2)}, Kind::Interrupted},
  };
  for (const Case& c : cases) {
    FakeClock clock(c.cut_at);
    RetryPolicy policy;
    policy.retries = c.retries;
    int calls = 0;
    const Result<int> got = with_retries<int>(policy, clock, clock.token(), [&]() -> Result<int> {
      ++calls;
      return c.failure;
    });
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.failure().kind, c.kind) << c.label;
    EXPECT_EQ(got.failure().address, c.failure.address) << c.label;
    EXPECT_EQ(calls, c.calls) << c.label;
    EXPECT_EQ(clock.waits, c.waits) << c.label;
  }
}

}  // namespace
}  // namespace gagfetch
