// Whether and when a failed list request or download is tried again: decided in one place for
// the finders and the savers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "clock.h"
#include "errors.h"
#include "transport.h"

namespace gagfetch {

// Another attempt may succeed after: status 408, 429, 500, 502, 503 or 504; a connection that
// was refused, reset, closed early or whose TLS handshake was cut; a name that did not resolve;
// a connect or read timeout. Never after: other statuses, certificate failures, file-system errors, a bad address, a
// response the program refuses.
bool retryable(const std::exception_ptr& failure);

// The wait before attempt `next_attempt` (2 for the first retry): 1, 2, 4, ... seconds, at most
// 60, or longer when the server's Retry-After asks for longer, at most 300.
std::chrono::seconds retry_delay(int next_attempt, const std::exception_ptr& failure);

// "gagfetch: Retrying {address} in {n} s (attempt {next} of {total}): {report}", the line that
// tells a retry on standard error; `report` is "{kind}: {message}", without the address.
std::string retry_line(const std::string& address, std::chrono::seconds delay, int next_attempt, int attempts,
                       const std::string& report);
// The same line for a failure record, naming the address the record names.
std::string retry_line(std::chrono::seconds delay, int next_attempt, int attempts, const Failure& failure);

// retry_line for a thrown failure.
std::string retry_message(const std::string& address, std::chrono::seconds delay, int next_attempt, int attempts,
                          const std::exception_ptr& failure);

struct RetryPolicy {
  int retries = 0;  // attempts after the first
  // Told each retry, as one line.
  std::function<void(const std::string&)> log;
  // Waits that long; false when the wait was cut short (Ctrl-C), which ends the retries.
  std::function<bool(std::chrono::seconds)> wait;
};

// " ({address})", as a report line shows the address a failure was for.
std::string address_suffix(const std::string& address);

// Runs `attempt` until it succeeds, fails in a way that no retry mends, or the retries are
// spent; the failure that is finally thrown names `address` (never a secret: callers pass the
// address without its form body).
template <class Attempt>
auto with_retries(const RetryPolicy& policy, const std::string& address, Attempt&& attempt) -> decltype(attempt()) {
  for (int attempt_number = 1;; ++attempt_number) {
    try {
      return attempt();
    } catch (Error& e) {
      const std::exception_ptr failure = std::current_exception();
      if (attempt_number <= policy.retries && retryable(failure)) {
        const auto delay = retry_delay(attempt_number + 1, failure);
        if (policy.log) {
          policy.log(retry_message(address, delay, attempt_number + 1, policy.retries + 1, failure));
        }
        if (!policy.wait || policy.wait(delay)) continue;
      }
      e.append(address_suffix(address));
      throw;
    }
  }
}

// The same decisions read from a transport's failure record.
bool retryable(const Failure& failure);
std::chrono::seconds retry_delay(int next_attempt, const Failure& failure);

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
    const auto delay = retry_delay(attempt_number + 1, failure);
    if (policy.log) {
      policy.log(retry_line(delay, attempt_number + 1, policy.retries + 1, failure));
    }
    if (!clock.wait_for(delay, cut)) {
      Failure cut_short = failure;
      cut_short.kind = Failure::Kind::Interrupted;
      return cut_short;
    }
  }
}

}  // namespace gagfetch
