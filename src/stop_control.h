// What Ctrl-C, SIGTERM and SIGHUP do, phase by phase, in one table. The signal watcher asks it
// about every signal it takes; run control tells it which phase the session is in. It knows
// neither of them, so that both can lean on it.
#pragma once

#include <mutex>
#include <string_view>

namespace gagfetch {

// Where the session is, as far as a signal cares.
enum class StopPhase {
  // A request's finder runs: the saver launch, the paging and the questions between pages.
  listing,
  // The listing has ended (or the request is being stopped) and its savers work through what
  // was found; the main thread waits for them.
  draining,
  // Every worker of the request has ended: the offer to delete its folder, its last log lines.
  ending,
  // No request runs: before the first, in the pause between two.
  between_requests,
};

// What one signal does.
enum class StopEffect {
  // Stop in order: the current request is told to stop (the finder lists no further page, each
  // saver finishes the file in hand and takes no more), its workers are waited for, and the
  // session runs no further request. The main thread is woken wherever it waits and does it.
  stop_run,
  // Nothing of a request is left to stop: the session ends as it would, and runs no further
  // request.
  run_no_further,
  // The process-wide abort: every transfer is cut, what was queued is dropped, and the program
  // ends with status 130.
  abort,
};

std::string_view name(StopPhase phase);
std::string_view name(StopEffect effect);

// The one owner of the phase and of the count of signals so far. Its own lock guards both; it
// calls out to nothing while holding it.
class StopControl {
 public:
  // The table: what the `nth` signal (1 for the first) does in `phase`. The end of the grace
  // after a first signal counts as a second signal.
  static StopEffect effect(StopPhase phase, int nth);

  // Run control, on the main thread: the session is now in `phase`.
  void enter(StopPhase phase);
  StopPhase phase() const;

  // The watcher, for each signal: counts it and gives what it does in the present phase.
  StopEffect take_signal();
  // How many signals have been taken.
  int signals() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_. A signal before the first request runs none.
  StopPhase phase_ = StopPhase::between_requests;
  int signals_ = 0;
};

}  // namespace gagfetch
