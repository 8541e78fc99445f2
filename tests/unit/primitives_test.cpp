// Signal and the background worker handles.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "errors.h"
#include "signal_event.h"
#include "test_support.h"
#include "worker.h"

namespace gagfetch {
namespace {

using namespace test_support;

// ---------------------------------------------------------------------------------------------
// Signal

TEST(SignalTest, SetClearAndIsSet) {
  Signal s;
  EXPECT_FALSE(s.is_set());
  s.set();
  EXPECT_TRUE(s.is_set());
  s.set();
  EXPECT_TRUE(s.is_set());
  s.clear();
  EXPECT_FALSE(s.is_set());
  s.clear();
  EXPECT_FALSE(s.is_set());
}

TEST(SignalTest, WaitReturnsAtOnceWhenAlreadySet) {
  Signal s;
  s.set();
  s.wait();
  s.wait(std::stop_source().get_token());
  EXPECT_TRUE(s.is_set());
}

TEST(SignalTest, SetWakesEveryWaiterEvenWhenClearedRightAfter) {
  constexpr int kWaiters = 8;
  Signal s;
  std::latch arrived(kWaiters);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      arrived.count_down();
      s.wait();
      ++returned;
    });
  }
  arrived.wait();
  EXPECT_TRUE(stays_false([&] { return returned > 0; }));

  s.set();
  s.clear();
  EXPECT_TRUE(eventually([&] { return returned == kWaiters; })) << returned << " of " << kWaiters << " woke";
  EXPECT_FALSE(s.is_set());

  s.set();  // releases any waiter a faulty signal left behind, so the joins end
  for (auto& t : waiters) t.join();
}

TEST(SignalTest, WaitWithStopTokenThrowsInterruptedWhenStopRequested) {
  Signal s;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { s.wait(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(SHORT_WAIT), std::future_status::timeout);

  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_THROW(waiting.get(), Interrupted);
  EXPECT_FALSE(s.is_set());
}

TEST(SignalTest, WaitWithAlreadyRequestedStopThrows) {
  Signal s;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(s.wait(stop.get_token()), Interrupted);
}

// ---------------------------------------------------------------------------------------------
// Workers

class WorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release->set();
    join_all_workers();
  }

  static std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + LONG_WAIT; }

  // Set to let blocked workers end.
  SignalPtr release = std::make_shared<Signal>();
};

TEST_F(WorkerTest, DoneIsFalseWhileRunningAndTrueAfter) {
  auto handle = start_worker([release = release] { release->wait(); });
  EXPECT_TRUE(stays_false([&] { return handle->done(); }));
  EXPECT_EQ(handle->exception(), nullptr);

  release->set();
  ASSERT_TRUE(handle->wait_until(deadline()));
  EXPECT_TRUE(handle->done());
  EXPECT_EQ(handle->exception(), nullptr);
}

TEST_F(WorkerTest, ExceptionHoldsTheFailureThatEndedTheWorker) {
  auto handle = start_worker([] { throw ValueError("boom"); });
  ASSERT_TRUE(handle->wait_until(deadline()));
  EXPECT_TRUE(handle->done());
  ASSERT_NE(handle->exception(), nullptr);
  EXPECT_EQ(report_line(handle->exception()), "ValueError: boom\n");
}

TEST_F(WorkerTest, CallbacksRunOnceOnTheWorkerThreadInOrderAdded) {
  struct Calls {
    std::mutex mutex;
    std::thread::id worker;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<bool> saw_failure;  // done() and exception() as each callback saw them
  };
  auto calls = std::make_shared<Calls>();

  auto handle = start_worker([calls, release = release] {
    {
      std::lock_guard lock(calls->mutex);
      calls->worker = std::this_thread::get_id();
    }
    release->wait();
    throw FileError("late");
  });
  for (int i = 0; i < 3; ++i) {
    handle->add_done_callback([calls, i](WorkerHandle& h) {
      std::lock_guard lock(calls->mutex);
      calls->order.push_back(i);
      calls->threads.push_back(std::this_thread::get_id());
      calls->saw_failure.push_back(h.done() && h.exception() != nullptr);
    });
  }
  release->set();
  ASSERT_TRUE(handle->wait_until(deadline()));

  {
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(calls->saw_failure, (std::vector<bool>{true, true, true}));
    for (const auto& id : calls->threads) {
      EXPECT_EQ(id, calls->worker);
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }

  // Added after the end: runs at once, here, and the earlier ones do not run again.
  std::thread::id late_thread;
  int late_runs = 0;
  handle->add_done_callback([&](WorkerHandle&) {
    ++late_runs;
    late_thread = std::this_thread::get_id();
  });
  EXPECT_EQ(late_runs, 1);
  EXPECT_EQ(late_thread, std::this_thread::get_id());
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->order.size(), 3u);
}

TEST_F(WorkerTest, WaitAllWithLimitReportsWhetherAllFinished) {
  auto quick = start_worker([] {});
  auto blocked = start_worker([release = release] { release->wait(); });

  EXPECT_FALSE(wait_all({quick, blocked}, std::chrono::milliseconds(50)));
  EXPECT_FALSE(blocked->done());

  release->set();
  EXPECT_TRUE(wait_all({quick, blocked}, LONG_WAIT));
  EXPECT_TRUE(quick->done());
  EXPECT_TRUE(blocked->done());
  EXPECT_TRUE(wait_all({quick, blocked}));
}

TEST_F(WorkerTest, WaitAllThrowsInterruptedWhenStopRequested) {
  auto blocked = start_worker([release = release] { release->wait(); });
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(wait_all({blocked}, std::nullopt, stop.get_token()), Interrupted);
  EXPECT_THROW(blocked->wait_until(deadline(), stop.get_token()), Interrupted);
}

TEST_F(WorkerTest, AttachedRequestStopIsReturned) {
  auto handle = start_worker([] {});
  EXPECT_EQ(handle->request_stop(), nullptr);
  auto stop = std::make_shared<Signal>();
  handle->attach_request_stop(stop);
  EXPECT_EQ(handle->request_stop(), stop);
}

}  // namespace
}  // namespace gagfetch
