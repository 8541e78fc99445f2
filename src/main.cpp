// gagfetch: saves the media behind one request on the service into a folder.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "archive_run.h"
#include "command_line.h"
#include "console.h"
#include "controller.h"
#include "curl_transport.h"
#include "errors.h"
#include "files.h"
#include "gallery.h"
#include "run_report.h"
#include "terminal.h"
#include "worker.h"

int main(int argc, char** argv) {
  using namespace gagfetch;
  // Before anything is opened: no pipe or file may take the place of a closed standard stream.
  open_missing_standard_streams();
  // Before any thread starts, so that every thread inherits the blocked signals.
  interrupt::install(&remove_own_temporary_files);
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) then fails the write with EFBIG, and so only that download,
  // as a full disk does.
  std::signal(SIGXFSZ, SIG_IGN);
  http_global_init();

  const auto started = std::chrono::system_clock::now();
  int status;
  // Where the run's report goes, once the command line has named a place it can go.
  std::optional<std::string> report_path;
  // The comment API is asked with the credentials of the first reading, whatever a later one says.
  std::unique_ptr<controller::Session> session;
  try {
    // Quiet mode and the log file hold from the first line the program writes.
    const settings::CommandLine line = settings::parse_command_line(argc, argv);
    // A report on standard output is all standard output then holds.
    terminal::set_quiet(line.quiet || line.report == REPORT_TO_STDOUT);
    if (!line.log_file.empty()) terminal::open_log_file(line.log_file);
    if (line.report) {
      if (const auto problem = report_path_problem(*line.report)) throw FileError(*problem);
      report_path = line.report;
    }
    settings::reading(argc, argv);
    if (settings::archive_args().info) return show_archive_info(settings::current().archive);
    if (const auto& gallery = settings::archive_args().gallery) {
      // A configuration file read gives its number of savers; the archive alone, the usual four.
      const long long workers = settings::current().max_save_workers > 0 ? settings::current().max_save_workers : 4;
      return make_gallery(settings::current().archive, *gallery, workers);
    }
    const Settings& first = settings::current();
    session = std::make_unique<controller::Session>(CommentAccess{first.appId, first.auth_key, first.comment_host});
    status = session->run();
  } catch (...) {
    status = session ? session->fail(std::current_exception()) : controller::fail_before_run(std::current_exception());
  }
  // The exit waits for every worker, then says what the run did.
  join_all_workers();
  if (session) status = session->finish(status);
  return report_path ? controller::report_run(*report_path, started, status, session.get()) : status;
}
