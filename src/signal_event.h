// A manual-reset event shared between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace gagfetch {

// Thread-safe; every member may be called from any thread.
//
// `set()` wakes every thread waiting at that moment, even when another thread clears the
// signal again before the waiter runs: a new request clears the continue signals right after
// a stop has set them, and the old request's workers must still wake and see their stop.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Returns once the signal is set or has been set since the call began.
  void wait() const;
  // The same, but throws `Interrupted` as soon as `interrupt` is requested.
  void wait(std::stop_token interrupt) const;
  // The same, but gives up after `limit`: gives whether the signal was seen.
  bool wait_for(std::chrono::steady_clock::duration limit, std::stop_token interrupt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  // Guarded by mutex_.
  bool set_ = false;
  std::uint64_t generation_ = 0;  // grows at every set(), so waiters can tell a set they missed
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace gagfetch
