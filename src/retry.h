// Whether and when a failed list request or download is tried again: decided in one place for
// the finders and the savers, from the transport's failure record.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "clock.h"
#include "transport.h"

namespace gagfetch {

struct RetryPolicy {
  int retries = 0;  // attempts after the first
  // No retry waits less than this (the list requests' pacing).
  std::chrono::seconds min_delay{0};
  // Told each retry, as one line.
  std::function<void(const std::string&)> log;
};

// " ({address})", as a report line shows the address a failure was for.
std::string address_suffix(const std::string& address);

// Another attempt may succeed after: status 408, 429, 500, 502, 503 or 504; a connection that
// was refused, reset, closed early or whose TLS handshake was cut; a name that did not resolve;
// a connect or read timeout. Never after: other statuses, certificate failures, file-system
// errors, a bad address, a response the program refuses, the user's stop.
bool retryable(const Failure& failure);

// The wait before attempt `next_attempt` (2 for the first retry): 1, 2, 4, ... seconds, at most
// 60, or longer when the server's Retry-After asks for longer, at most 300.
std::chrono::seconds retry_delay(int next_attempt, const Failure& failure);

// "gagfetch: Retrying {address} in {n} s (attempt {next} of {total}): {kind}: {message}", the
// line that tells a retry on standard error, naming the address once, at its start.
std::string retry_line(std::chrono::seconds delay, int next_attempt, int attempts, const Failure& failure);

// Runs `attempt` (which gives a Result<T>) until it succeeds, fails in a way that no retry
// mends, or the retries are spent, waiting on `clock` between attempts. Gives the last result;
// a wait that `cut` ended gives a failure of Kind::Interrupted, since the user stopped it.
template <class T, class Attempt>
Result<T> with_retries(const RetryPolicy& policy, Clock& clock, std::stop_token cut, Attempt&& attempt) {
  for (int attempt_number = 1;; ++attempt_number) {
    Result<T> result = attempt();
    if (result.ok()) return result;
    const Failure& failure = result.failure();
    if (attempt_number > policy.retries || !retryable(failure)) return result;
    const auto delay = std::max(retry_delay(attempt_number + 1, failure), policy.min_delay);
    if (policy.log) policy.log(retry_line(delay, attempt_number + 1, policy.retries + 1, failure));
    if (!clock.wait_for(delay, cut)) {
      Failure cut_short = failure;
      cut_short.kind = Failure::Kind::Interrupted;
      return cut_short;
    }
  }
}

}  // namespace gagfetch
