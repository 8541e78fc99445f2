// Shared pieces of the program: the media inventory between finder and savers, the log queue
// and its printer loop, the request kinds and their list addresses, text helpers, and the
// save worker with its folder helpers.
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
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http_client.h"
#include "outcome.h"
#include "retry.h"
#include "text.h"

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

// ---------------------------------------------------------------------------------------------
// Request kinds and sub-kinds. Configured by member name; written into text as their value.
enum class GAG_TYPE { POST_COMMENTS, USER_POSTS, USER_LIKES, USER_COMMENTS, USER_SAVED, TAG, INTEREST, DEFAULT };
enum class GAG_SUBTYPE { HOT, FRESH, HOME, TOP, TRENDING };

inline constexpr GAG_TYPE ALL_GAG_TYPES[] = {
    GAG_TYPE::POST_COMMENTS, GAG_TYPE::USER_POSTS, GAG_TYPE::USER_LIKES, GAG_TYPE::USER_COMMENTS,
    GAG_TYPE::USER_SAVED,    GAG_TYPE::TAG,        GAG_TYPE::INTEREST,   GAG_TYPE::DEFAULT};
inline constexpr GAG_SUBTYPE ALL_GAG_SUBTYPES[] = {GAG_SUBTYPE::HOT, GAG_SUBTYPE::FRESH, GAG_SUBTYPE::HOME,
                                                   GAG_SUBTYPE::TOP, GAG_SUBTYPE::TRENDING};

std::string_view name(GAG_TYPE t);        // "USER_POSTS"
std::string_view value(GAG_TYPE t);       // "uposts"
std::string_view folder_prefix(GAG_TYPE t);   // "up"
std::string_view user_list_type(GAG_TYPE t);  // "posts"; empty for non-user kinds
std::string lower_name(GAG_TYPE t);       // "user_posts"
std::string_view name(GAG_SUBTYPE s);     // "HOT"
std::string_view value(GAG_SUBTYPE s);    // "hot"

// Exact, case-sensitive lookup by member name.
std::optional<GAG_TYPE> gag_type_from_name(std::string_view member);
std::optional<GAG_SUBTYPE> gag_subtype_from_name(std::string_view member);

// The list address ("https://{site_host}/v1/...") and method ("GET"/"POST") of a posts
// request; nothing for POST_COMMENTS, whose pages come from the comment API. The token is
// percent-encoded as one path segment, so it can never change the address's shape.
std::optional<std::pair<std::string, std::string>> get_url_and_method(GAG_TYPE gag_type, const std::string& token,
                                                                      GAG_SUBTYPE gag_subtype,
                                                                      const std::string& site_host);

}  // namespace gagfetch

// ---------------------------------------------------------------------------------------------
// Saving.

namespace gagfetch {

class Signal;

// What a saver launch was configured with beyond the saver's own arguments: built once on the main
// thread, then only read by the savers, which never look at the settings record.
struct SaverConfig {
  HttpOptions http;   // trust and time limits of the downloads
  RetryPolicy retry;  // how a download that failed transiently is tried again
  OutcomePtr outcome;  // counts every address as it is settled
};
using SaverConfigPtr = std::shared_ptr<const SaverConfig>;

using NameSet = std::unordered_set<std::string>;
using NameSetPtr = std::shared_ptr<const NameSet>;

// Process-wide: cleared by each saver launch, set by the first of its savers that meets
// END_MARKER, so that exactly one of them says it is done.
Signal& save_complete();

// The display name of a folder: its normalised path's last two components joined by "/"
// ("/data/media/up_jo/" gives "media/up_jo", "/up_jo" gives "/up_jo", "./up_jo" gives "up_jo").
std::string target_folder_name(const std::string& target_folder);

// The file name of a media address: the last "/"-part's next-to-last "."-piece cut at its first
// "_", then "." and the last piece ("…/k7Q2_big.jpg" gives "k7Q2.jpg"). Throws FilenameError
// when the part has no "." or the name would not stay inside the media folder.
std::string filename_from_url(const std::string& m_url);

// Names of the entries other than folders anywhere under `removed_folder` (links to folders
// count as folders); empty when nothing, or a file, is there.
NameSet get_removed_filenames(const std::string& removed_folder);

// Names of the entries other than folders directly inside `folder`.
NameSet existing_file_names(const std::string& folder);

// Makes `target_folder` with its missing parents. True only when this call made it.
bool create_folder(const std::string& target_folder);

// One saver: takes addresses from `media_urls` until END_MARKER or a stop, and writes each into
// `target_folder` unless its name is removed or (without `overwrite`) already there. On the
// user's abort it ends at once and without a word, its download cut short.
void save_media_worker(InventoryPtr media_urls, LogPtr logq, std::string target_folder, NameSetPtr existing_files,
                       NameSetPtr excluded_files, std::shared_ptr<Signal> continue_save,
                       std::shared_ptr<Signal> stop_future, bool overwrite, double sleeptime,
                       SaverConfigPtr config);

}  // namespace gagfetch
