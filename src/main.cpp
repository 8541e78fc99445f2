// gagfetch: saves the media behind one request on the service into a folder.
#include <csignal>
#include <cstdio>

#include "console.h"
#include "controller.h"
#include "download_postcomments_media.h"
#include "errors.h"
#include "files.h"
#include "http_client.h"
#include "settings.h"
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

  int status;
  try {
    settings::reading(argc, argv);
    init_postcomments(settings::current());
    status = controller::run();
  } catch (...) {
    status = controller::sys_log_exception(std::current_exception());
  }
  // The exit waits for every worker, then says what the run did.
  join_all_workers();
  return controller::finish(status);
}
