// The one receiver of what a run's workers did. Each event writes its log lines and counts its
// outcome in the same call, so that the log and the counts can never tell different stories
// and nothing reads the log back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "outcome.h"
#include "queues.h"

namespace gagfetch {

// Thread-safe: the finder and every saver of a run report to one. It has no lock of its own;
// each call takes the outcome's lock and then the log queue's, one after the other.
class Reporter {
 public:
  Reporter(LogPtr logq, OutcomePtr outcome);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A medium saved under `filename` (bytes written) in the folder shown as `folder_name`.
  void written(const std::string& filename, const std::string& folder_name, std::uint64_t bytes);
  // An address whose name the user moved into the removed folder.
  void skipped_removed(const std::string& address, const std::string& folder_name);
  // A name already in the media folder (without overwrite).
  void skipped_existing(const std::string& filename, const std::string& folder_name);
  // A name the archive records for the media folder but that is not there (moved away): skipped
  // as an existing one is, and counted as known from the archive.
  void skipped_known(const std::string& filename, const std::string& folder_name);
  // An address that could not be saved, and why ("HTTPError: 404 Not Found"). The log's report
  // line names the address after the reason unless the reason already shows it; the address
  // and the reason are kept for the list of failures after the summary.
  void failed(const std::string& folder_name, const std::string& address, const std::string& reason,
              bool reason_names_address = false);

  // A list page fetched and read.
  void page_done();
  // The failure that ended the listing early.
  void listing_failed(const std::string& report);
  // The listing's first request found no connection to the service (`reason`: the failure
  // without its address), after its retries. No line of its own: the listing's failure says it.
  void service_unreachable(const std::string& reason);
  // The listing ended because `limit` media in a row were saved already.
  void stopped_at_saved(std::uint64_t limit);

  void metadata_written();
  // A metadata file of `what` ("post", "comment") `id` that could not be written.
  void metadata_failed(std::string_view what, const std::string& id, const std::string& report);

  // A line that tells no outcome ("Getting data from ...", "Found ...").
  void line(std::string text);
  LockedList& log() { return *logq_; }
  const LogPtr& log_ptr() const { return logq_; }
  RunOutcome& outcome() { return *outcome_; }
  const OutcomePtr& outcome_ptr() const { return outcome_; }

 private:
  LogPtr logq_;
  OutcomePtr outcome_;
};

using ReporterPtr = std::shared_ptr<Reporter>;

}  // namespace gagfetch
