/*
 * Spaces list requests per host: ended records when a request to a host finished, time_left
 * measures how much of the gap is still to run since then, and wait_turn sleeps that remainder on
 * the shared clock, returning early when the stop token fires. The map of last end times is
 * guarded by one mutex. Hosts come from host_of, so addresses that differ only in case, path,
 * query or credentials share one entry.
 */
#include "pacing.h"

#include <algorithm>
#include <utility>

namespace gagfetch {

std::string host_of(const std::string& address) {
  std::string::size_type start = address.find("://");
  // With no scheme the host starts at the beginning of the text, so "Host.com/x" gives "host.com".
  start = start == std::string::npos ? 0 : start + 3;
  const std::string::size_type end = address.find_first_of("/?#", start);
  std::string host = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials before the host are no part of it.
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return host;
}

ListPacer::ListPacer(ClockPtr clock, Clock::Duration gap) : clock_(std::move(clock)), gap_(gap) {}

Clock::Duration ListPacer::time_left(const std::string& host) const {
  std::lock_guard lock(mutex_);
  const auto last = last_end_.find(host);
  // A host with no ended request yet may be asked at once.
  if (last == last_end_.end()) return Clock::Duration::zero();
  // Example: gap 2 s, last end at t=10, now t=11.5 gives 0.5 s; at t=13 the negative remainder is
  // clamped to zero.
  return std::max(Clock::Duration::zero(), last->second + gap_ - clock_->now());
}

bool ListPacer::wait_turn(const std::string& host, std::stop_token cut) const {
  const Clock::Duration left = time_left(host);
  // Even without a wait, a stop already requested is reported as false.
  if (left == Clock::Duration::zero()) return !cut.stop_requested();
  return clock_->wait_for(left, cut);
}

void ListPacer::ended(const std::string& host) {
  const Clock::TimePoint now = clock_->now();
  std::lock_guard lock(mutex_);
  last_end_[host] = now;
}

}  // namespace gagfetch
