// The savers: each takes media addresses from the inventory and writes them into the media
// folder; and the folder helpers they and the run control use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>

#include <stop_token>

#include "archive_run.h"
#include "clock.h"
#include "files.h"
#include "queues.h"
#include "reporter.h"
#include "retry.h"
#include "signal_event.h"
#include "transport.h"

namespace gagfetch {

using NameSet = std::unordered_set<std::string>;
using NameSetPtr = std::shared_ptr<const NameSet>;

// The display name of a folder: its normalised path's last two components joined by "/"
// ("/data/media/up_jo/" gives "media/up_jo", "/up_jo" gives "/up_jo", "./up_jo" gives "up_jo").
std::string target_folder_name(const std::string& target_folder);

// The file name of a media address: the last "/"-part's next-to-last "."-piece cut at its first
// "_", then "." and the last piece ("…/k7Q2_big.jpg" gives "k7Q2.jpg"). Throws FilenameError
// when the part has no "." or the name would not stay inside the media folder.
std::string filename_from_url(const std::string& m_url);

// Names of the entries other than folders anywhere under `removed_folder` (links to folders
// count as folders); empty when nothing, or a file, is there.
NameSet get_removed_filenames(const std::string& removed_folder);

// Names of the entries other than folders directly inside `folder`.
NameSet existing_file_names(const std::string& folder);

// Makes `target_folder` with its missing parents. True only when this call made it.
bool create_folder(const std::string& target_folder);

// Everything one saver works with. Built on the main thread at the saver launch, then only
// read; the inventory, the signals and the reporter are shared with the run.
struct SaverJob {
  std::string target_folder;   // the media folder
  NameSetPtr existing_files;   // its names at the launch (empty with `overwrite`)
  NameSetPtr excluded_files;   // the names the user moved into the removed folder
  // The archive; null: none. Its names for the media folder are skipped as existing ones are
  // (empty with `overwrite`); what is saved, or found in the folder, is recorded.
  ArchiveLinkPtr archive = nullptr;
  NameSetPtr recorded_files = nullptr;
  bool overwrite = false;
  double sleeptime = 0;        // seconds of rest after each written medium
  RetryPolicy retry;           // how a download that failed transiently is tried again
  TransportPtr transport;
  Durability durability;       // how a written medium is made to survive a power cut
  // Each written medium's modification and access time: its post's, when the finder was told
  // when the post was made; null, or an address not there: the time it was written.
  PostTimesPtr post_times = nullptr;
  ClockPtr clock;              // the rest after a medium and the waits between retries
  std::stop_token abort;       // ends the saver at once, its download cut short
  std::stop_token interrupt;   // the user's first stop: cuts a wait between retries

  // Shared with the run.
  ReporterPtr reporter;
  InventoryPtr media_urls;
  SignalPtr continue_save;
  SignalPtr request_stop;   // of the launch
  SignalPtr save_complete;  // set by the first saver of the launch that meets END_MARKER
  // How many savers of the launch have not ended; null: this saver is the launch's only one.
  // The last to end says "Done saving media for ...!" once END_MARKER was met, so that the line
  // never stands before the last line of another saver still at work (a retry, a write).
  std::shared_ptr<std::atomic<long long>> savers_running;
};

// One saver: takes addresses from the inventory until END_MARKER or a stop, and writes each
// into the media folder unless its name is removed or (without `overwrite`) already there: into
// a temporary file first, made before the request is sent, and renamed only once the whole body
// has arrived (and has its post's time, with `post_times`). A file skipped is not touched. On
// the user's abort it ends at once and without a word, its download cut short; an address whose
// retry wait the user cut is neither written nor failed.
void save_media_worker(const SaverJob& job);

}  // namespace gagfetch
