#include "retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "text.h"

namespace gagfetch {

namespace {

constexpr std::chrono::seconds MAX_BACKOFF{60};
constexpr std::chrono::seconds MAX_RETRY_AFTER{300};

bool retryable_status(long status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

bool retryable_transfer(int code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:     // refused
    case CURLE_SEND_ERROR:          // reset while sending
    case CURLE_RECV_ERROR:          // reset while receiving
    case CURLE_PARTIAL_FILE:        // closed before the declared end
    case CURLE_GOT_NOTHING:         // closed before any answer
    case CURLE_SSL_CONNECT_ERROR:   // handshake cut (certificate failures have codes of their own)
    case CURLE_OPERATION_TIMEDOUT:  // connect time limit
    case CURLE_COULDNT_RESOLVE_HOST:   // no name service yet, as when a job starts before the network
    case CURLE_COULDNT_RESOLVE_PROXY:
      return true;
    default:
      return false;
  }
}

// The own backoff, 1, 2, 4, ... seconds up to a minute; a server that asks for longer gets
// longer, up to five minutes. A Retry-After of 0 or of a date gone by asks for nothing sooner:
// without that floor, a server could have the retries spent back to back.
std::chrono::seconds wait_before(int next_attempt, std::optional<double> retry_after) {
  const int doublings = std::clamp(next_attempt - 2, 0, 6);  // 2^6 = 64 is past the cap
  const auto backoff = std::min(std::chrono::seconds(1LL << doublings), MAX_BACKOFF);
  if (!retry_after || !(*retry_after > 0)) return backoff;  // NaN asks for nothing either
  const double asked = std::min(std::ceil(*retry_after), static_cast<double>(MAX_RETRY_AFTER.count()));
  return std::max(backoff, std::chrono::seconds(static_cast<long long>(asked)));
}

}  // namespace

std::string retry_line(std::chrono::seconds delay, int next_attempt, int attempts, const Failure& failure) {
  Failure reason = failure;
  reason.address.clear();  // the line names it once, at its start
  return "gagfetch: Retrying " + printable(failure.address) + " in " + std::to_string(delay.count()) +
         " s (attempt " + std::to_string(next_attempt) + " of " + std::to_string(attempts) +
         "): " + reason.report_text();
}

bool retryable(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::HTTP: return retryable_status(failure.http_status);
    case Failure::Kind::Timeout: return true;
    case Failure::Kind::Connection: return retryable_transfer(failure.curl_code);
    default: return false;
  }
}

std::chrono::seconds retry_delay(int next_attempt, const Failure& failure) {
  return wait_before(next_attempt, failure.retry_after);
}

std::string address_suffix(const std::string& address) { return " (" + printable(address) + ")"; }

}  // namespace gagfetch
