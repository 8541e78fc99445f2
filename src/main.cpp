// gagfetch: saves the media behind one request on the service into a folder.
#include <csignal>
#include <cstdio>

#include "console.h"
#include "controller.h"
#include "download_postcomments_media.h"
#include "errors.h"
#include "http_client.h"
#include "settings.h"
#include "worker.h"

int main(int argc, char** argv) {
  using namespace gagfetch;
  // Before any thread starts, so that every thread inherits the blocked SIGINT.
  interrupt::install();
  std::signal(SIGPIPE, SIG_IGN);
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
