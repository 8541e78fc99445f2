/*
 * Runs functions on threads that report through a shared WorkerHandle. start_worker launches the
 * thread and records it in a process-wide registry for join_all_workers; on return or exception
 * the thread calls finish, which stores any exception, runs the done callbacks, then marks the
 * handle settled. wait_until and wait_all wait for settled, not merely done, so a waiter resumes
 * only after the callbacks have run.
 */
#include "worker.h"

#include <thread>

#include "errors.h"

namespace gagfetch {

namespace {

// Every worker thread of the process, so that the exit can wait for all of them.
class WorkerRegistry {
 public:
  void add(std::thread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

  // Loops because threads may be added while earlier ones are joined; the swap lets add proceed
  // during the joins.
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

WorkerRegistry& registry() {
  static WorkerRegistry instance;
  return instance;
}

}  // namespace

bool WorkerHandle::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::exception_ptr WorkerHandle::exception() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void WorkerHandle::attach_request_stop(SignalPtr request_stop) {
  std::lock_guard lock(mutex_);
  request_stop_ = std::move(request_stop);
}

SignalPtr WorkerHandle::request_stop() const {
  std::lock_guard lock(mutex_);
  return request_stop_;
}

void WorkerHandle::add_done_callback(Callback callback) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  // Already done: the callback runs at once on the caller's thread, outside the lock.
  callback(*this);
}

void WorkerHandle::finish(std::exception_ptr failure) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    done_ = true;
    // Callbacks run outside the lock, so they may call done() or exception() on this handle.
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) {
    try {
      callback(*this);
    } catch (...) {
      // A callback must not keep the others from running nor the handle from settling.
    }
  }
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
  }
  settled_cv_.notify_all();
}

bool WorkerHandle::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                              std::stop_token interrupt) const {
  std::unique_lock lock(mutex_);
  auto settled = [&] { return settled_; };
  bool ok;
  if (deadline) {
    ok = settled_cv_.wait_until(lock, interrupt, *deadline, settled);
  } else {
    ok = settled_cv_.wait(lock, interrupt, settled);
  }
  // A timeout gives false; an interrupt that left the handle unsettled throws instead.
  if (!ok && interrupt.stop_requested()) throw Interrupted();
  return ok;
}

HandlePtr start_worker(std::function<void()> work) {
  auto handle = std::make_shared<WorkerHandle>();
  registry().add(std::thread([handle, work = std::move(work)]() mutable {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;  // let go of what the work held before the handle reads finished
    handle->finish(std::move(failure));
  }));
  return handle;
}

bool wait_all(const std::vector<HandlePtr>& handles,
              std::optional<std::chrono::steady_clock::duration> limit, std::stop_token interrupt) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline for all handles: with a 5-second limit, handles reached after it passes are only
  // checked, not waited on further.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  bool all = true;
  for (const auto& handle : handles) {
    if (handle && !handle->wait_until(deadline, interrupt)) all = false;
  }
  return all;
}

void join_all_workers() { registry().join_all(); }

}  // namespace gagfetch
