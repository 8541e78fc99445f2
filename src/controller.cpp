#include "controller.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "archive_store.h"
#include "command_line.h"
#include "console.h"
#include "clock.h"
#include "curl_transport.h"
#include "errors.h"
#include "folder_lock.h"
#include "gallery.h"
#include "terminal.h"
#include "text.h"
#include "version.h"

namespace gagfetch::controller {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The exit status of a run that ended but in which something failed: an address, the
// listing, or the log itself.
constexpr int SOMETHING_FAILED_STATUS = 3;

// The message of a failure as a line on the error stream shows it.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.what();
  } catch (...) {
    return report_text(failure);
  }
}

void write_error_line(const std::string& message) { terminal::write_error("gagfetch: error: " + message + "\n"); }

// A failure's report line without its line break, as the run's report keeps it.
std::string report_line_text(const std::exception_ptr& failure) {
  std::string line = report_line(failure);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The printer's own finish callback: a log that cannot be written is said once, on the error
// stream, and the run is marked as failed.
WorkerHandle::Callback log_failure_reporter(std::shared_ptr<std::atomic<bool>> log_failed) {
  return [log_failed = std::move(log_failed)](WorkerHandle& handle) {
    const auto failure = handle.exception();
    if (!failure || log_failed->exchange(true)) return;
    write_error_line(failure_text(failure));
  };
}

// Without a root folder there is nowhere to save: the log says so as it always did, and the
// error stream says so too, so that an unmounted disk never looks like success to a scheduler.
// Gives the problem, if any, once said.
std::optional<std::string> root_folder_problem(const std::string& root_folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(root_folder, ec);
  std::string problem;
  if (!fs::exists(status)) {
    write_console_line("Root folder \"" + root_folder + "\" does not exist, cannot continue!");
    // Shells expand "~"; this program takes the path as written.
    if (root_folder.starts_with("~")) {
      settings::print_warning(settings::where("root_folder") + ": \"~\" in root_folder is not expanded; " +
                              "write the whole path, such as \"/home/jo/memes\"");
    }
    problem = "does not exist";
  } else if (!fs::is_directory(status)) {
    problem = "is not a folder";
  } else {
    return std::nullopt;
  }
  write_error_line("root folder \"" + printable(root_folder) + "\" " + problem);
  return problem;
}

// Trust, time limits, proxy and rate of every transfer, as configured. One rate limit for the
// process: the savers share it.
HttpOptions http_options(const Settings& s) {
  HttpOptions options;
  options.ca_file = s.ca_file;
  options.connect_timeout = s.connect_timeout;
  options.read_timeout = s.read_timeout;
  options.reuse_connections = s.reuse_connections;
  options.proxy = s.proxy;
  if (s.limit_rate > 0) {
    options.rate_limit = std::make_shared<RateLimit>(static_cast<std::uint64_t>(s.limit_rate), system_clock());
  }
  return options;
}

// Retries are told on standard error, so that the log stays what it always was, and their
// waits give way to Ctrl-C at once. A quiet run keeps them in the log file only: a retry that
// then succeeded needs nobody, and one that failed is among the failed addresses.
RetryPolicy retry_policy(const Settings& s) {
  RetryPolicy policy;
  policy.retries = static_cast<int>(s.retries);
  policy.log = [](const std::string& line) { terminal::write_note(line); };
  return policy;
}

}  // namespace

// The status line on standard error: what the run has done so far, redrawn four times a
// second while the workers run, with the speed of the last few seconds.
class ProgressLine {
 public:
  ProgressLine(OutcomePtr outcome, InventoryPtr media_urls)
      : thread_([this, outcome = std::move(outcome), media_urls = std::move(media_urls)](std::stop_token stop) {
          draw_until(stop, *outcome, *media_urls);
        }) {}
  ~ProgressLine() {
    thread_.request_stop();
    thread_.join();
    terminal::set_status("");
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  static constexpr auto PERIOD = std::chrono::milliseconds(250);
  static constexpr std::size_t WINDOW = 12;  // samples: three seconds

  void draw_until(std::stop_token stop, const RunOutcome& outcome, const Inventory& media_urls) {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
    std::mutex mutex;
    std::condition_variable_any tick;
    std::unique_lock lock(mutex);
    for (;;) {  // one frame more once stopped: the last one shows the final counts
      const RunOutcome::Counts c = outcome.counts();
      const auto now = std::chrono::steady_clock::now();
      samples.emplace_back(now, c.bytes);
      if (samples.size() > WINDOW) samples.pop_front();
      const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
      const double rate = seconds > 0 ? static_cast<double>(c.bytes - samples.front().second) / seconds : 0;
      char text[256];
      std::snprintf(text, sizeof text, "page %llu, %zu found, %llu written, %llu skipped, %llu failed, %.1f MiB/s",
                    static_cast<unsigned long long>(c.pages), media_urls.so_far(),
                    static_cast<unsigned long long>(c.written), static_cast<unsigned long long>(c.skipped),
                    static_cast<unsigned long long>(c.failed), rate / (1024.0 * 1024.0));
      terminal::set_status(text);
      if (stop.stop_requested()) break;
      tick.wait_for(lock, stop, PERIOD, [] { return false; });
    }
  }

  std::jthread thread_;
};

namespace {

// The options of the request the settings ask for.
RunOptions run_options(const Settings& s, Request request, const CommentAccess& comments) {
  RunOptions o;
  o.request = std::move(request);
  o.root_folder = s.root_folder;
  o.removed_folder_suffix = s.removed_folder_suffix;
  o.should_save = s.should_save;
  o.overwrite = s.overwrite;
  o.pause_find = s.pause_find;
  o.get_image_only = s.get_image_only;
  o.get_image_with_video = s.get_image_with_video;
  o.sleeptime = s.sleeptime;
  o.max_save_workers = s.max_save_workers;
  o.headers = s.headers;
  o.site_host = s.site_host;
  o.comments = comments;
  o.retry = retry_policy(s);
  o.stop_after_saved = s.stop_after_saved > 0 ? static_cast<std::uint64_t>(s.stop_after_saved) : 0;
  o.write_metadata = s.write_metadata;
  o.sync_files = s.sync_files;
  o.post_file_times = s.file_times == FILE_TIMES_POST;
  return o;
}

}  // namespace

int fail_before_run(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ExitProgram& e) {
    return e.status;
  } catch (const Interrupted&) {
    return 0;
  } catch (...) {
    // Nothing runs yet and there is no log: say it on the error stream.
    write_error_line(failure_text(failure));
    return 1;
  }
}

Session::Session(CommentAccess comments) : comments_(std::move(comments)) {}

Session::~Session() = default;

void Session::start_printer() {
  if (print_future_ && !print_future_->done()) return;
  print_future_ = start_worker([logq = logq_] { print_from_pq(*logq); });
  print_future_->add_done_callback([logq = logq_](WorkerHandle& handle) {
    const auto failure = handle.exception();
    if (failure && !is_interrupt(failure)) logq->put(report_line(failure));
  });
  print_future_->add_done_callback(log_failure_reporter(log_failed_));
}

namespace {

// "gagfetch: {label}: ..." for each line of a summary.
std::string with_label(const std::string& text, const std::string& label) {
  static constexpr std::string_view kStart = "gagfetch: ";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(kStart)) {
      out.append(kStart).append(label).append(": ").append(line.substr(kStart.size()));
    } else {
      out.append(line);
    }
    at = end;
  }
  return out;
}

}  // namespace

std::vector<PlannedRequest> plan_requests(const Settings& s, const std::vector<WrittenRequest>& given) {
  std::vector<PlannedRequest> plan;
  std::optional<GAG_SUBTYPE> file_subtype;
  if (!s.gag_subtype.empty()) file_subtype = gag_subtype_from_name(s.gag_subtype);
  auto add = [&](const WrittenRequest& written) {
    const GAG_SUBTYPE sub = written.resolved_subtype(file_subtype);
    const std::string token = written.kind == GAG_TYPE::DEFAULT ? "9gag_" + std::string(value(sub)) : written.token;
    plan.push_back(PlannedRequest{Request{written.kind, token, sub}, written.label(file_subtype)});
  };
  if (!given.empty()) {
    for (const WrittenRequest& written : given) add(written);
    return plan;
  }
  // The file's own request. The reading has checked both names.
  const auto kind = gag_type_from_name(s.gag_type);
  if (!kind || !file_subtype) throw LookupError("gag_type or gag_subtype names no member");
  add(WrittenRequest{*kind, *kind == GAG_TYPE::DEFAULT ? "" : s.token, file_subtype});
  return plan;
}

std::string not_run_list(const std::vector<std::string>& labels) {
  std::string listed;
  const std::size_t shown = std::min(labels.size(), NOT_RUN_LABELS_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) listed += (i == 0 ? "" : ", ") + labels[i];
  if (labels.size() > shown) listed += ", ... and " + std::to_string(labels.size() - shown) + " more";
  return listed;
}

std::string unreachable_line(const std::string& host, const std::string& reason,
                             const std::vector<std::string>& not_run) {
  return "gagfetch: " + host + " cannot be reached (" + reason + "); not run: " + not_run_list(not_run);
}

int exit_status(int status, const SessionFacts& facts) {
  if (facts.aborted) return interrupt::ABORT_STATUS;
  const bool failed = facts.log_failed || facts.request_failed || facts.request_refused;
  return status == 0 && failed ? SOMETHING_FAILED_STATUS : status;
}

int Session::run() {
  // Read the configuration afresh and plan the requests.
  settings::reading();
  const Settings& s = settings::current();
  plan_ = plan_requests(s, settings::requests());
  many_ = plan_.size() > 1;
  // Where one night's lines begin when the log file is read back.
  terminal::write_log_only("gagfetch " + std::string(kVersion) + ": " + std::to_string(plan_.size()) + " requests");

  // Without a root folder there is nowhere to save, for any request.
  if (s.should_save) {
    if (const auto problem = root_folder_problem(s.root_folder)) return SOMETHING_FAILED_STATUS;
  }

  if (settings::archive_args().refetch_missing && (s.archive.empty() || !s.should_save)) {
    write_error_line("--refetch-missing needs an archive (--archive FILE or the archive key) and should_save = True");
    return 1;
  }
  // The archive is opened before anything starts: one that cannot be used ends the program here.
  if (!s.archive.empty() && !archive_) {
    try {
      open_archive(s.archive);
    } catch (const ArchiveError& e) {
      write_error_line(e.what());
      return 1;
    }
  }

  // One printer and one transport for every request: its connections, TLS sessions and DNS
  // answers serve the next request too.
  logq_ = std::make_shared<LockedList>();
  transport_ = make_curl_transport(http_options(s));
  session_started_ = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    interrupt::control().enter(StopPhase::between_requests);
    // What is left of the pacer's gap since the last list request to this request's host is
    // waited here, where a signal ends the session before the request starts.
    const std::string host = list_host(plan_[i].request, s.site_host, comments_.comment_host);
    // A service that a request before could not reach at all is not tried again this run.
    if (const auto down = unreachable_.find(host); down != unreachable_.end() && !interrupt::token().stop_requested()) {
      down->second.not_run.push_back(plan_[i].label);
      continue;
    }
    if (interrupt::token().stop_requested() || !interrupt::wait_for(pacer_->time_left(host))) {
      not_run_from(i);
      break;
    }
    if (many_) {
      // The lines of the request before are all written before the log file's label changes.
      try {
        logq_->wait_written(interrupt::token());
      } catch (const Interrupted&) {
        not_run_from(i);
        break;
      }
      terminal::set_log_label(plan_[i].label);
    }
    try {
      run_request(s, plan_[i]);
    } catch (const Interrupted&) {
      stop_current();
      not_run_from(i + 1);
      break;
    } catch (const ArchiveError& e) {
      // A damaged archive is said once and written no more; the request cannot run without it.
      if (!e.damaged()) throw;
      run_broke_ = report_line_text(std::current_exception());
      if (recorder_) {
        recorder_->report(e);
      } else {
        write_error_line(e.what());
      }
      archive_failed_ = true;
      stop_current();
    } catch (const std::exception&) {
      // Alone, a request that cannot go on ends the program; among others, only itself.
      if (!many_) throw;
      give_up_current(plan_[i].label, std::current_exception());
    }
  }
  if (many_) {
    // What follows belongs to no one request; a second signal does not wait for the printer.
    try {
      logq_->wait_written(interrupt::abort_token());
    } catch (const Interrupted&) {
    }
    terminal::set_log_label("");
  }
  for (const auto& [host, down] : unreachable_) {
    if (down.not_run.empty()) continue;
    terminal::write_error(unreachable_line(host, down.reason, down.not_run) + "\n");
    facts_.request_failed = true;
  }
  if (!not_run_.empty()) {
    std::string by = interrupt::stop_signal_name();
    if (by.empty()) by = "a signal";
    terminal::write_error("gagfetch: stopped by " + by + "; not run: " + not_run_list(not_run_) + "\n");
  }
  if (print_future_) {
    logq_->put(END_MARKER);
  }
  return 0;
}

void Session::give_up_current(const std::string& label, const std::exception_ptr& failure) {
  const std::string line = report_line(failure);
  start_printer();
  logq_->put(line);
  // The log's lines carry no label: the error stream says which request it was.
  terminal::write_error("gagfetch: " + label + ": " + line.substr(0, line.find_last_not_of('\n') + 1) + "\n");
  facts_.request_failed = true;
  run_broke_ = report_line_text(failure);
  stop_current();
}

void Session::not_run_from(std::size_t first) {
  for (std::size_t i = first; i < plan_.size(); ++i) not_run_.push_back(plan_[i].label);
}

void Session::run_request(const Settings& s, const PlannedRequest& planned) {
  RunOptions options = run_options(s, planned.request, comments_);
  // Saved posts are private: their list requests carry the login cookies.
  if (planned.request.kind == GAG_TYPE::USER_SAVED) {
    set_header(options.headers, "Cookie", "PHPSESSID=" + s.PHPSESSID + ";session=" + s.session);
  }
  options.label = planned.label;
  options.refetch_missing = settings::archive_args().refetch_missing;
  const RunServices services{transport_, system_clock(), logq_, Stops{interrupt::abort_token(), interrupt::token()},
                             archive_, recorder_, folder_sync_, pacer_};
  run_ = std::make_unique<RunContext>(std::move(options), services);
  run_label_ = planned.label;

  // One process at a time saves into a media folder; listing takes no lock.
  if (s.should_save) {
    FolderLockAttempt attempt = FolderLock::try_acquire(run_->media_folder());
    if (!attempt) {
      terminal::write_error(folder_in_use_line(planned.label, run_->media_folder(), attempt.holder) + "\n");
      facts_.request_refused = true;
      run_.reset();
      return;
    }
    run_->keep_folder_lock(std::move(*attempt.lock));
  }

  // Start the printer, the finder and the savers, and the status line when it can be drawn.
  interrupt::control().enter(StopPhase::listing);
  run_started_ = std::chrono::steady_clock::now();
  start_printer();
  run_->start_finder();
  if (s.progress && terminal::status_line_possible()) {
    terminal::enable_status(true);
    progress_line_ = std::make_unique<ProgressLine>(run_->outcome(), run_->media_urls());
  }
  if (s.should_save) run_->start_savers();

  // Pace the finder until it ends or the user stops.
  run_->keep_running_find(settings::is_interactive_session(), console_reader());
  // The savers work through what was found. A signal from now on stops them in order as it
  // would during the listing: each finishes the file in hand and takes no more. One that came
  // before this point has asked for the same and is acted on at once.
  interrupt::control().enter(StopPhase::draining);
  const bool stopped = run_->wait_for_workers(interrupt::token());
  interrupt::control().enter(StopPhase::ending);
  if (stopped) {
    // As a stop during the listing ends: no offer to delete, no "All threads exited.".
    run_->release_folder();
    end_request();
    return;
  }
  run_->offer_to_delete_folder(console_reader());
  run_->release_folder();
  logq_->put("All threads exited.");
  end_request();
}

void Session::stop_current() {
  // The stop is asked for now and the workers are waited for: a first signal meanwhile asks
  // for nothing more, a second one aborts them.
  interrupt::control().enter(StopPhase::draining);
  if (run_) {
    run_->stop();
    wait_all(run_->handles());
    run_->release_folder();
    end_request();
  }
}

void Session::end_request() {
  progress_line_.reset();
  if (!run_ || !run_started_) {
    // A request that failed before it started (its folder could not be made) has no counts.
    if (run_ && run_broke_) failed_before_start_[run_label_] = *run_broke_;
    run_.reset();
    run_broke_.reset();
    return;
  }
  // What the run renamed is on the disk before the run's outcome is recorded; a failure is
  // told once, at the end.
  run_->sync_folders();
  // A failure of the archive is told once, by the recorder, whichever write meets it first.
  if (recorder_ && !recorder_->guard([&] { run_->record_in_archive(); })) archive_failed_ = true;
  // A request the user's signal cut says so; a reason given earlier (an answer) stays.
  if (const std::string by = interrupt::stop_signal_name(); !by.empty()) {
    run_->outcome()->stopped(by, RunOutcome::Stop::signal);
  }
  RequestReport report;
  report.label = run_label_;
  report.media_folder = run_->media_folder();
  report.broke = std::exchange(run_broke_, std::nullopt);
  report.counts = run_->outcome()->counts();
  report.elapsed = std::chrono::steady_clock::now() - *run_started_;
  report.saving = run_->options().should_save;
  report.found = run_->media_urls()->so_far();
  report.failed = run_->outcome()->something_failed();
  if (report.counts.unreachable) unreachable_.try_emplace(run_->list_host(), Unreachable{*report.counts.unreachable, {}});
  reports_.push_back(std::move(report));
  run_.reset();
  run_started_.reset();
}

std::string Session::summaries() const {
  std::string text;
  RunOutcome::Counts total;
  std::size_t found = 0;
  for (const RequestReport& report : reports_) {
    const std::string summary = summary_text(report.counts, report.elapsed, report.saving, report.found);
    text += many_ ? with_label(summary, report.label) : summary;
    const RunOutcome::Counts& c = report.counts;
    total.written += c.written;
    total.skipped += c.skipped;
    total.known += c.known;
    total.failed += c.failed;
    total.bytes += c.bytes;
    total.metadata += c.metadata;
    total.metadata_failed += c.metadata_failed;
    total.pages += c.pages;
    for (const auto& failure : c.first_failures) {
      if (total.first_failures.size() < RunOutcome::KEPT_FAILURES) total.first_failures.push_back(failure);
    }
    found += report.found;
  }
  if (many_) {
    if (const std::string by = interrupt::stop_signal_name(); !by.empty()) total.stopped_by = by;
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - session_started_.value_or(std::chrono::steady_clock::now());
    const bool saving = reports_.empty() || reports_.front().saving;
    text += with_label(summary_text(total, elapsed, saving, found), std::to_string(plan_.size()) + " requests");
  }
  // The failed addresses once, after every summary.
  return text + failures_text(total);
}

std::vector<RequestRecord> Session::request_records() const {
  std::map<std::string, const RequestReport*> ran;
  for (const RequestReport& report : reports_) ran.emplace(report.label, &report);
  std::vector<RequestRecord> records;
  for (const PlannedRequest& planned : plan_) {
    RequestRecord record;
    record.label = planned.label;
    const auto found = ran.find(planned.label);
    if (found == ran.end()) {
      record.media_folder = media_folder_path(settings::current().root_folder, planned.request);
      if (const auto failed = failed_before_start_.find(planned.label); failed != failed_before_start_.end()) {
        record.end = RequestEnd::error;
        record.error = failed->second;
      }
      records.push_back(std::move(record));
      continue;
    }
    const RequestReport& report = *found->second;
    record.media_folder = report.media_folder;
    record.counts = report.counts;
    record.end = request_end(report.counts, report.broke.has_value());
    record.error = report.broke ? report.broke : report.counts.listing_failure;
    records.push_back(std::move(record));
  }
  return records;
}

int report_run(const std::string& path, std::chrono::system_clock::time_point started, int status,
               const Session* session) {
  RunRecord run;
  run.version = kVersion;
  run.started = started;
  run.ended = std::chrono::system_clock::now();
  run.status = status;
  if (session) run.requests = session->request_records();
  try {
    write_report(path, report_json(run));
  } catch (const std::exception&) {
    write_error_line(failure_text(std::current_exception()));
    return status == 0 ? SOMETHING_FAILED_STATUS : status;
  }
  return status;
}

void Session::open_archive(const std::string& path) {
  archive_ = ArchiveStore::open(path);
  // A batch that cannot be written is said once; the run then ends with status 3.
  recorder_ = std::make_shared<Recorder>(
      *archive_, [](const std::string& line) { terminal::write_error(line + "\n"); }, std::chrono::seconds(1),
      record_only_durable(folder_sync_));
}

int Session::finish(int status) {
  terminal::set_log_label("");
  progress_line_.reset();
  terminal::enable_status(false);
  end_request();
  facts_.aborted = interrupt::abort_requested();
  facts_.log_failed = log_failed_->load();
  for (const RequestReport& report : reports_) facts_.request_failed = facts_.request_failed || report.failed;
  // A batch of the archive that could not be written leaves media unrecorded.
  if (archive_failed_ || (recorder_ && recorder_->failed())) facts_.request_failed = true;
  // Files whose names may not survive a power cut: with an archive they stay owed.
  if (const auto failure = folder_sync_->first_failure()) {
    write_error_line(*failure + "; files written since may be lost in a power cut");
    facts_.request_failed = true;
  }
  // An archive deleted or replaced meanwhile took what this run wrote with it.
  if (archive_ && !archive_->still_in_place()) {
    write_error_line(archive_->path() + ": the archive was deleted or replaced while this run wrote it");
    facts_.request_failed = true;
  }
  // A log file that took no more lines was said on the error stream when it failed.
  facts_.log_failed = facts_.log_failed || terminal::log_file_failed();
  const int final_status = exit_status(status, facts_);
  // A quiet run tells what it did only when something went wrong; the log file always has it.
  if (!terminal::quiet() || final_status != 0) {
    terminal::write_error(summaries());
  } else {
    terminal::write_log_only(summaries());
  }
  // The summaries may be the first lines the log file refuses.
  facts_.log_failed = facts_.log_failed || terminal::log_file_failed();
  if (!facts_.aborted && !refresh_gallery()) facts_.request_failed = true;
  return exit_status(status, facts_);
}

bool Session::refresh_gallery() {
  const Settings& s = settings::current();
  // A session a signal stopped ends as soon as it can; the next run refreshes the gallery.
  if (s.gallery.empty() || interrupt::token().stop_requested()) return true;
  std::uint64_t written = 0;
  for (const RequestReport& report : reports_) written += report.counts.written;
  if (written == 0) return true;
  if (!archive_) {
    write_error_line("the gallery key needs an archive: --archive FILE or the archive key");
    return false;
  }
  try {
    return build_gallery(*archive_, s.gallery, s.max_save_workers,
                         [](const std::string& line) { terminal::write_error(line + "\n"); });
  } catch (const GalleryError& e) {
    write_error_line(e.what());
  } catch (const ArchiveError& e) {
    write_error_line(e.what());
  } catch (const std::exception& e) {
    write_error_line("gallery: " + printable(e.what()));
  }
  return false;
}

int Session::fail(const std::exception_ptr& failure) {
  bool interrupted = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ExitProgram& e) {
    return e.status;
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (...) {
    if (!logq_) return fail_before_run(failure);
  }
  if (!logq_) return 0;
  if (!interrupted) {
    if (run_) run_broke_ = report_line_text(failure);
    logq_->put(report_line(failure));
    // The log may be quiet, or appended to a file nobody reads: a run that ends on a failure
    // says why where a scheduler looks.
    write_error_line(failure_text(failure));
  }
  start_printer();
  // The run is stopped and its workers waited for: as after a stop, a first signal meanwhile
  // changes nothing, a second one aborts them.
  interrupt::control().enter(StopPhase::draining);
  if (run_) {
    run_->stop();
    wait_all(run_->handles());
    run_->release_folder();
  } else {
    logq_->put("Requesting stop on all threads...");
  }
  logq_->put(END_MARKER);
  print_future_->wait_until(std::nullopt);
  return interrupted ? 0 : 1;
}

}  // namespace gagfetch::controller
