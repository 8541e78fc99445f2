// Run control: the settings made into a request, the printer, the status line, the run itself
// and the end of the process. Everything here runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "finder_loop.h"
#include "queues.h"
#include "run.h"
#include "worker.h"

namespace gagfetch::controller {

class ProgressLine;

// One run of the program: one request, the console printer and the summary.
class Session {
 public:
  // `comments`: what the comment API is asked with, as the configuration was first read.
  explicit Session(CommentAccess comments);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the configuration afresh, runs the request and ends the printer. Gives the exit status.
  int run();

  // What the program does with a failure that escaped the run: Ctrl-C stops every worker and
  // ends the printer (status 0); any other failure is reported as its report line, then the
  // same (status 1).
  int fail(const std::exception_ptr& failure);

  // The end of the process, once every worker has ended: the summary of the run on standard
  // error (when a run started its workers), and the exit status made honest: 130 after an
  // abort by a second signal, and `status` 0 becomes 3 when something failed or the log could
  // not be written.
  int finish(int status);

 private:
  // Starts the console printer unless one is running. A printer that cannot write the log says
  // so once on the error stream ("gagfetch: error: cannot write the log: {reason}").
  void start_printer();
  // Opens the archive at `path` and starts its recorder. Throws ArchiveError.
  void open_archive(const std::string& path);

  const CommentAccess comments_;
  LogPtr logq_;  // made once the request is set up
  HandlePtr print_future_;
  // Set once the printer could not write the log: the run goes on, but does not end as a success.
  std::shared_ptr<std::atomic<bool>> log_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RunContext> run_;
  std::optional<std::chrono::steady_clock::time_point> run_started_;
  std::unique_ptr<ProgressLine> progress_line_;
  // The archive, when one is configured, and the recorder that writes the savers' records.
  std::shared_ptr<ArchiveStore> archive_;
  std::shared_ptr<Recorder> recorder_;
  bool archive_failed_ = false;
};

// What the program does with a failure before a session exists (a command line or
// configuration it cannot take): its exit status, and the failure said on the error stream.
int fail_before_run(const std::exception_ptr& failure);

}  // namespace gagfetch::controller
