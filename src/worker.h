// Background workers and the handles that a launch keeps of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "signal_event.h"

namespace gagfetch {

class WorkerHandle;
using HandlePtr = std::shared_ptr<WorkerHandle>;

// What a launch keeps of one background worker. Thread-safe.
//
// The worker is "finished" once its work has returned or failed and the failure is recorded.
// Finish callbacks run once each, on the worker's thread in the order added, or at once on the
// adding thread when the worker has already finished.
class WorkerHandle {
 public:
  using Callback = std::function<void(WorkerHandle&)>;

  WorkerHandle() = default;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;

  // Never blocks.
  bool done() const;
  // The failure that ended the worker; null while running or after a normal end.
  std::exception_ptr exception() const;

  // The stop signal of the launch; null for workers without one (the printer).
  void attach_request_stop(SignalPtr request_stop);
  SignalPtr request_stop() const;

  void add_done_callback(Callback callback);

  // Waits until the worker has finished and its callbacks have run. Returns false when
  // `deadline` passed first; throws `Interrupted` when `interrupt` is requested first.
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::stop_token interrupt = {}) const;

 private:
  friend HandlePtr start_worker(std::function<void()> work);
  void finish(std::exception_ptr failure);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any settled_cv_;
  // Guarded by mutex_.
  bool done_ = false;
  bool settled_ = false;  // done and every callback added before then has run
  std::exception_ptr failure_;
  SignalPtr request_stop_;
  std::vector<Callback> callbacks_;
};

// Starts `work` on a thread of its own and returns its handle at once. The thread is kept in a
// process-wide list so that the end of the program can wait for every worker.
HandlePtr start_worker(std::function<void()> work);

// Waits until every handle has finished (and run its callbacks), for at most `limit` when
// given. Returns true when all finished. Throws `Interrupted` when `interrupt` is requested.
bool wait_all(const std::vector<HandlePtr>& handles,
              std::optional<std::chrono::steady_clock::duration> limit = std::nullopt,
              std::stop_token interrupt = {});

// Joins every worker thread started so far; the program's exit calls it.
void join_all_workers();

}  // namespace gagfetch
