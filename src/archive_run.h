// A run's side of the archive: the post id of each address the finder listed, what the savers
// record, and the trail of one listing through the stops that earlier runs left.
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

// A folder as the archive names it: absolute and lexically normal, without a trailing "/".
std::string archive_folder(const std::string& folder);

// What one run of a request writes into the archive, shared by its finder and its savers.
struct ArchiveLink {
  std::shared_ptr<ArchiveStore> store;
  std::shared_ptr<Recorder> recorder;
  std::string label;         // the request's label
  std::string media_folder;  // absolute
  PostIdsPtr post_ids = std::make_shared<PostIds>();

  // Hands one media of the media folder to the recorder.
  void record(const std::string& file_name, const std::string& address, std::uint64_t bytes) const;
};

using ArchiveLinkPtr = std::shared_ptr<const ArchiveLink>;

// Where one listing stands among the stops of its request, newest first. Used by the finder's
// thread only (and by the run after the finder has ended), so it has no lock.
//
// A stop's part of the list starts at its cursor and goes down to what an earlier run listed.
// The listing enters a part by going on from its stop or by requesting the stop's cursor on its
// way down; the part it is in is the one a stop of this run replaces, in one transaction. A
// part is listed, and its stop forgotten, once the count of saved media is reached inside it,
// or once the listing enters the next part. The end of the list forgets every stop.
class ListingTrail {
 public:
  // `resume`: the listing goes on from the pending stops when the count is reached (with
  // stop_after_saved); `say` takes each line for standard error.
  ListingTrail(std::shared_ptr<ArchiveStore> store, std::string label, bool resume,
               std::function<void(const std::string&)> say);

  // Before the page at `cursor` ("" the top) is requested. Gives false when this listing has
  // requested it already.
  bool fetching(const std::string& cursor);
  // A page was listed; `next` is the cursor of the page after it (none: the list's end).
  void listed(const std::optional<std::string>& next);
  // The count of saved media was reached at a page's end: the cursor to go on from, if a stop
  // is pending; else none, and the listing ends there.
  std::optional<std::string> count_reached();
  // The listing ends before its end: interrupted, stopped by the user or by a failed page. Keeps
  // the cursor of the page it would have requested next, once.
  void stopped_early();

  bool reached_end() const { return reached_end_; }
  bool was_stopped_early() const { return stopped_early_; }

 private:
  void enter(std::optional<ArchiveStop> stop);

  std::shared_ptr<ArchiveStore> store_;
  std::string label_;
  bool resume_;
  std::function<void(const std::string&)> say_;
  std::vector<ArchiveStop> pending_;   // newest first, not yet entered
  std::optional<ArchiveStop> inside_;  // the part being listed
  std::unordered_set<std::string> requested_;
  std::optional<std::string> next_;    // the page that is to be requested next
  bool reached_end_ = false;
  bool stopped_early_ = false;
};

using ListingTrailPtr = std::shared_ptr<ListingTrail>;

// The lines of `--archive-info`, one per request.
std::vector<std::string> archive_info_lines(ArchiveStore& store);

// `--archive-info`: opens the archive at `path`, prints its lines on
// standard output and gives the exit status: 0, or 1 after an error line on standard error.
int show_archive_info(const std::string& path);

}  // namespace gagfetch
