// Run control: the state of the current request, the launches of the printer, the finder and
// the savers, the dialogue between find cycles, and the run itself.
//
// Everything here runs on the main thread; the workers never read the request state. They are
// handed, at launch, the objects they work on and share those with it.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "outcome.h"
#include "signal_event.h"
#include "utils.h"
#include "worker.h"

namespace gagfetch::controller {

struct RequestState {
  std::optional<std::string> token;
  std::optional<GAG_TYPE> gag_type;
  std::optional<GAG_SUBTYPE> gag_subtype;
  std::optional<std::string> media_folder;
  std::optional<std::string> removed_folder;
  InventoryPtr media_urls;
  DataUrlsPtr data_urls;
  bool media_folder_created = false;
  HandlePtr find_future;
  std::vector<HandlePtr> save_futures;
  LogPtr logq;  // made by the first configure, kept for the process
  HandlePtr print_future;
  OutcomePtr outcome;  // what the request's workers did; made by configure

  // Made once, shared by every request of the process.
  SignalPtr continue_find = std::make_shared<Signal>();
  SignalPtr continue_save = std::make_shared<Signal>();
  SignalPtr find_cycle_done = std::make_shared<Signal>();
};

// The process's request state.
RequestState& state();

// The media folder's name for a request: "9gag_{sub-kind}" for DEFAULT (the token already is
// that), else "{prefix}_{token without \ / * ? : " < > |}".
std::string media_folder_name(GAG_TYPE gag_type, const std::string& token);

// Stops whatever runs, then sets the state up for a new request. `g_type` unset leaves the
// request fields unset.
void configure(std::optional<GAG_TYPE> g_type, const std::string& for_token, GAG_SUBTYPE g_stype);

// Tells every worker to stop and forgets the request. With `stop_logq`, also waits for the
// finder and savers to end and then ends the printer.
void stop_all(bool stop_logq = false);

// The finish callback of every worker: puts the failure's report line into `logq`. It holds
// the queue itself, so that worker threads never read the request state. A worker ended by
// the user's abort (`Interrupted`) failed at nothing and adds no line.
WorkerHandle::Callback handle_future_exception(LogPtr logq);

// Starts the console printer unless one is running. A printer that cannot write the log says
// so once on the error stream ("gagfetch: error: cannot write the log: {reason}").
void printlog(const LogPtr& pq);

// Starts the request's finder.
void find_media_urls();

// Waits half a second, prepares the media folder and starts the savers.
void save_media(bool overwrite = false, double sleeptime = 0.1);

// Paces the finder page by page until it ends or the user stops, then offers to delete an
// empty media folder that this run made.
void keep_running_find(bool interactive, LineReader& reader);

// One run of the program. Gives the exit status.
int run();

// The end of the process, once every worker has ended: the summary of the run on standard
// error (when a run started its workers), and the exit status made honest: 130 after an abort
// by a second signal, and `status` 0 becomes 3 when an address failed, the listing broke or
// the log could not be written.
int finish(int status);

// What the program does with a failure that escaped the main flow: Ctrl-C stops every worker
// and ends the printer (status 0); any other failure is reported as its report line, then the
// same (status 1).
int sys_log_exception(const std::exception_ptr& failure);

}  // namespace gagfetch::controller
