#include "run.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "archive.h"
#include "download_postcomments_media.h"
#include "download_posts_media.h"
#include "errors.h"
#include "files.h"
#include "terminal.h"

namespace gagfetch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the saver launch waits at most for the first page before the savers start anyway.
constexpr auto SAVER_LAUNCH_DELAY = 500ms;

std::string tv_word(bool should_save) { return should_save ? "processed" : "ignored"; }

// A finder that fails by an exception still ends its stream, so that the savers and the
// dialogue do not wait for ever for an END_MARKER or a find cycle that would never come; the
// reporter keeps why the listing ended early. An abort by the user is no failure of the listing.
WorkerHandle::Callback finder_stream_closer(FinderJobPtr job) {
  return [job = std::move(job)](WorkerHandle& handle) {
    const std::exception_ptr failure = handle.exception();
    if (!failure) return;
    if (!is_interrupt(failure)) job->reporter->listing_failed(report_text(failure));
    // Where the listing was cut is in the archive already: each page moved the run's stop.
    job->media_urls->put(END_MARKER);
    job->media_urls->task_done();
    job->find_cycle_done->set();
  };
}

// A saver that fails by an exception (memory, say) says so in the log.
WorkerHandle::Callback saver_failure_reporter(ReporterPtr reporter) {
  return [reporter = std::move(reporter)](WorkerHandle& handle) {
    const auto failure = handle.exception();
    if (!failure || is_interrupt(failure)) return;
    reporter->line(report_line(failure));
  };
}

}  // namespace

RunContext::RunContext(RunOptions options, RunServices services)
    : options_(std::move(options)),
      services_(std::move(services)),
      media_folder_(media_folder_path(options_.root_folder, options_.request)),
      removed_folder_((fs::path(options_.root_folder) / (media_folder_name(options_.request.kind,
                                                                           options_.request.token) +
                                                         "_" + options_.removed_folder_suffix))
                          .string()),
      folder_sync_(services_.folder_sync ? services_.folder_sync : std::make_shared<FolderSync>()),
      pacer_(services_.pacer ? services_.pacer : std::make_shared<ListPacer>(services_.clock)),
      reporter_(std::make_shared<Reporter>(services_.logq, outcome_)) {
  if (options_.should_save && options_.post_file_times) post_times_ = std::make_shared<PostTimes>();
  if (services_.archive && options_.should_save) {
    auto link = std::make_shared<ArchiveLink>();
    link->store = services_.archive;
    link->recorder = services_.recorder;
    link->key = RequestKey{options_.label, archive_folder(media_folder_)};
    recorded_ = services_.archive->recorded_names(link->key);
    owed_ = services_.archive->pending(link->key);
    NameSet skipped = options_.overwrite ? NameSet{} : recorded_.all;
    if (options_.refetch_missing) {
      const NameSet removed = get_removed_filenames(removed_folder_);
      std::error_code ec;
      for (MediaRecord& record : services_.archive->media_of(link->key)) {
        if (removed.contains(record.file_name) || fs::exists(fs::path(media_folder_) / record.file_name, ec)) continue;
        skipped.erase(record.file_name);
        missing_.push_back(std::move(record));
      }
    }
    recorded_names_ = std::make_shared<const NameSet>(std::move(skipped));
    if (options_.post_file_times && (!owed_.empty() || !missing_.empty())) own_post_times(link->key);
    trail_ = std::make_shared<ListingTrail>(services_.archive, services_.recorder, link->key,
                                            options_.stop_after_saved > 0,
                                            [](const std::string& line) { terminal::write_note(line); },
                                            archive_now());
    archive_link_ = std::move(link);
  }
}

std::string media_folder_path(const std::string& root_folder, const Request& request) {
  return (fs::path(root_folder) / media_folder_name(request.kind, request.token)).string();
}

void RunContext::own_post_times(const RequestKey& key) {
  std::unordered_map<std::string, std::int64_t> created;
  for (const PostFacts& post : services_.archive->posts_of(key)) {
    if (post.created) created.emplace(post.post_id, *post.created);
  }
  const auto note = [&](const std::string& address, const std::string& post_id) {
    const auto it = post_id.empty() ? created.end() : created.find(post_id);
    if (it != created.end()) post_times_->put(address, it->second);
  };
  for (const PendingMedium& medium : owed_) note(medium.address, medium.post_id);
  for (const MediaRecord& record : missing_) note(record.address, record.post_id);
}

std::string list_host(const Request& request, const std::string& site_host, const std::string& comment_host) {
  return host_of("https://" + (request.kind == GAG_TYPE::POST_COMMENTS ? comment_host : site_host));
}

std::string RunContext::list_host() const {
  return gagfetch::list_host(options_.request, options_.site_host, options_.comments.comment_host);
}

FinderJobPtr RunContext::finder_job() const {
  auto job = std::make_shared<FinderJob>();
  job->request = options_.request;
  job->get_image_only = options_.get_image_only;
  job->get_image_with_video = options_.get_image_with_video;
  job->headers = options_.headers;
  job->site_host = options_.site_host;
  job->comments = options_.comments;
  job->retry = options_.retry;
  job->transport = services_.transport;
  job->clock = services_.clock;
  job->stops = services_.stops;
  job->pacer = pacer_;
  job->list_host = list_host();
  // Keeping an archive current is part of saving. The saved names are taken before the finder
  // starts, so that nothing this run writes counts as saved; by the savers' rules, and before
  // they start, so they are the names the savers will skip.
  if (options_.should_save && options_.stop_after_saved > 0) {
    NameSet saved = saved_names(media_folder_, removed_folder_, options_.overwrite);
    if (archive_link_) {
      // What this request recorded counts as saved; what another request recorded into a
      // shared folder does not, though its savers skip it: this request's own list may still
      // owe what lies below it.
      for (const std::string& name : recorded_.all) {
        if (!recorded_.own.contains(name)) saved.erase(name);
      }
      if (!options_.overwrite) saved.insert(recorded_.own.begin(), recorded_.own.end());
      for (const MediaRecord& record : missing_) saved.erase(record.file_name);
    }
    job->saved_names = std::make_shared<const NameSet>(std::move(saved));
    job->stop_after_saved = options_.stop_after_saved;
  }
  if (archive_link_) {
    job->trail = trail_;
    job->post_ids = archive_link_->post_ids;
    job->recorder = archive_link_->recorder;
    job->found = std::make_shared<FoundMedia>(true);
    NameSet settled = get_removed_filenames(removed_folder_);
    if (!options_.overwrite) {
      settled.merge(existing_file_names(media_folder_));
      settled.insert(recorded_names_->begin(), recorded_names_->end());
    }
    job->settled_names = std::make_shared<const NameSet>(std::move(settled));
    job->preloaded = owed_.size() + missing_.size();
  }
  if (options_.should_save && options_.write_metadata) {
    job->metadata = std::make_shared<const MetadataWriter>(media_folder_, options_.overwrite, reporter_, durability(),
                                                           options_.post_file_times);
  }
  job->post_times = post_times_;
  job->reporter = reporter_;
  job->media_urls = media_urls_;
  job->data_urls = data_urls_;
  job->continue_find = continue_find_;
  job->request_stop = std::make_shared<Signal>();
  job->find_cycle_done = find_cycle_done_;
  return job;
}

void RunContext::queue_owed(const FinderJob& job) {
  for (const PendingMedium& medium : owed_) {
    if (!medium.post_id.empty()) job.post_ids->put(medium.address, medium.post_id);
    job.found->already_have(medium.address);
    media_urls_->put(medium.address);
  }
  for (const MediaRecord& record : missing_) {
    if (!record.post_id.empty()) job.post_ids->put(record.address, record.post_id);
    job.found->already_have(record.address);
    media_urls_->put(record.address);
  }
  outcome_->owed(owed_.size());
}

void RunContext::start_finder() {
  const FinderJobPtr job = finder_job();
  // What earlier runs listed and did not save comes first, by its recorded addresses: no
  // listing is needed to reach it.
  if (archive_link_) queue_owed(*job);
  if (options_.refetch_missing && archive_link_) {
    // Nothing is listed: the stream ends after what the archive gave.
    media_urls_->put(END_MARKER);
    media_urls_->task_done();
    return;
  }
  if (job->request.kind == GAG_TYPE::POST_COMMENTS) {
    find_future_ = start_worker([job] { find_media_urls_from_all_postcomments(*job); });
  } else {
    find_future_ = start_worker([job] { find_media_urls_from_all_userstuff(*job); });
  }
  find_future_->attach_request_stop(job->request_stop);
  find_future_->add_done_callback(finder_stream_closer(job));
}

SaverJob RunContext::saver_job(SignalPtr request_stop) const {
  SaverJob job;
  job.target_folder = media_folder_;
  job.excluded_files = std::make_shared<const NameSet>(get_removed_filenames(removed_folder_));
  job.archive = archive_link_;
  job.recorded_files = recorded_names_;
  job.overwrite = options_.overwrite;
  job.sleeptime = options_.sleeptime;
  job.retry = options_.retry;
  job.transport = services_.transport;
  job.durability = durability();
  job.post_times = post_times_;
  job.clock = services_.clock;
  job.abort = services_.stops.abort;
  job.interrupt = services_.stops.interrupt;
  job.reporter = reporter_;
  job.media_urls = media_urls_;
  job.continue_save = continue_save_;
  job.request_stop = std::move(request_stop);
  job.save_complete = save_complete_;
  return job;
}

void RunContext::start_savers() {
  // The savers start once the first page is handled, when it is known whether the request
  // found anything at all, or after the launch delay if that page is slow to come.
  if (find_future_) find_cycle_done_->wait_for(SAVER_LAUNCH_DELAY, services_.stops.interrupt);
  if (!options_.refetch_missing && find_future_ && media_urls_->ended() && media_urls_->so_far() == 0) {
    services_.logq->put_many({"There seems to be a problem in reaching 9gag or parsing response for \"" +
                                  std::string(value(options_.request.kind)) + "/" + options_.request.token + "\".",
                              "Check the type of request, token, and auth keys (if needed). Save threads will not be "
                              "initiated."});
    return;
  }
  auto request_stop = std::make_shared<Signal>();
  SaverJob job = saver_job(request_stop);
  savers_started_ = true;
  media_folder_created_ = create_folder(media_folder_) || (folder_lock_ && folder_lock_->created_folder());
  // The media folder's own entry, which this run or its finder may have just made.
  if (options_.sync_files) {
    const fs::path parent = fs::path(media_folder_).parent_path();
    folder_sync_->changed(parent.empty() ? "." : parent.string());
  }
  remove_stale_temporary_files(media_folder_);
  job.existing_files =
      std::make_shared<const NameSet>(options_.overwrite ? NameSet{} : existing_file_names(media_folder_));
  job.savers_running = std::make_shared<std::atomic<long long>>(options_.max_save_workers);
  continue_save_->set();
  for (long long i = 0; i < options_.max_save_workers; ++i) {
    auto own = std::make_shared<const SaverJob>(job);
    auto handle = start_worker([own] { save_media_worker(*own); });
    handle->attach_request_stop(request_stop);
    handle->add_done_callback(saver_failure_reporter(reporter_));
    save_futures_.push_back(handle);
  }
}

std::vector<HandlePtr> RunContext::handles() const {
  std::vector<HandlePtr> all;
  if (find_future_) all.push_back(find_future_);
  all.insert(all.end(), save_futures_.begin(), save_futures_.end());
  return all;
}

void RunContext::stop() {
  services_.logq->put("Requesting stop on all threads...");
  // The stops come before the continue signals: a worker they wake must find its stop set.
  for (const auto& handle : handles()) {
    if (auto stop = handle->request_stop()) stop->set();
  }
  continue_find_->set();
  continue_save_->set();
  find_cycle_done_->clear();
}

void RunContext::keep_running_find(bool interactive, LineReader& reader) {
  const HandlePtr finder = find_future_;
  Inventory& media_urls = *media_urls_;
  LockedList& logq = *services_.logq;
  const auto interrupt = services_.stops.interrupt;
  // The finder has ended once its handle says so or once it has closed its stream: its last
  // act, signalling the end of its cycle, can come a moment before its handle reads finished.
  auto finder_ended = [&] { return !finder || finder->done() || media_urls.ended(); };

  while (!finder_ended()) {
    find_cycle_done_->wait(interrupt);
    if (finder_ended()) break;
    if (options_.pause_find) {
      if (options_.should_save) media_urls.join(interrupt);
      if (media_urls.historic_empty()) break;
      if (finder_ended()) break;
      logq.put("\nTotal media files " + tv_word(options_.should_save) + " so far: " +
               std::to_string(media_urls.so_far()));
      const std::string question = "Enter s to stop here, 'Enter' to continue finding more media...";
      std::optional<std::string> answer;
      {
        // Nothing is drawn below a question while it waits for its answer.
        const terminal::StatusHold hold;
        if (interactive) {
          logq.wait_written(interrupt);
          answer = reader.read_line(question);
        } else if (terminal::quiet()) {
          // Standard output is kept empty: the question goes where a quiet run still speaks,
          // or the run would wait for an answer nobody knows is asked for.
          terminal::write_error(question + "\n");
          answer = reader.read_line();
        } else {
          logq.put(question);
          answer = reader.read_line();
          // Through the log, so that it comes after the question whatever the printer's pace.
          if (answer && !answer->empty()) logq.put("");
        }
      }
      // With no more input there is nobody to ask again: stop here.
      if (!answer) {
        terminal::write_error("gagfetch: no answer on standard input: the listing stopped after page " +
                              std::to_string(outcome_->counts().pages) +
                              "; set pause_find = False for unattended runs\n");
        outcome_->stopped("no answer", RunOutcome::Stop::answer);
        stop();
        break;
      }
      if (*answer == "s" || *answer == "S") {
        outcome_->stopped("the answer \"s\"", RunOutcome::Stop::answer);
        stop();
        break;
      }
    }
    find_cycle_done_->clear();
    continue_find_->set();
  }

}

Durability RunContext::durability() const {
  Durability d;
  d.sync = options_.sync_files;
  d.folders = folder_sync_;
  return d;
}

std::optional<std::string> RunContext::sync_folders() const { return folder_sync_->sync(); }

void RunContext::record_in_archive() {
  if (!archive_link_) return;
  archive_link_->recorder->sync();
  const RunOutcome::Counts c = outcome_->counts();
  std::string outcome = std::to_string(c.written) + " written, " + std::to_string(c.skipped) + " skipped, " +
                        std::to_string(c.failed) + " failed; ";
  if (options_.refetch_missing) {
    outcome += "missing media fetched again";
  } else if (trail_->reached_end()) {
    outcome += "listed to the end";
  } else if (trail_->left_a_stop()) {
    outcome += "stopped early";
  } else {
    outcome += "listed up to saved media";
  }
  const RequestKey& key = archive_link_->key;
  services_.archive->record_run(key, archive_now(), outcome, trail_->reached_end(), trail_->run_time());
  outcome_->left_pending(services_.archive->pending_count(key));
}

bool RunContext::workers_done() const { return wait_all(handles(), Clock::Duration::zero()); }

void RunContext::wait_for_workers() const { wait_all(handles()); }

bool RunContext::wait_for_workers(std::stop_token stop_in_order) {
  try {
    wait_all(handles(), std::nullopt, stop_in_order);
    return false;
  } catch (const Interrupted&) {
    // Workers that ended meanwhile leave nothing to stop.
    if (workers_done()) return false;
  }
  stop();
  wait_all(handles());
  return true;
}

void RunContext::offer_to_delete_folder(LineReader& reader) {
  if (media_urls_->so_far() != 0 || !media_folder_created_ || !fs::exists(media_folder_)) return;
  LockedList& logq = *services_.logq;
  logq.put("");
  logq.wait_written(services_.stops.interrupt);
  const terminal::StatusHold hold;
  const auto answer = reader.read_line(
      "No media urls were found and saved, do you want to delete the folder I had created - " + media_folder_ +
      "? y/[n]: ");
  if (answer && (*answer == "y" || *answer == "Y")) {
    std::error_code ec;
    // With the lock held, the folder goes with it, so that no other process starts in it meanwhile.
    const bool removed = folder_lock_ && folder_lock_->held() ? folder_lock_->release_removing_folder(ec)
                                                              : fs::remove(media_folder_, ec);
    if (removed) {
      logq.put("Folder deleted.");
    } else {
      logq.put("Could not delete " + media_folder_ + ": " + (ec ? ec.message() : "it is gone"));
    }
  }
}

void RunContext::keep_folder_lock(FolderLock lock) { folder_lock_ = std::move(lock); }

void RunContext::release_folder() {
  if (!folder_lock_ || !folder_lock_->held()) return;
  if (folder_lock_->created_folder() && !savers_started_) {
    std::error_code ignored;
    folder_lock_->release_removing_folder(ignored);
  } else {
    folder_lock_->release();
  }
}

}  // namespace gagfetch
