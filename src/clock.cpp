#include "clock.h"

#include <condition_variable>
#include <mutex>

namespace gagfetch {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  bool wait_for(Duration duration, std::stop_token cut) override {
    // Each wait has its own mutex: nothing but the stop token ever wakes it early.
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!cut.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      never_notified.wait_until(lock, cut, deadline, [] { return false; });
    }
    return !cut.stop_requested();
  }
};

}  // namespace

ClockPtr system_clock() {
  static const ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace gagfetch
