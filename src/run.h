// One request from its start to its end: its folders, its inventory, its signals, its outcome
// and the handles of its workers, in one object made for it and dropped after it. Nothing of a
// request outlives its RunContext, so that one process can run one request after another.
//
// A RunContext is driven by one thread (the main thread); its workers get, at launch, job
// structs that share with it only the objects they work on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "archive_run.h"
#include "archive_store.h"
#include "clock.h"
#include "console.h"
#include "finder_loop.h"
#include "folder_lock.h"
#include "outcome.h"
#include "queues.h"
#include "reporter.h"
#include "retry.h"
#include "saver.h"
#include "signal_event.h"
#include "transport.h"
#include "worker.h"

namespace gagfetch {

// What a request is run with, taken from the settings on the main thread.
struct RunOptions {
  Request request;
  std::string root_folder;
  std::string removed_folder_suffix;
  bool should_save = false;
  bool overwrite = false;
  bool pause_find = false;
  bool get_image_only = false;
  bool get_image_with_video = false;
  double sleeptime = 0;
  long long max_save_workers = 1;
  std::vector<Header> headers;
  std::string site_host;
  CommentAccess comments;
  RetryPolicy retry;
  std::uint64_t stop_after_saved = 0;
  bool write_metadata = false;
  // Each media and metadata file is fdatasynced before its rename and its folder fsynced
  // before the archive records it or the run ends: a power cut then leaves no short file
  // under a media name.
  bool sync_files = true;
  // Each written media and metadata file is given the time its post was made, when the
  // service said (also for what earlier runs owe, by the archive's posts), instead of the
  // time it was written.
  bool post_file_times = false;
  std::string label;  // the request's name in messages and in the archive
  // With an archive: no listing; the recorded media whose files are in neither the media folder
  // nor the removed folder are fetched again from their addresses, with what is pending.
  bool refetch_missing = false;
};

// What a request runs on: the network, the clock, the log queue the printer empties, and the
// stops of the user.
struct RunServices {
  TransportPtr transport;
  ClockPtr clock;
  LogPtr logq;
  Stops stops;
  // The archive and its recorder, one for the whole process; null: none.
  std::shared_ptr<ArchiveStore> archive = nullptr;
  std::shared_ptr<Recorder> recorder = nullptr;
  // The folders that renames changed, one for the whole process (the recorder syncs them
  // before each batch); null: the run keeps its own.
  FolderSyncPtr folder_sync = nullptr;
  // Spaces the list requests, one for the whole process; null: the run keeps its own.
  ListPacerPtr pacer = nullptr;
};

// The media folder of `request` under `root_folder`.
std::string media_folder_path(const std::string& root_folder, const Request& request);

// The host that the list requests of `request` go to.
std::string list_host(const Request& request, const std::string& site_host, const std::string& comment_host);

class RunContext {
 public:
  RunContext(RunOptions options, RunServices services);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const RunOptions& options() const { return options_; }
  const std::string& media_folder() const { return media_folder_; }
  // The host the request's list requests go to.
  std::string list_host() const;
  const std::string& removed_folder() const { return removed_folder_; }
  const InventoryPtr& media_urls() const { return media_urls_; }
  const DataUrls& data_urls() const { return *data_urls_; }
  const OutcomePtr& outcome() const { return outcome_; }
  bool media_folder_created() const { return media_folder_created_; }

  // Starts the finder.
  void start_finder();
  // Waits half a second, prepares the media folder and starts the savers, unless the finder has
  // ended without finding anything. Throws `Interrupted` when the user stops meanwhile.
  void start_savers();
  // Paces the finder page by page until it ends or the user stops.
  void keep_running_find(bool interactive, LineReader& reader);
  // Whether every worker has ended; waits until they have.
  bool workers_done() const;
  void wait_for_workers() const;
  // Waits until every worker has ended. When `stop_in_order` is requested first, the run is
  // stopped in order (the finder lists no further page, each saver finishes the file in hand
  // and takes no more) and the wait goes on until they have ended; gives whether it was.
  bool wait_for_workers(std::stop_token stop_in_order);
  // Offers to delete the media folder when this run made it and found nothing.
  void offer_to_delete_folder(LineReader& reader);
  // Holds the lock of the media folder for this request; taken before the finder starts.
  void keep_folder_lock(FolderLock lock);
  // Gives the lock up. A folder that the lock made but no saver used goes with it, as it would
  // not have been made without the lock.
  void release_folder();
  // Tells every worker to stop.
  void stop();
  // The finder and the savers.
  std::vector<HandlePtr> handles() const;
  // Once every worker has ended: fsyncs the folders this run renamed files into. Gives the
  // first failure of the process's folder syncs, if any.
  std::optional<std::string> sync_folders() const;
  // Once every worker has ended: writes what the savers recorded and the run's outcome into the
  // archive, if there is one, and counts what it still owes. Throws ArchiveError.
  void record_in_archive();

 private:
  FinderJobPtr finder_job() const;
  // Queues what the archive says this request owes, before anything is listed.
  void queue_owed(const FinderJob& job);
  SaverJob saver_job(SignalPtr request_stop) const;
  // Notes the times the archive keeps of the posts of what earlier runs owe. Throws ArchiveError.
  void own_post_times(const RequestKey& key);

  // How this run's files are written.
  Durability durability() const;

  const RunOptions options_;
  const RunServices services_;
  const std::string media_folder_;
  const std::string removed_folder_;
  const FolderSyncPtr folder_sync_;
  const ListPacerPtr pacer_;
  const InventoryPtr media_urls_ = std::make_shared<Inventory>();
  const DataUrlsPtr data_urls_ = std::make_shared<DataUrls>();
  const OutcomePtr outcome_ = std::make_shared<RunOutcome>();
  const ReporterPtr reporter_;
  const SignalPtr continue_find_ = std::make_shared<Signal>();
  const SignalPtr continue_save_ = std::make_shared<Signal>();
  const SignalPtr find_cycle_done_ = std::make_shared<Signal>();
  const SignalPtr save_complete_ = std::make_shared<Signal>();
  // The archive's side of the run (saving with an archive only).
  ArchiveLinkPtr archive_link_;
  ListingTrailPtr trail_;
  NameSetPtr recorded_names_;
  RecordedNames recorded_;               // the folder's names in the archive, and this request's
  std::vector<PendingMedium> owed_;      // what earlier runs left pending, queued first
  std::vector<MediaRecord> missing_;     // with refetch_missing: recorded, and gone from the folder
  PostTimesPtr post_times_;              // with post_file_times: the finder's, and the archive's for what is owed
  bool media_folder_created_ = false;
  bool savers_started_ = false;
  std::optional<FolderLock> folder_lock_;
  HandlePtr find_future_;
  std::vector<HandlePtr> save_futures_;
};

}  // namespace gagfetch
