/*
 * Inventory holds addresses in a deque under one mutex, waking a getter through item_added_ on
 * each put and counting open tasks so that join wakes through all_done_ once every put has its
 * task_done. LockedList collects log items that print_from_pq takes in whole batches. The printer
 * reports its progress with mark_written, and wait_written compares that count with the number of
 * items put, so a caller can hold back console output until the earlier log lines are out.
 */
#include "queues.h"

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "terminal.h"

namespace gagfetch {

// ---------------------------------------------------------------------------------------------
// Inventory

void Inventory::put(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (is_end_marker(item)) {
      ended_ = true;
    } else {
      // historic_ keeps every address ever put, in order, even after get has taken it; cur_count_
      // counts only those still waiting.
      historic_.push_back(*item);
      ++cur_count_;
    }
    queue_.push_back(std::move(item));
    // The end marker opens a task too, so join returns only after task_done has also been called
    // for it.
    ++open_tasks_;
  }
  // Notified after the lock is released, so the woken getter does not block on it at once.
  item_added_.notify_one();
}

Item Inventory::get(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait returns false only when stop is requested while the queue is still empty.
  if (!item_added_.wait(lock, stop, [&] { return !queue_.empty(); })) throw Interrupted();
  Item item = std::move(queue_.front());
  queue_.pop_front();
  // Decremented only for texts, matching put, which never counts the marker.
  if (!is_end_marker(item)) --cur_count_;
  return item;
}

void Inventory::task_done() {
  bool none_open;
  {
    std::lock_guard lock(mutex_);
    if (open_tasks_ == 0) throw ValueError("task_done() called more times than items were put");
    none_open = --open_tasks_ == 0;
  }
  // Joiners are woken only when the count reaches zero, not on every task_done.
  if (none_open) all_done_.notify_all();
}

void Inventory::join(std::stop_token interrupt) const {
  std::unique_lock lock(mutex_);
  if (!all_done_.wait(lock, interrupt, [&] { return open_tasks_ == 0; })) throw Interrupted();
}

std::vector<std::string> Inventory::historic() const {
  std::lock_guard lock(mutex_);
  return historic_;
}

std::vector<std::string> Inventory::historic_since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  // Example: with three addresses, from 1 gives the last two; from 3 or more gives none.
  if (from >= historic_.size()) return {};
  return std::vector<std::string>(historic_.begin() + static_cast<std::ptrdiff_t>(from), historic_.end());
}

bool Inventory::historic_empty() const {
  std::lock_guard lock(mutex_);
  return historic_.empty();
}

std::size_t Inventory::so_far() const {
  std::lock_guard lock(mutex_);
  return historic_.size();
}

std::size_t Inventory::cur_count() const {
  std::lock_guard lock(mutex_);
  return cur_count_;
}

bool Inventory::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t Inventory::open_tasks() const {
  std::lock_guard lock(mutex_);
  return open_tasks_;
}

// ---------------------------------------------------------------------------------------------
// LockedList and the printer loop

void LockedList::put(Item item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ++put_count_;
  }
  not_empty_.notify_one();
}

void LockedList::put_many(std::vector<Item> items) {
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items) items_.push_back(std::move(item));
    // items.size() is still the count here: moving the strings out leaves the vector's length
    // unchanged.
    put_count_ += items.size();
  }
  // One notify suffices: only the printer waits on not_empty_.
  not_empty_.notify_one();
}

std::vector<Item> LockedList::get_all() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  // A printer taking items again is running, so waiters must once more wait for its writes.
  printer_ended_ = false;
  std::vector<Item> taken;
  taken.swap(items_);
  return taken;
}

void LockedList::mark_written(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    written_count_ += count;
  }
  written_.notify_all();
}

void LockedList::printer_ended() {
  {
    std::lock_guard lock(mutex_);
    printer_ended_ = true;
  }
  written_.notify_all();
}

void LockedList::wait_written(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The target is fixed at the call, so items put afterwards never extend this wait. Example:
  // put_count_ 5 and written_count_ 3 wait for two more marks.
  const std::size_t target = put_count_;
  if (!written_.wait(lock, stop, [&] { return written_count_ >= target || printer_ended_; })) throw Interrupted();
}

std::string LockedList::text() const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += is_end_marker(items_[i]) ? "<END_MARKER>" : "'" + *items_[i] + "'";
  }
  return out + "]";
}

std::size_t LockedList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void print_from_pq(LockedList& pq, std::FILE* out) {
  // However the printer ends, nobody waits any longer for it to write.
  struct Ended {
    LockedList& pq;
    ~Ended() { pq.printer_ended(); }
  } ended{pq};
  for (;;) {
    // Written outside the queue's lock: producers never wait for the console.
    const std::vector<Item> batch = pq.get_all();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (is_end_marker(batch[i])) {
        // Example: a batch of 4 with the marker at index 1 marks 3, the marker and the two after
        // it, so written_count_ can reach put_count_.
        pq.mark_written(batch.size() - i);  // the marker and what follows it are dropped
        return;
      }
      if (!terminal::write_line(out, *batch[i])) {
        throw FileError(std::string("cannot write the log: ") + std::strerror(errno));
      }
      pq.mark_written(1);
    }
  }
}

}  // namespace gagfetch
