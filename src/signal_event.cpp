/*
 * Each wait records the generation counter on entry and returns once the flag is set or the
 * counter has moved. set raises the flag and bumps the counter under the lock, then wakes all
 * waiters, so a set that is quickly cleared still releases them.
 */
#include "signal_event.h"

#include "errors.h"

namespace gagfetch {

void Signal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    ++generation_;
  }
  changed_.notify_all();
}

void Signal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void Signal::wait() const {
  std::unique_lock lock(mutex_);
  const std::uint64_t start = generation_;
  changed_.wait(lock, [&] { return set_ || generation_ != start; });
}

void Signal::wait(std::stop_token interrupt) const {
  std::unique_lock lock(mutex_);
  const std::uint64_t start = generation_;
  if (!changed_.wait(lock, interrupt, [&] { return set_ || generation_ != start; })) {
    throw Interrupted();
  }
}

bool Signal::wait_for(std::chrono::steady_clock::duration limit, std::stop_token interrupt) const {
  std::unique_lock lock(mutex_);
  const std::uint64_t start = generation_;
  const bool seen = changed_.wait_for(lock, interrupt, limit, [&] { return set_ || generation_ != start; });
  // This is checked after the wait, so a requested stop throws even when the signal was also seen.
  if (interrupt.stop_requested()) throw Interrupted();
  return seen;
}

}  // namespace gagfetch
