#include "stop_control.h"

namespace gagfetch {

namespace {

struct Row {
  StopPhase phase;
  StopEffect first;
  StopEffect second;  // and every later one
};

// A first signal never throws away work that was found: it stops in order in every phase, and
// only a second one (or the end of the grace) aborts. The phases differ in what an orderly stop
// has left to stop.
constexpr Row TABLE[] = {
    {StopPhase::listing, StopEffect::stop_run, StopEffect::abort},
    {StopPhase::draining, StopEffect::stop_run, StopEffect::abort},
    {StopPhase::ending, StopEffect::run_no_further, StopEffect::abort},
    {StopPhase::between_requests, StopEffect::run_no_further, StopEffect::abort},
};

}  // namespace

std::string_view name(StopPhase phase) {
  switch (phase) {
    case StopPhase::listing: return "listing";
    case StopPhase::draining: return "draining";
    case StopPhase::ending: return "ending";
    case StopPhase::between_requests: return "between requests";
  }
  return "?";
}

std::string_view name(StopEffect effect) {
  switch (effect) {
    case StopEffect::stop_run: return "stop the run in order";
    case StopEffect::run_no_further: return "run no further request";
    case StopEffect::abort: return "abort";
  }
  return "?";
}

StopEffect StopControl::effect(StopPhase phase, int nth) {
  for (const Row& row : TABLE) {
    if (row.phase == phase) return nth <= 1 ? row.first : row.second;
  }
  // Every phase has its row; should one ever be missing, ending at once is the safe answer.
  return StopEffect::abort;
}

void StopControl::enter(StopPhase phase) {
  std::lock_guard lock(mutex_);
  phase_ = phase;
}

StopPhase StopControl::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

StopEffect StopControl::take_signal() {
  std::lock_guard lock(mutex_);
  ++signals_;
  return effect(phase_, signals_);
}

int StopControl::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

}  // namespace gagfetch
