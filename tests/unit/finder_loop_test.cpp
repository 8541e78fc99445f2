// The paging loop of the finders, driven with a fake page fetch and a test standing in for the
// find-cycle dialogue. The pause after each page is a wait on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "finder_loop.h"
#include "fake_network.h"
#include "test_support.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace gagfetch {
namespace {

using namespace test_support;
using Items = std::vector<Item>;

const FinderMessages MESSAGES{"stop message", "next-page message", "done message\n"};

// A page fetch over numbered pages: page k puts `per_page[k-1]` addresses, logs "fetch k" and
// gives k+1 until the last page.
class FakeFinder {
 public:
  explicit FakeFinder(std::vector<int> per_page, bool continuation_after_last = false)
      : per_page_(std::move(per_page)), continuation_after_last_(continuation_after_last) {}

  ~FakeFinder() {
    if (run_.valid()) {
      // Whatever a failed test left behind: let the loop end before its objects go.
      request_stop.set();
      continue_find.set();
      run_.wait();
    }
  }

  void start() {
    job_.media_urls = media_;
    job_.reporter = std::make_shared<Reporter>(logq_, outcome_);
    job_.clock = clock_;
    job_.pacer = pacer_;
    job_.list_host = "l";
    job_.continue_find = continue_find_;
    job_.request_stop = request_stop_;
    job_.find_cycle_done = find_cycle_done_;
    run_ = std::async(std::launch::async, [this] {
      page_through<int>(job_, MESSAGES, 1, [this](const int& page) -> PageOutcome<int> {
                          {
                            std::lock_guard lock(mutex_);
                            fetched_.push_back(page);
                          }
                          pacer_->ended("l");  // as the list request of a real fetch
                          logq.put("fetch " + std::to_string(page));
                          for (int i = 0; i < per_page_.at(page - 1); ++i) {
                            media.put("https://m/" + std::to_string(page) + "_" + std::to_string(i) + ".jpg");
                          }
                          if (page == fail_at_) return {std::nullopt, "HTTPError: 500 Boom (https://l/2)"};
                          if (page < static_cast<int>(per_page_.size()) || continuation_after_last_) {
                            return {page + 1, std::nullopt};
                          }
                          return {};
                        });
    });
  }

  // The dialogue's part after a page: wait for the finder's signal, clear it, let it go on.
  ::testing::AssertionResult next_cycle() {
    if (!eventually([&] { return find_cycle_done.is_set(); })) {
      return ::testing::AssertionFailure() << "find_cycle_done was never set";
    }
    find_cycle_done.clear();
    continue_find.set();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult finished() {
    if (run_.wait_for(LONG_WAIT) != std::future_status::ready) {
      return ::testing::AssertionFailure() << "the loop did not end";
    }
    run_.get();
    return ::testing::AssertionSuccess();
  }

  std::vector<int> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }

  Items log() { return logq.size() == 0 ? Items{} : logq.get_all(); }

  InventoryPtr media_ = std::make_shared<Inventory>();
  LogPtr logq_ = std::make_shared<LockedList>();
  OutcomePtr outcome_ = std::make_shared<RunOutcome>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ListPacerPtr pacer_ = std::make_shared<ListPacer>(clock_);
  SignalPtr continue_find_ = std::make_shared<Signal>(), request_stop_ = std::make_shared<Signal>(),
            find_cycle_done_ = std::make_shared<Signal>();
  Inventory& media = *media_;
  LockedList& logq = *logq_;
  Signal &continue_find = *continue_find_, &request_stop = *request_stop_, &find_cycle_done = *find_cycle_done_;
  int fail_at_ = 0;  // the page that fails (0: none)

 private:
  FinderJob job_;
  std::vector<int> per_page_;
  bool continuation_after_last_;
  std::mutex mutex_;
  std::vector<int> fetched_;
  std::future<void> run_;
};

TEST(FinderLoopTest, ThreePagesLogTheCountsAndEndTheStream) {
  FakeFinder finder({2, 2, 2});
  finder.start();
  ASSERT_TRUE(finder.next_cycle());
  ASSERT_TRUE(finder.next_cycle());
  ASSERT_TRUE(finder.finished());

  EXPECT_EQ(finder.fetched(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(finder.log(), (Items{"fetch 1", "Media urls found so far: 2", "next-page message", "fetch 2",
                                 "Media urls found so far: 4", "next-page message", "fetch 3",
                                 "Media urls found in total: 6", "done message\n"}));
  EXPECT_TRUE(finder.find_cycle_done.is_set());  // set again at the end
  EXPECT_FALSE(finder.continue_find.is_set());   // cleared by the finder on waking
  EXPECT_TRUE(finder.media.ended());
  EXPECT_EQ(finder.media.so_far(), 6u);
  EXPECT_EQ(finder.media.open_tasks(), 6u);  // the marker's own task is settled
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(is_end_marker(finder.media.get()));
  EXPECT_TRUE(is_end_marker(finder.media.get()));  // behind the last address
  // A pause after each page that has a successor, none after the last; never a real sleep.
  EXPECT_EQ(finder.clock_->waits(), (std::vector<Clock::Duration>(2, LIST_REQUEST_GAP)));
}

TEST(FinderLoopTest, AFailingPageIsReportedAndEndsTheListing) {
  FakeFinder finder({2, 2, 2});
  finder.fail_at_ = 2;
  finder.start();
  ASSERT_TRUE(finder.next_cycle());
  ASSERT_TRUE(finder.finished());

  EXPECT_EQ(finder.fetched(), (std::vector<int>{1, 2}));
  EXPECT_EQ(finder.log(), (Items{"fetch 1", "Media urls found so far: 2", "next-page message", "fetch 2",
                                 "HTTPError: 500 Boom (https://l/2)\n"}));
  EXPECT_EQ(finder.outcome_->counts().listing_failure, std::optional<std::string>("HTTPError: 500 Boom (https://l/2)"));
  EXPECT_TRUE(finder.find_cycle_done.is_set());
  EXPECT_TRUE(finder.media.ended());
  EXPECT_EQ(finder.media.open_tasks(), 4u);  // the marker's own task is settled
}

TEST(FinderLoopTest, FirstPageWithNothingButAContinuationEndsAtOnce) {
  FakeFinder finder({0}, /*continuation_after_last=*/true);
  finder.start();
  ASSERT_TRUE(finder.finished());

  EXPECT_EQ(finder.fetched(), (std::vector<int>{1}));
  EXPECT_EQ(finder.log(), (Items{"fetch 1", "Media urls found so far: 0", "done message\n"}));
  EXPECT_TRUE(finder.find_cycle_done.is_set());
  EXPECT_TRUE(finder.media.ended());
  EXPECT_EQ(finder.media.open_tasks(), 0u);
  EXPECT_EQ(finder.media.so_far(), 0u);
}

TEST(FinderLoopTest, StopWhileWaitingEndsTheStreamWithoutAnotherFetch) {
  FakeFinder finder({1, 1});
  finder.start();
  ASSERT_TRUE(eventually([&] { return finder.find_cycle_done.is_set(); }));
  finder.find_cycle_done.clear();

  // Handle the one address, then watch for the marker: the stop message must precede it.
  ASSERT_EQ(finder.media.get(), Item("https://m/1_0.jpg"));
  finder.media.task_done();
  auto log_when_marker_came = std::async(std::launch::async, [&] {
    const Item item = finder.media.get();
    return std::pair(is_end_marker(item), finder.logq.text());
  });

  finder.request_stop.set();
  finder.continue_find.set();
  const ::testing::AssertionResult ended = finder.finished();
  if (log_when_marker_came.wait_for(LONG_WAIT) != std::future_status::ready) {
    finder.media.put(END_MARKER);  // frees the watcher so that the test can end
    FAIL() << "no END_MARKER reached the inventory";
  }
  ASSERT_TRUE(ended);
  const auto [got_marker, log_then] = log_when_marker_came.get();
  EXPECT_TRUE(got_marker);
  EXPECT_NE(log_then.find("'stop message'"), std::string::npos) << log_then;

  EXPECT_EQ(finder.fetched(), (std::vector<int>{1}));
  EXPECT_EQ(finder.log(), (Items{"fetch 1", "Media urls found so far: 1", "stop message", "done message\n"}));
  EXPECT_TRUE(finder.find_cycle_done.is_set());
  EXPECT_EQ(finder.media.open_tasks(), 0u);
}

}  // namespace
}  // namespace gagfetch
