// How list requests are spaced over the whole process: at least LIST_REQUEST_GAP from the end of
// one list request to the start of the next to the same host, whichever request of the session
// they belong to. This one rule stands for every pause between pages, between requests and
// between the attempts of one page; nothing else waits.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "clock.h"

namespace gagfetch {

inline constexpr auto LIST_REQUEST_GAP = std::chrono::seconds(2);

// The host of an address ("https://host:port/path" gives "host:port"), lower-cased; the whole
// text when it names none.
std::string host_of(const std::string& address);

// Thread-safe. One for the process, shared by every finder; list requests of one host are made
// by one finder at a time, so a turn is never taken by two at once.
class ListPacer {
 public:
  explicit ListPacer(ClockPtr clock, Clock::Duration gap = LIST_REQUEST_GAP);
  ListPacer(const ListPacer&) = delete;
  ListPacer& operator=(const ListPacer&) = delete;

  // How long until a list request to `host` may start; zero when it may start now.
  Clock::Duration time_left(const std::string& host) const;
  // Waits that long, or less when `cut` is requested first (then false).
  bool wait_turn(const std::string& host, std::stop_token cut) const;
  // A list request to `host` has just ended.
  void ended(const std::string& host);

  Clock& clock() const { return *clock_; }

 private:
  const ClockPtr clock_;
  const Clock::Duration gap_;
  mutable std::mutex mutex_;
  std::map<std::string, Clock::TimePoint> last_end_;  // guarded by mutex_
};

using ListPacerPtr = std::shared_ptr<ListPacer>;

}  // namespace gagfetch
