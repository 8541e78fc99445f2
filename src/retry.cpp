#include "retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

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
      return true;
    default:
      return false;
  }
}

}  // namespace

bool retryable(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::HTTP: return retryable_status(failure.http_status);
    case Failure::Kind::Timeout: return true;
    case Failure::Kind::Connection: return retryable_transfer(failure.curl_code);
    default: return false;
  }
}

std::chrono::seconds retry_delay(int next_attempt, const Failure& failure) {
  if (failure.retry_after) {
    const double seconds =
        std::clamp(std::ceil(*failure.retry_after), 0.0, static_cast<double>(MAX_RETRY_AFTER.count()));
    return std::chrono::seconds(static_cast<long long>(seconds));
  }
  const int doublings = std::clamp(next_attempt - 2, 0, 6);
  return std::min(std::chrono::seconds(1LL << doublings), MAX_BACKOFF);
}

std::string retry_message(const Failure& failure, std::chrono::seconds delay, int next_attempt, int attempts) {
  Failure reason = failure;
  reason.address.clear();  // the line names it once, at its start
  return "Retrying " + printable(failure.address) + " in " + std::to_string(delay.count()) + " s (attempt " +
         std::to_string(next_attempt) + " of " + std::to_string(attempts) + "): " + reason.report_text();
}

std::string address_suffix(const std::string& address) { return " (" + printable(address) + ")"; }

}  // namespace gagfetch
