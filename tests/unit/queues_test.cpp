// The media inventory, the log queue and its printer loop.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "test_support.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace gagfetch {
namespace {

using namespace test_support;
using Items = std::vector<Item>;

// ---------------------------------------------------------------------------------------------
// Inventory: counters

TEST(InventoryTest, NewInventoryIsEmpty) {
  // A fresh Inventory starts with every counter at zero, no historic addresses, no open task and
  // no end marker put.
  Inventory inv;
  EXPECT_EQ(inv.so_far(), 0u);
  EXPECT_EQ(inv.cur_count(), 0u);
  EXPECT_TRUE(inv.historic().empty());
  EXPECT_TRUE(inv.historic_empty());
  EXPECT_EQ(inv.open_tasks(), 0u);
  EXPECT_FALSE(inv.ended());
  inv.join();  // nothing open: returns at once
}

// Each put of an address raises so_far and cur_count, appends to historic and opens a task,
// repeats included. The end marker only sets ended and opens a task of its own.
TEST(InventoryTest, CountersFollowPutsAndGetsButNeverTheEndMarker) {
  Inventory inv;
  inv.put("a");
  inv.put("b");
  inv.put("a");  // repeats count
  EXPECT_FALSE(inv.ended());
  inv.put(END_MARKER);
  // The marker's task is settled here, so four tasks were opened and one was closed, which leaves
  // open_tasks at 3.
  inv.task_done();

  const std::vector<std::string> order{"a", "b", "a"};
  EXPECT_EQ(inv.so_far(), 3u);
  EXPECT_EQ(inv.cur_count(), 3u);
  EXPECT_EQ(inv.historic(), order);
  EXPECT_EQ(inv.open_tasks(), 3u);
  EXPECT_TRUE(inv.ended());

  // Items come out in the order they were put, so the three gets return a, b, a. Taking lowers
  // cur_count but leaves so_far and historic as they were.
  for (const auto& expected : order) EXPECT_EQ(inv.get(), Item(expected));
  EXPECT_EQ(inv.cur_count(), 0u);
  EXPECT_EQ(inv.so_far(), 3u);
  EXPECT_EQ(inv.historic(), order);

  // Once the addresses are gone, the queued marker is handed out last.
  EXPECT_TRUE(is_end_marker(inv.get()));
  EXPECT_EQ(inv.cur_count(), 0u);
  EXPECT_EQ(inv.so_far(), 3u);
  EXPECT_EQ(inv.open_tasks(), 3u);  // taking does not close tasks
}

// The marker alone leaves every counter at zero but still opens one task, so open_tasks is 1 with
// no task_done.
TEST(InventoryTest, EndMarkerAloneLeavesCountersAtZero) {
  Inventory inv;
  inv.put(END_MARKER);
  EXPECT_EQ(inv.so_far(), 0u);
  EXPECT_EQ(inv.cur_count(), 0u);
  EXPECT_TRUE(inv.historic_empty());
  EXPECT_EQ(inv.open_tasks(), 1u);
  EXPECT_TRUE(inv.ended());
}

// An empty string is an address like any other: it is counted in so_far, it does not set ended,
// and get returns it as an Item that is_end_marker rejects.
TEST(InventoryTest, EmptyAddressIsCountedAndDistinctFromEndMarker) {
  Inventory inv;
  inv.put(std::string());
  EXPECT_EQ(inv.so_far(), 1u);
  EXPECT_FALSE(inv.ended());
  const Item taken = inv.get();
  EXPECT_FALSE(is_end_marker(taken));
  EXPECT_EQ(taken, Item(""));
}

// ---------------------------------------------------------------------------------------------
// Inventory: task accounting

TEST(InventoryTest, TaskDoneWithNoOpenTaskThrowsAndCountStaysZero) {
  // task_done with no open task throws ValueError and leaves the count at 0 rather than taking it
  // below.
  Inventory inv;
  EXPECT_THROW(inv.task_done(), ValueError);
  EXPECT_EQ(inv.open_tasks(), 0u);

  inv.put("a");
  inv.task_done();
  // One put and one task_done bring the count back to 0, so a second task_done fails in the same
  // way.
  EXPECT_THROW(inv.task_done(), ValueError);
  EXPECT_EQ(inv.open_tasks(), 0u);
  inv.put("b");
  EXPECT_EQ(inv.open_tasks(), 1u);  // the failed call left no debt behind
}

// join waits until every opened task is done, not until the queue is empty. The marker's task is
// settled here, so only the task of "a" keeps join waiting.
TEST(InventoryTest, JoinReturnsOnceTheOpenAddressIsDoneWhileEndMarkerStaysQueued) {
  Inventory inv;
  inv.put("a");
  inv.put(END_MARKER);
  inv.task_done();  // the finder settles the marker's own task

  // This stop source only frees a join that never returns, so a failing run ends instead of
  // hanging.
  std::stop_source unblock;
  // join runs on its own thread; it must still be waiting after SHORT_WAIT because "a" has not
  // been done.
  auto joining = std::async(std::launch::async, [&] { inv.join(unblock.get_token()); });
  EXPECT_EQ(joining.wait_for(SHORT_WAIT), std::future_status::timeout);

  EXPECT_EQ(inv.get(), Item("a"));
  EXPECT_EQ(joining.wait_for(SHORT_WAIT), std::future_status::timeout);  // taken is not done
  inv.task_done();
  const bool returned = joining.wait_for(LONG_WAIT) == std::future_status::ready;
  // If join did not return, the stop is requested before the assert aborts the test. Otherwise the
  // std::async future's destructor would block forever on the waiting thread.
  if (!returned) unblock.request_stop();
  ASSERT_TRUE(returned);
  joining.get();

  EXPECT_EQ(inv.open_tasks(), 0u);
  EXPECT_TRUE(is_end_marker(inv.get()));  // still queued
}

// A stop that was requested earlier makes join throw Interrupted at once instead of waiting for
// the open task of "a".
TEST(InventoryTest, JoinThrowsInterruptedWhenStopRequested) {
  Inventory inv;
  inv.put("a");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(inv.join(stop.get_token()), Interrupted);
}

// get blocks while nothing is queued; a stop requested during that wait makes it throw
// Interrupted.
TEST(InventoryTest, GetThrowsInterruptedWhenStopRequestedWhileNothingIsQueued) {
  Inventory inv;
  std::stop_source stop;
  auto taking = std::async(std::launch::async, [&] { return inv.get(stop.get_token()); });
  EXPECT_EQ(taking.wait_for(SHORT_WAIT), std::future_status::timeout);
  stop.request_stop();
  const bool returned = taking.wait_for(LONG_WAIT) == std::future_status::ready;
  if (!returned) inv.put(END_MARKER);  // let a faulty get end before the inventory goes
  ASSERT_TRUE(returned);
  EXPECT_THROW(taking.get(), Interrupted);

  // A queued item is still handed out after the stop.
  inv.put("a");
  // The stop is still requested, yet get hands out the queued item first and throws only once the
  // queue is empty again.
  EXPECT_EQ(inv.get(stop.get_token()), Item("a"));
  EXPECT_THROW(inv.get(stop.get_token()), Interrupted);
}

// Several takers share one end marker. Each taker that gets the marker puts it back for the next
// one, so all four takers end and exactly one marker remains.
TEST(InventoryTest, EndMarkerHandOverBySeveralTakersLeavesOneMarkerAndNoOpenTask) {
  constexpr int kTakers = 4;
  constexpr int kAddresses = 20;
  Inventory inv;
  std::vector<std::future<int>> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.push_back(std::async(std::launch::async, [&inv] {
      int handled = 0;
      for (;;) {
        Item item = inv.get();
        if (is_end_marker(item)) {
          // Putting the marker back opens a new task, and task_done closes the task of the marker
          // just taken. Each hand-over therefore leaves the task count unchanged.
          inv.put(END_MARKER);
          inv.task_done();
          return handled;
        }
        ++handled;
        inv.task_done();
      }
    }));
  }
  for (int i = 0; i < kAddresses; ++i) inv.put("u" + std::to_string(i));
  inv.put(END_MARKER);
  // The main thread settles the first marker's task itself, as the finder does in the join test
  // above.
  inv.task_done();

  int handled = 0;
  for (auto& taker : takers) {
    ASSERT_EQ(taker.wait_for(LONG_WAIT), std::future_status::ready);
    handled += taker.get();
  }
  // The 20 addresses, however they are split among the four takers, add up to 20. so_far stays at
  // 20 because marker puts are never counted.
  EXPECT_EQ(handled, kAddresses);
  EXPECT_EQ(inv.open_tasks(), 0u);
  EXPECT_EQ(inv.cur_count(), 0u);
  EXPECT_EQ(inv.so_far(), static_cast<std::size_t>(kAddresses));

  // Exactly one marker left: behind it comes the probe.
  inv.put("probe");
  EXPECT_TRUE(is_end_marker(inv.get()));
  EXPECT_EQ(inv.get(), Item("probe"));
}

// ---------------------------------------------------------------------------------------------
// Inventory: takers

TEST(InventoryTest, GetWaitsForAPut) {
  // get blocks on an empty inventory and returns the first item that is put, taking it out of the
  // queue.
  Inventory inv;
  auto taking = std::async(std::launch::async, [&] { return inv.get(); });
  EXPECT_EQ(taking.wait_for(SHORT_WAIT), std::future_status::timeout);
  inv.put("x");
  ASSERT_EQ(taking.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_EQ(taking.get(), Item("x"));
  EXPECT_EQ(inv.cur_count(), 0u);
}

TEST(InventoryTest, OnePutWakesExactlyOneOfTwoWaitingTakers) {
  Inventory inv;
  auto first = std::async(std::launch::async, [&] { return inv.get(); });
  auto second = std::async(std::launch::async, [&] { return inv.get(); });
  auto ready = [](std::future<Item>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Neither taker may return before anything has been put.
  EXPECT_TRUE(stays_false([&] { return ready(first) || ready(second); }));

  inv.put("x");
  ASSERT_TRUE(eventually([&] { return ready(first) || ready(second); }));
  // One put releases one taker only; the other must stay blocked until a second item arrives.
  EXPECT_TRUE(stays_false([&] { return ready(first) && ready(second); }));

  inv.put("y");  // releases the other one
  ASSERT_EQ(first.wait_for(LONG_WAIT), std::future_status::ready);
  ASSERT_EQ(second.wait_for(LONG_WAIT), std::future_status::ready);
  const Item a = first.get();
  const Item b = second.get();
  // Which taker gets "x" depends on the order they wake in, so either pairing passes.
  EXPECT_TRUE((a == Item("x") && b == Item("y")) || (a == Item("y") && b == Item("x")));
}

// ---------------------------------------------------------------------------------------------
// LockedList

TEST(LockedListTest, GetAllTakesEverythingInOrder) {
  // put_many appends its items after those already queued. get_all takes everything in put order,
  // end markers included, and leaves the list empty.
  LockedList q;
  q.put("a");
  q.put(END_MARKER);
  q.put_many({"b", "c"});
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.get_all(), (Items{"a", END_MARKER, "b", "c"}));
  EXPECT_EQ(q.size(), 0u);
}

// text lists the items in single quotes and the marker as <END_MARKER>, separated by ", " inside
// brackets; an empty list shows as "[]".
TEST(LockedListTest, TextShowsItemsQuotedAndEndMarker) {
  LockedList q;
  EXPECT_EQ(q.text(), "[]");
  q.put("a");
  q.put(END_MARKER);
  q.put("b c");
  EXPECT_EQ(q.text(), "['a', <END_MARKER>, 'b c']");
}

// put_many of nothing adds no item. A get_all woken by it finds the list still empty and must keep
// waiting, because it never returns an empty list.
TEST(LockedListTest, GetAllNeverReturnsAnEmptyList) {
  LockedList q;
  q.put_many({});
  EXPECT_EQ(q.size(), 0u);
  auto taking = std::async(std::launch::async, [&] { return q.get_all(); });
  EXPECT_EQ(taking.wait_for(SHORT_WAIT), std::future_status::timeout);
  q.put_many({});  // wakes the taker, which must go on waiting
  EXPECT_EQ(taking.wait_for(SHORT_WAIT), std::future_status::timeout);

  q.put("x");
  ASSERT_EQ(taking.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_EQ(taking.get(), (Items{"x"}));
}

// Two threads put groups of three with put_many while two others put single items. Every group
// must appear unbroken, with no single item between its members.
TEST(LockedListTest, PutManyKeepsItsItemsTogetherUnderConcurrentPuts) {
  constexpr int kRounds = 300;
  LockedList q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&q, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The key ends in "piece ", so appending a digit names each member of the group.
        const std::string key = "group " + std::to_string(t) + "." + std::to_string(r) + " piece ";
        q.put_many({key + "0", key + "1", key + "2"});
      }
    });
    threads.emplace_back([&q, t] {
      for (int r = 0; r < 3 * kRounds; ++r) q.put("single " + std::to_string(t) + "." + std::to_string(r));
    });
  }
  for (auto& t : threads) t.join();

  const Items all = q.get_all();
  // There are two pairs of threads, and each pair puts 3*300 group items and 3*300 singles, so
  // 2*3*300*2 = 3600 items in all.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(2 * 3 * kRounds * 2));
  int groups = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& item = *all[i];
    // Only the first member of a group starts a check; singles and later members are skipped.
    if (!item.starts_with("group ") || !item.ends_with(" piece 0")) continue;
    ++groups;
    // Dropping the final '0' gives back the key, and "1" and "2" appended to it must name the next
    // two items.
    const std::string key = item.substr(0, item.size() - 1);
    ASSERT_LT(i + 2, all.size());
    EXPECT_EQ(all[i + 1], Item(key + "1"));
    EXPECT_EQ(all[i + 2], Item(key + "2"));
  }
  // 300 rounds on each of the 2 group threads make 600 groups.
  EXPECT_EQ(groups, 2 * kRounds);
}

// ---------------------------------------------------------------------------------------------
// Printer loop

// Everything print_from_pq writes, read back from a memory stream.
std::string printed(LockedList& q) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  if (out == nullptr) throw std::runtime_error("open_memstream failed");
  print_from_pq(q, out);
  // The buffer and length of an open_memstream stream are updated when it is flushed or closed, so
  // the text is copied only after fclose and then freed with free.
  std::fclose(out);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

// One case holds a label shown as the test name, a batch put in a single call, and the exact text
// expected.
struct PrintCase {
  const char* label;
  Items batch;
  std::string output;
};
// Shown by the test runner in place of the raw bytes of a case.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.label; }

class PrinterBatchTest : public ::testing::TestWithParam<PrintCase> {};

// print_from_pq writes each item followed by one line break, stops at the first end marker, and
// leaves nothing behind in the list.
TEST_P(PrinterBatchTest, WritesEachItemWithOneLineBreakUpToTheEndMarker) {
  LockedList q;
  q.put_many(GetParam().batch);
  EXPECT_EQ(printed(q), GetParam().output);
  EXPECT_EQ(q.size(), 0u);  // items after the marker are dropped
}

// An item after the marker is not printed, and an empty message gives a bare line break. A message
// that already ends in a line break still gets one more, so "done!\n" prints as "done!\n\n".
INSTANTIATE_TEST_SUITE_P(
    Batches, PrinterBatchTest,
    ::testing::Values(PrintCase{"TwoMessagesThenEnd", {"one", "two", END_MARKER}, "one\ntwo\n"},
                      PrintCase{"EndAlone", {END_MARKER}, ""},
                      PrintCase{"EndBetweenMessages", {"first", END_MARKER, "second"}, "first\n"},
                      PrintCase{"EmptyMessage", {"", END_MARKER}, "\n"},
                      PrintCase{"MessageEndingInLineBreak", {"done!\n", "next", END_MARKER}, "done!\n\nnext\n"},
                      PrintCase{"MessageWithInnerLineBreak", {"a\nb", END_MARKER}, "a\nb\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// print_from_pq keeps taking batches. After printing "early" it waits for more and returns only
// once a batch brings the marker.
TEST(PrinterLoopTest, KeepsPrintingBatchesUntilTheEndMarkerArrives) {
  LockedList q;
  auto printing = std::async(std::launch::async, [&] { return printed(q); });
  q.put("early");
  // An empty list shows the first batch has been taken, so "late" and the marker arrive in a
  // second batch.
  EXPECT_TRUE(eventually([&] { return q.size() == 0; }));  // first batch taken
  EXPECT_EQ(printing.wait_for(SHORT_WAIT), std::future_status::timeout);
  q.put_many({"late", END_MARKER});
  ASSERT_EQ(printing.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_EQ(printing.get(), "early\nlate\n");
}

// A stream opened only for reading refuses the write of "x", and print_from_pq reports that as
// FileError.
TEST(PrinterLoopTest, FailedWriteThrowsFileError) {
  ScratchDir dir;
  const auto file = dir.touch("read-only");
  std::FILE* out = std::fopen(file.c_str(), "r");
  ASSERT_NE(out, nullptr);
  LockedList q;
  q.put_many({"x", END_MARKER});
  EXPECT_THROW(print_from_pq(q, out), FileError);
  std::fclose(out);
}

}  // namespace
}  // namespace gagfetch
