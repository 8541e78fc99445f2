// A run's side of the archive: what the finder found on each page, the ledger of what it handed
// to the savers, what the savers did with it, and the trail of one listing through the stops
// that earlier runs left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive_store.h"
#include "files.h"

namespace gagfetch {

// The post id (for comment media, the comment id) of each address a finder listed, for the
// savers that record it. Thread-safe: the finder puts, the savers read.
class PostIds {
 public:
  void put(const std::string& address, std::string id);
  // "" for an address the finder gave no id for.
  std::string of(const std::string& address) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> ids_;  // guarded by mutex_
};

using PostIdsPtr = std::shared_ptr<PostIds>;

// When the post of each address a finder listed was made, in seconds since 1970, for the
// savers that give a written file that time. Thread-safe: the finder puts, the savers read.
class PostTimes {
 public:
  void put(const std::string& address, std::int64_t created);
  // None for an address whose post did not say.
  std::optional<std::int64_t> of(const std::string& address) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> times_;  // guarded by mutex_
};

using PostTimesPtr = std::shared_ptr<PostTimes>;

// One medium a finder found on a page.
struct FoundMedium {
  std::string address;
  std::string post_id;
  std::optional<std::int64_t> created = std::nullopt;  // when its post was made, if it said
};

// What the finder found on the page it is reading, before the page is handed on, and every
// address this run has handed on. An address is handed on once per run: a page that lists one
// again (a listing that goes on from where an earlier run stopped, a post the service moved)
// does not give it twice. Used by the finder's thread only, so it has no lock.
class FoundMedia {
 public:
  // `keep_posts`: the posts' facts are wanted (for the archive).
  explicit FoundMedia(bool keep_posts = false) : keep_posts_(keep_posts) {}
  bool keeps_posts() const { return keep_posts_; }
  // Takes `address` for this page unless this run has it already; gives whether it took it. An
  // empty address (the service sent none) is always taken: it gives no file, and its saver
  // fails it where it is met.
  bool add(const std::string& address, std::string post_id, std::optional<std::int64_t> created = std::nullopt);
  // Notes an address this run handed on otherwise (a pending medium of an earlier run).
  void already_have(const std::string& address);
  void add_post(PostFacts facts);
  // The page's media, in order, and its posts; the page is empty again after.
  std::vector<FoundMedium> take_media();
  std::vector<PostFacts> take_posts();
  // The page's addresses so far, in order.
  std::vector<std::string> addresses() const;
  // How many addresses the page listed that the run had already; counted again from 0 after.
  std::size_t take_offered_again();
  // How many addresses every page so far listed, new to the run or not.
  std::size_t offered() const { return offered_; }

 private:
  bool keep_posts_;
  std::unordered_set<std::string> seen_;  // the whole run's
  std::vector<FoundMedium> page_;
  std::vector<PostFacts> posts_;
  std::size_t again_ = 0;
  std::size_t offered_ = 0;
};

using FoundMediaPtr = std::shared_ptr<FoundMedia>;

// A folder as the archive names it: absolute and lexically normal, without a trailing "/".
std::string archive_folder(const std::string& folder);

// What one run of a request writes into the archive, shared by its finder and its savers.
struct ArchiveLink {
  std::shared_ptr<ArchiveStore> store;
  std::shared_ptr<Recorder> recorder;
  RequestKey key;  // the request's label and its media folder (absolute)
  PostIdsPtr post_ids = std::make_shared<PostIds>();

  // What a saver did with one address of the media folder, for the recorder.
  void saved(const std::string& file_name, const std::string& address, std::uint64_t bytes) const;
  // Skipped: known, removed, or found in the folder (`learned_bytes`: record it as saved).
  void settled(const std::string& file_name, const std::string& address,
               std::optional<std::uint64_t> learned_bytes = std::nullopt) const;
  void failed(const std::string& file_name, const std::string& address, const std::string& report) const;

 private:
  MediaRecord record_of(const std::string& file_name, const std::string& address, std::uint64_t bytes) const;
};

using ArchiveLinkPtr = std::shared_ptr<const ArchiveLink>;

// The recorder's step before each batch: the Saved events of a batch are recorded only once the
// folders their files were renamed into are fsynced; when that fails they stay owed, failed
// with its reason, and the next run learns their files from the folder or fetches them again.
Recorder::BeforeBatch record_only_durable(FolderSyncPtr folders);

// Where one listing stands among the stops of its request, newest first, and the run's own
// stop, which follows the listing page by page. Used by the finder's thread only (and by the
// run after the finder has ended), so it has no lock.
//
// A stop's part of the list starts at its cursor and goes down to what an earlier run listed.
// The listing enters a part by going on from its stop or by requesting the stop's cursor on its
// way down; from its next page on, the run's own stop stands for that part. Each page moves the
// run's stop to the page after it, in the transaction that writes the page's media as pending,
// so that however the run ends, the archive says where to go on. A part is listed, and its stop
// forgotten, once the count of saved media is reached inside it; the end of the list forgets
// every stop of the request.
class ListingTrail {
 public:
  // `resume`: the listing goes on from the pending stops when the count is reached (with
  // stop_after_saved); `say` takes each line for standard error; `run_time` is the time the
  // run's stop keeps.
  ListingTrail(std::shared_ptr<ArchiveStore> store, std::shared_ptr<Recorder> recorder, RequestKey key, bool resume,
               std::function<void(const std::string&)> say, std::int64_t run_time);

  // Before the page at `cursor` ("" the top) is requested.
  void fetching(const std::string& cursor);
  // A page was listed; `next` is the cursor of the page after it (none: the list's end). Writes
  // `media` as pending, `posts` and the run's stop in one transaction.
  void listed(const std::optional<std::string>& next, const std::vector<FoundMedium>& media,
              const std::vector<PostFacts>& posts, const std::function<std::string(const std::string&)>& file_name);
  // A page that failed after it gave `media`: they are written as pending, and the run's stop
  // moves to `cursor`, that page, which the next run asks again.
  void listed_partly(const std::string& cursor, const std::vector<FoundMedium>& media,
                     const std::vector<PostFacts>& posts,
                     const std::function<std::string(const std::string&)>& file_name);
  // The count of saved media was reached at a page's end: the cursor to go on from, if a stop
  // is pending; else none, and the listing ends there. `requested` tells the pages this listing
  // has requested: their parts were listed on the way.
  std::optional<std::string> count_reached(const std::function<bool(const std::string&)>& requested);
  // The page of the stop the listing went on from is gone: that stop is forgotten and its
  // gap is closed by listing down to the end. Says so once.
  void resumed_page_gone(const std::string& reason);

  bool reached_end() const { return reached_end_; }
  // When the run started, as its stop keeps it.
  std::int64_t run_time() const { return run_time_; }
  bool left_a_stop() const { return own_.has_value(); }

 private:
  std::shared_ptr<ArchiveStore> store_;
  std::shared_ptr<Recorder> recorder_;
  RequestKey key_;
  bool resume_;
  std::function<void(const std::string&)> say_;
  std::int64_t run_time_;
  std::vector<ArchiveStop> pending_;          // newest first, not yet entered
  std::optional<ArchiveStop> resumed_;        // the stop the listing went on from last
  std::vector<std::int64_t> entered_;         // stops come down to, forgotten with the next page
  std::optional<std::int64_t> own_;           // the run's stop
  // Writes one page's media, its posts and the run's stop moved to `next` (none: the end).
  void write(const std::optional<std::string>& next, const std::vector<FoundMedium>& media,
             const std::vector<PostFacts>& posts, const std::function<std::string(const std::string&)>& file_name);
  bool reached_end_ = false;
};

using ListingTrailPtr = std::shared_ptr<ListingTrail>;

// The lines of `--archive-info`, one per request.
std::vector<std::string> archive_info_lines(ArchiveStore& store);

// Opens the archive at `path` only to read it, and reads it whole once, so that damage shows
// here. Throws ArchiveError: "{path}: no archive there", a file that is not an archive, damage.
std::unique_ptr<ArchiveStore> open_archive_to_read(const std::string& path);

// `--archive-info`: opens the archive at `path` only to read it, prints its lines on standard
// output and gives the exit status: 0, or 1 after an error line on standard error.
int show_archive_info(const std::string& path);

}  // namespace gagfetch
