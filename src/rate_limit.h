// The one allowance of bytes per second that every media download of the process draws from
// together, so that savers running side by side share the configured rate instead of each
// taking all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "clock.h"

namespace gagfetch {

// Thread-safe; any saver may call take() at any time.
//
// Each take books its bytes at the end of what was booked before, at the rate, and waits until
// their turn has come. Bytes may run ahead of their time by a short burst only (25 ms of the
// rate), and time nobody used is not saved up, so a pause does not buy a flood after it and a
// transfer of a second is held within a few percent of the rate. Bookings are served in the
// order they were made.
class RateLimit {
 public:
  // `bytes_per_second` must be above 0.
  RateLimit(std::uint64_t bytes_per_second, ClockPtr clock);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Books `bytes` and waits until the rate allows them. Gives false, at once, when `cut` is
  // requested before the wait ends; the booking is then spent all the same.
  bool take(std::size_t bytes, std::stop_token cut);

  std::uint64_t bytes_per_second() const { return bytes_per_second_; }

 private:
  const std::uint64_t bytes_per_second_;
  const Clock::Duration burst_;
  const ClockPtr clock_;
  std::mutex mutex_;
  // Guarded by mutex_: when every byte booked so far has had its time.
  Clock::TimePoint booked_until_{};
};

using RateLimitPtr = std::shared_ptr<RateLimit>;

}  // namespace gagfetch
