#include "rate_limit.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace gagfetch {

namespace {

Clock::Duration time_of(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

RateLimit::RateLimit(std::uint64_t bytes_per_second, ClockPtr clock)
    : bytes_per_second_(std::max<std::uint64_t>(bytes_per_second, 1)),
      burst_(std::chrono::milliseconds(25)),
      clock_(std::move(clock)) {}

bool RateLimit::take(std::size_t bytes, std::stop_token cut) {
  Clock::Duration wait{};
  {
    std::lock_guard lock(mutex_);
    const Clock::TimePoint now = clock_->now();
    // Time nobody used is gone; the bytes may run ahead of their time by the burst only.
    booked_until_ = std::max(booked_until_, now) +
                    time_of(static_cast<double>(bytes) / static_cast<double>(bytes_per_second_));
    wait = booked_until_ - burst_ - now;
  }
  // Waited outside the lock: the next saver books behind this one without waiting for it.
  if (wait > Clock::Duration::zero()) return clock_->wait_for(wait, cut);
  return !cut.stop_requested();
}

}  // namespace gagfetch
