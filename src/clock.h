// Time as the run's waits see it: the pause between pages, `sleeptime` after a download and
// the waits between retries. Behind an interface so that tests run them on a fake clock, with
// no real sleep.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace gagfetch {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits `duration`, or less when `cut` is requested first. Gives true when the whole time
  // passed, false when the wait was cut. Any thread may call it.
  virtual bool wait_for(Duration duration, std::stop_token cut) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The steady clock of the machine.
ClockPtr system_clock();

}  // namespace gagfetch
