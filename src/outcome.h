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
#include <vector>

namespace gagfetch {

// Thread-safe; every member may be called from any thread.
class RunOutcome {
 public:
  // Who stopped a run before its end: a signal, or the user's answer (or its absence) at the
  // question after a page.
  enum class Stop { signal, answer };

  struct Counts {
    std::uint64_t written = 0;   // media files written
    std::uint64_t skipped = 0;   // already saved, or removed by the user
    std::uint64_t known = 0;     // of those, skipped only because the archive records them
    std::uint64_t failed = 0;    // addresses that could not be saved
    std::uint64_t bytes = 0;     // bytes of the media files written
    std::uint64_t metadata = 0;  // metadata files written beside the media
    std::uint64_t metadata_failed = 0;  // metadata files that could not be written
    std::uint64_t pages = 0;     // list pages fetched and read
    std::uint64_t owed = 0;      // media earlier runs left pending, queued before the listing
    std::uint64_t left_pending = 0;  // media the archive still owes once the run has ended
    // The report line (without its line break) of the list request that ended the listing.
    std::optional<std::string> listing_failure;
    // Why the listing's first request found no connection to the service ("ConnectionError:
    // ..."), when it did not.
    std::optional<std::string> unreachable;
    // What stopped the run before its end ("SIGINT", "the answer \"s\"", "no answer"), if
    // anything did.
    std::optional<std::string> stopped_by;
    std::optional<Stop> stop;  // who: set with stopped_by
    // The listing ended because `stop_after_saved` media in a row were saved already.
    bool count_reached = false;
    // The first failed addresses with their report texts ("HTTPError: 404 Not Found"), in the
    // order they failed; `failed` counts them all.
    std::vector<std::pair<std::string, std::string>> first_failures;
  };

  // How many failed addresses are kept by name for the list after the summary.
  static constexpr std::size_t KEPT_FAILURES = 20;

  RunOutcome() = default;
  RunOutcome(const RunOutcome&) = delete;
  RunOutcome& operator=(const RunOutcome&) = delete;

  void written(std::uint64_t bytes);
  void skipped();
  // A skip the archive caused: counted as skipped and as known.
  void skipped_known();
  void failed();
  // The same, keeping the address and why for the list after the summary.
  void failed(std::string address, std::string report);
  // Keeps the first reason given: what stopped the run, and who.
  void stopped(std::string by, Stop who);
  void metadata_written();
  void metadata_failed();
  void page_listed();
  // The media earlier runs owed, queued first; those still owed at the end.
  void owed(std::uint64_t count);
  void left_pending(std::uint64_t count);
  // Keeps the first failure: the one that ended the listing.
  void listing_failed(std::string report);
  void unreachable(std::string reason);
  void count_reached();

  Counts counts() const;
  // Whether something the run asked for was not done: an address or a metadata file failed, or
  // the listing broke.
  bool something_failed() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;  // guarded by mutex_
};

using OutcomePtr = std::shared_ptr<RunOutcome>;

// A size as the summary shows it: KiB below one MiB, MiB below one GiB, else GiB, with one
// decimal ("0.5 KiB", "41.2 MiB").
std::string size_text(std::uint64_t bytes);

// "287 written (41.2 MiB), 12 skipped, 13 failed; 10 pages in 18.9 s" (with ", 4 metadata
// files", ", 2 metadata failed", ", 3 known from the archive", ", 2 pending from earlier runs"
// and ", 1 left pending" after the failed count when there are any), or for a run
// that only lists, "5 found; 1 page in 0.3 s"; then "; stopped by {what}" when something stopped it, and,
// when the listing broke, a second line "listing stopped early: {report}". Each line starts
// with "gagfetch: ".
std::string summary_text(const RunOutcome::Counts& counts, std::chrono::duration<double> elapsed,
                         bool saving = true, std::size_t found = 0);

// The failed addresses after the summary: "gagfetch: failed: {address}: {report}" for each one
// kept, then "gagfetch: ... and {n} more failures" for those that were not.
std::string failures_text(const RunOutcome::Counts& counts);

}  // namespace gagfetch
