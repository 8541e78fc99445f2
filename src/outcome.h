// What a run did, counted where it happens: the savers count each address as they settle it,
// the finder each page it lists and the failure that ends it. The summary, the progress line
// and the exit status all read it; nothing reads the log back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gagfetch {

// Thread-safe; every member may be called from any thread.
class RunOutcome {
 public:
  struct Counts {
    std::uint64_t written = 0;   // media files written
    std::uint64_t skipped = 0;   // already saved, or removed by the user
    std::uint64_t failed = 0;    // addresses that could not be saved
    std::uint64_t bytes = 0;     // bytes of the media files written
    std::uint64_t metadata = 0;  // metadata files written beside the media
    std::uint64_t metadata_failed = 0;  // metadata files that could not be written
    std::uint64_t pages = 0;     // list pages fetched and read
    // The report line (without its line break) of the list request that ended the listing.
    std::optional<std::string> listing_failure;
  };

  RunOutcome() = default;
  RunOutcome(const RunOutcome&) = delete;
  RunOutcome& operator=(const RunOutcome&) = delete;

  void written(std::uint64_t bytes);
  void skipped();
  void failed();
  void metadata_written();
  void metadata_failed();
  void page_listed();
  // Keeps the first failure: the one that ended the listing.
  void listing_failed(std::string report);

  Counts counts() const;
  // Whether something the run asked for was not done: an address or a metadata file failed, or
  // the listing broke.
  bool something_failed() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;  // guarded by mutex_
};

using OutcomePtr = std::shared_ptr<RunOutcome>;

// "287 written (41.2 MiB), 12 skipped, 13 failed; 10 pages in 18.9 s" (with ", 4 metadata
// files" and ", 2 metadata failed" after the failed count when there are any), and, when the listing
// broke, a second line "listing stopped early: {report}". Each line starts with "gagfetch: ".
std::string summary_text(const RunOutcome::Counts& counts, std::chrono::duration<double> elapsed);

}  // namespace gagfetch
