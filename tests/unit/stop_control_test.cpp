// What a first and a second signal do in each phase of a session.
#include "stop_control.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace gagfetch {
namespace {

const StopPhase ALL_PHASES[] = {StopPhase::listing, StopPhase::draining, StopPhase::ending,
                                StopPhase::between_requests};

struct Row {
  StopPhase phase;
  StopEffect first;
  StopEffect second;
};

TEST(StopControlTable, AFirstSignalStopsInOrderInEveryPhaseAndOnlyASecondAborts) {
  const Row rows[] = {
      {StopPhase::listing, StopEffect::stop_run, StopEffect::abort},
      {StopPhase::draining, StopEffect::stop_run, StopEffect::abort},
      {StopPhase::ending, StopEffect::run_no_further, StopEffect::abort},
      {StopPhase::between_requests, StopEffect::run_no_further, StopEffect::abort},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.phase)));
    EXPECT_EQ(StopControl::effect(row.phase, 1), row.first);
    EXPECT_EQ(StopControl::effect(row.phase, 2), row.second);
    // Every signal after the second aborts too, should the first abort still be under way.
    EXPECT_EQ(StopControl::effect(row.phase, 3), StopEffect::abort);
  }
}

TEST(StopControlTable, TheFirstSignalNeverAborts) {
  for (const StopPhase phase : ALL_PHASES) {
    SCOPED_TRACE(std::string(name(phase)));
    EXPECT_NE(StopControl::effect(phase, 1), StopEffect::abort);
  }
}

TEST(StopControl, EachSignalIsCountedAndReadInThePhaseOfItsTime) {
  // A first signal in one phase, the second in another: the count decides the abort, the
  // phase what the orderly stop has left to do.
  for (const StopPhase first_in : ALL_PHASES) {
    for (const StopPhase second_in : ALL_PHASES) {
      SCOPED_TRACE(std::string(name(first_in)) + " then " + std::string(name(second_in)));
      StopControl control;
      control.enter(first_in);
      EXPECT_EQ(control.phase(), first_in);
      EXPECT_EQ(control.take_signal(), StopControl::effect(first_in, 1));
      control.enter(second_in);
      EXPECT_EQ(control.take_signal(), StopEffect::abort);
      EXPECT_EQ(control.signals(), 2);
    }
  }
}

TEST(StopControl, BeforeTheFirstRequestASignalRunsNone) {
  StopControl control;
  EXPECT_EQ(control.phase(), StopPhase::between_requests);
  EXPECT_EQ(control.signals(), 0);
  EXPECT_EQ(control.take_signal(), StopEffect::run_no_further);
}

TEST(StopControl, TheMainThreadAndTheWatcherUseItAtOnce) {
  // Run control moves through the phases while the watcher takes signals: exactly one of them
  // is a first signal, and every later one aborts whatever phase it meets.
  StopControl control;
  constexpr int SIGNALS = 200;
  std::vector<StopEffect> effects;
  std::thread watcher([&] {
    for (int i = 0; i < SIGNALS; ++i) effects.push_back(control.take_signal());
  });
  for (int i = 0; i < 1000; ++i) control.enter(ALL_PHASES[i % 4]);
  watcher.join();
  ASSERT_EQ(effects.size(), static_cast<std::size_t>(SIGNALS));
  EXPECT_NE(effects.front(), StopEffect::abort);
  for (std::size_t i = 1; i < effects.size(); ++i) EXPECT_EQ(effects[i], StopEffect::abort) << i;
  EXPECT_EQ(control.signals(), SIGNALS);
}

}  // namespace
}  // namespace gagfetch
