#include "rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "fake_network.h"

namespace gagfetch {
namespace {

using std::chrono::milliseconds;
using test_support::FakeClock;

// Each take books its bytes behind the ones before at the rate; bytes may run 25 ms ahead of
// their time.
TEST(RateLimit, BooksEachTakeBehindTheOnesBeforeAtTheRate) {
  const struct {
    const char* what;
    std::vector<std::size_t> takes;       // in order, one caller after the other
    std::vector<milliseconds> waits;      // the waits the clock was asked for
  } cases[] = {
      {"within the burst", {25, 0}, {}},
      {"one second's worth", {1000}, {milliseconds(975)}},
      {"a burst, then the rate", {25, 250, 250}, {milliseconds(250), milliseconds(250)}},
      {"small pieces add up", {100, 100, 100, 100},
       {milliseconds(75), milliseconds(100), milliseconds(100), milliseconds(100)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<FakeClock>();
    RateLimit limit(1000, clock);
    for (std::size_t bytes : c.takes) EXPECT_TRUE(limit.take(bytes, {}));
    std::vector<milliseconds> waits;
    for (auto w : clock->waits()) waits.push_back(std::chrono::round<milliseconds>(w));
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(RateLimit, UnusedTimeBeyondTheBurstIsNotSavedUp) {
  auto clock = std::make_shared<FakeClock>();
  RateLimit limit(1000, clock);
  EXPECT_TRUE(limit.take(1000, {}));  // waits 975 ms
  clock->advance(std::chrono::seconds(10));
  EXPECT_TRUE(limit.take(25, {}));    // the burst
  EXPECT_TRUE(limit.take(500, {}));   // and then the rate again
  ASSERT_EQ(clock->waits().size(), 2u);
  EXPECT_EQ(std::chrono::round<milliseconds>(clock->waits()[1]), milliseconds(500));
}

TEST(RateLimit, ACutWaitGivesFalse) {
  auto clock = std::make_shared<FakeClock>();
  std::stop_source stop;
  clock->cut_waits(stop);
  RateLimit limit(1000, clock);
  EXPECT_FALSE(limit.take(5000, stop.get_token()));
  EXPECT_FALSE(limit.take(1, stop.get_token()));  // nothing to wait for, but already cut
}

// On the machine's clock: an abort ends a long wait at once, and callers on many threads share
// the one allowance (run under ThreadSanitizer too).
TEST(RateLimit, AStopEndsAWaitOnTheRealClock) {
  RateLimit limit(1, system_clock());
  std::stop_source stop;
  std::atomic<bool> taken{true};
  std::thread saver([&] { taken = limit.take(1 << 20, stop.get_token()); });  // about 12 days
  stop.request_stop();
  saver.join();
  EXPECT_FALSE(taken);
}

TEST(RateLimit, ManyThreadsShareOneAllowance) {
  RateLimit limit(std::uint64_t{1} << 40, system_clock());
  std::atomic<int> granted{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (limit.take(16384, {})) ++granted;
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(granted, 800);
}

}  // namespace
}  // namespace gagfetch
