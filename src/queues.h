// The queues between the threads of a run: the inventory of media addresses between a finder
// and its savers, and the log queue with its printer loop. Knows nothing of the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace gagfetch {

// An item of the inventory or the log queue: a text, or END_MARKER, which ends a stream and
// is distinct from every text (including the empty one).
using Item = std::optional<std::string>;
inline const Item END_MARKER = std::nullopt;
inline bool is_end_marker(const Item& item) { return !item.has_value(); }

// ---------------------------------------------------------------------------------------------
// Inventory: the queue of media addresses between the finder of a request and its savers,
// with task accounting (every put opens a task, task_done closes one, join waits for none
// open) and three counters of what the request produced. END_MARKER opens and closes tasks
// like any item but never touches the counters.
//
// Thread-safe; every member may be called from any thread. Shared (via shared_ptr) by the
// request state, the finder and the savers; it lives as long as its last holder.
class Inventory {
 public:
  Inventory() = default;
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  // Never waits: the queue has no bound.
  void put(Item item);
  // Waits without time limit for an item and takes the one at the head. Throws `Interrupted`
  // when `stop` is requested while no item is there.
  Item get(std::stop_token stop = {});
  // Closes one open task; throws ValueError when none is open.
  void task_done();
  // Waits until no task is open. Throws `Interrupted` when `interrupt` is requested first.
  void join(std::stop_token interrupt = {}) const;

  std::vector<std::string> historic() const;
  // The addresses put after the first `from` ones, in order.
  std::vector<std::string> historic_since(std::size_t from) const;
  bool historic_empty() const;
  std::size_t so_far() const;
  std::size_t cur_count() const;
  std::size_t open_tasks() const;
  // Whether END_MARKER has ever been put: the finder has ended the stream.
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any item_added_;
  mutable std::condition_variable_any all_done_;
  // Guarded by mutex_.
  std::deque<Item> queue_;
  std::size_t open_tasks_ = 0;
  std::vector<std::string> historic_;  // so_far == historic_.size()
  std::size_t cur_count_ = 0;
  bool ended_ = false;
};

using InventoryPtr = std::shared_ptr<Inventory>;

// ---------------------------------------------------------------------------------------------
// LockedList: the process's log queue. Every thread puts messages; one printer takes them all
// at once. Thread-safe.
class LockedList {
 public:
  LockedList() = default;
  LockedList(const LockedList&) = delete;
  LockedList& operator=(const LockedList&) = delete;

  void put(Item item);
  // Appends all items as one step, so no other thread's item falls between them.
  void put_many(std::vector<Item> items);
  // Waits until at least one item is there, then takes them all. Never returns an empty list.
  std::vector<Item> get_all();

  // The printer's side: `count` more of the items it took are written (or dropped), or it has
  // ended and writes nothing more.
  void mark_written(std::size_t count);
  void printer_ended();
  // Waits until the printer has written every item put before this call, or has ended: what
  // is written straight to the console after it (a question) comes after those lines. Throws
  // `Interrupted` when `stop` is requested first.
  void wait_written(std::stop_token stop = {});

  // The waiting items as ['a', 'b'], END_MARKER shown as <END_MARKER>; for debugging.
  std::string text() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable_any written_;
  // Guarded by mutex_.
  std::vector<Item> items_;
  std::size_t put_count_ = 0;      // items ever put
  std::size_t written_count_ = 0;  // items the printer has written or dropped
  bool printer_ended_ = false;     // until the next get_all()
};

using LogPtr = std::shared_ptr<LockedList>;

// The addresses of the list requests a finder issued, in order. Appended by the finder's
// thread only; nobody else reads it while the finder runs.
using DataUrls = std::vector<std::string>;
using DataUrlsPtr = std::shared_ptr<DataUrls>;

// The printer loop: writes each item of `pq` followed by one line break to `out`, flushing
// every line, until it meets END_MARKER (never written; the items after it are dropped).
// Throws FileError ("cannot write the log: {reason}") when writing fails. Marks what it wrote,
// and its end, on `pq`.
void print_from_pq(LockedList& pq, std::FILE* out = stdout);

}  // namespace gagfetch
