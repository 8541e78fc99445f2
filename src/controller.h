// Run control: the settings made into a request, the printer, the status line, the run itself
// and the end of the process. Everything here runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder_loop.h"
#include "keys.h"
#include "queues.h"
#include "request_args.h"
#include "run.h"
#include "run_report.h"
#include "worker.h"

namespace gagfetch::controller {

class ProgressLine;

// One request of a session, as planned before anything starts.
struct PlannedRequest {
  Request request;
  std::string label;  // its name in every message: "tag:cats:hot", "user_likes:jo"
};

// The requests a session runs: those given, in order, or without any, the file's own. The
// sub-kind of a request that names none is the file's `gag_subtype`, else HOT.
std::vector<PlannedRequest> plan_requests(const Settings& s, const std::vector<WrittenRequest>& given);

// A request file may hold many thousand requests: a line that named every one not run after a
// stop would be megabytes long. The first ones say where the session stopped.
inline constexpr std::size_t NOT_RUN_LABELS_SHOWN = 20;

// `labels` joined by ", ", the first NOT_RUN_LABELS_SHOWN of them, then ", ... and {n} more".
std::string not_run_list(const std::vector<std::string>& labels);

// "gagfetch: {host} cannot be reached ({reason}); not run: {labels}": the requests to a host
// that a request before them could not reach were not tried.
std::string unreachable_line(const std::string& host, const std::string& reason,
                             const std::vector<std::string>& not_run);

// What the exit status of a session depends on besides the status its run gave.
struct SessionFacts {
  bool aborted = false;          // a signal forced the abort
  bool log_failed = false;       // the log could not be written
  bool request_failed = false;   // a request had a failure or stopped early on one
  bool request_refused = false;  // a request was not run: another process holds its media folder
};

// 130 after an abort; else 3 when `status` is 0 but something failed or was refused; else
// `status`.
int exit_status(int status, const SessionFacts& facts);

// One run of the program: the requests one after another, the console printer and the
// summaries.
class Session {
 public:
  // `comments`: what the comment API is asked with, as the configuration was first read.
  explicit Session(CommentAccess comments);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the configuration afresh, runs each request as it would run alone, its list requests
  // spaced with those of the others by one pacer, and ends the printer. A signal stops the current request as it stops a single
  // run and starts no further one; those not run are named on standard error. Gives the exit
  // status.
  int run();

  // What the program does with a failure that escaped the run: Ctrl-C stops every worker and
  // ends the printer (status 0); any other failure is reported as its report line, then the
  // same (status 1).
  int fail(const std::exception_ptr& failure);

  // The end of the process, once every worker has ended: the summary of each request that ran
  // on standard error (with its label and a total when there were several; in quiet mode only
  // when the status is not 0), the failed addresses once, and the exit status made honest (see
  // exit_status()).
  int finish(int status);

  // Every planned request, in order, as the run's report gives it: what each that ran did and
  // how it ended, and those not run with zero counts. Once finish() has been called.
  std::vector<RequestRecord> request_records() const;

 private:
  // What a request that ran did, for the summaries at the end.
  struct RequestReport {
    std::string label;
    std::string media_folder;
    RunOutcome::Counts counts;
    std::chrono::duration<double> elapsed{};
    bool saving = false;
    std::size_t found = 0;
    bool failed = false;
    std::optional<std::string> broke;  // the failure that ended it, as its report line
  };

  // Starts the console printer unless one is running. A printer that cannot write the log says
  // so once on the error stream ("gagfetch: error: cannot write the log: {reason}").
  void start_printer();
  // Runs one request to its end; one whose folder another process holds is not run, and says so.
  void run_request(const Settings& s, const PlannedRequest& planned);
  // Stops the current request (after a signal or a failure) and waits for its workers.
  void stop_current();
  // A request that failed by an exception while others follow or came before: its report line
  // goes to the log and, with its label ("gagfetch: {label}: {Kind: message}"), to the error
  // stream; its workers are stopped, and the session goes on (ending with status 3).
  void give_up_current(const std::string& label, const std::exception_ptr& failure);
  // Keeps what the current request did for the summaries and drops it.
  void end_request();
  void not_run_from(std::size_t first);
  std::string summaries() const;
  // The `gallery` key's refresh after a run that saved something; gives whether it went well.
  bool refresh_gallery();
  // Opens the archive at `path` and starts its recorder. Throws ArchiveError.
  void open_archive(const std::string& path);

  const CommentAccess comments_;
  std::vector<PlannedRequest> plan_;
  bool many_ = false;
  LogPtr logq_;  // made once the requests are planned
  TransportPtr transport_;
  HandlePtr print_future_;
  // Set once the printer could not write the log: the run goes on, but does not end as a success.
  std::shared_ptr<std::atomic<bool>> log_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RunContext> run_;
  std::string run_label_;
  // The failure that ended the current request, once one has (its report line).
  std::optional<std::string> run_broke_;
  // The requests that failed before they started, by label: that failure's report line.
  std::map<std::string, std::string> failed_before_start_;
  std::optional<std::chrono::steady_clock::time_point> run_started_;
  std::optional<std::chrono::steady_clock::time_point> session_started_;
  std::unique_ptr<ProgressLine> progress_line_;
  std::vector<RequestReport> reports_;
  std::vector<std::string> not_run_;
  // The hosts a request could not reach, by host: why, and the later requests to it not tried.
  struct Unreachable {
    std::string reason;
    std::vector<std::string> not_run;
  };
  std::map<std::string, Unreachable> unreachable_;
  SessionFacts facts_;
  // The folders that renames changed, for all requests: synced before the recorder writes what
  // was saved into them, and at the end of each request.
  const FolderSyncPtr folder_sync_ = std::make_shared<FolderSync>();
  // Spaces the list requests of every request of the session.
  const ListPacerPtr pacer_ = std::make_shared<ListPacer>(system_clock());
  // The archive, when one is configured, and the recorder that writes the savers' records.
  std::shared_ptr<ArchiveStore> archive_;
  std::shared_ptr<Recorder> recorder_;
  bool archive_failed_ = false;
};

// What the program does with a failure before a session exists (a command line or
// configuration it cannot take): its exit status, and the failure said on the error stream.
int fail_before_run(const std::exception_ptr& failure);

// Writes the run's report (see run_report.h) onto `path` once the run has ended with `status`;
// `session` is null when none was made. Gives the exit status: `status`, or when it was 0 and
// the report could not be written, 3 with "gagfetch: error: {why}" on standard error.
int report_run(const std::string& path, std::chrono::system_clock::time_point started, int status,
               const Session* session);

}  // namespace gagfetch::controller
