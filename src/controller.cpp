#include "controller.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "archive_store.h"
#include "console.h"
#include "errors.h"
#include "curl_transport.h"
#include "request_label.h"
#include "settings.h"
#include "terminal.h"
#include "text.h"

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

// Trust and time limits of every transfer, as configured.
HttpOptions http_options(const Settings& s) {
  return HttpOptions{s.ca_file, s.connect_timeout, s.read_timeout, s.reuse_connections};
}

// Retries are told on standard error, so that the log stays what it always was, and their
// waits give way to Ctrl-C at once.
RetryPolicy retry_policy(const Settings& s) {
  RetryPolicy policy;
  policy.retries = static_cast<int>(s.retries);
  policy.log = [](const std::string& line) { terminal::write_error(line + "\n"); };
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

int Session::run() {
  // Read the configuration afresh and look the request up.
  settings::reading();
  Settings& s = settings::mutable_current();
  // The reading has checked both names and the savers' settings.
  const auto kind = gag_type_from_name(s.gag_type);
  const auto sub = gag_subtype_from_name(s.gag_subtype);
  if (!kind || !sub) throw LookupError("gag_type or gag_subtype names no member");

  // Saved posts are private: the list requests carry the login cookies.
  if (*kind == GAG_TYPE::USER_SAVED) set_header(s.headers, "Cookie", "PHPSESSID=" + s.PHPSESSID + ";session=" + s.session);

  // Set up the request; without a root folder there is nowhere to save.
  const std::string token = *kind == GAG_TYPE::DEFAULT ? "9gag_" + std::string(value(*sub)) : s.token;

  // The archive is opened before anything starts: one that cannot be used ends the program here.
  if (!s.archive.empty() && !archive_) {
    try {
      open_archive(s.archive);
    } catch (const ArchiveError& e) {
      write_error_line(e.what());
      return 1;
    }
  }

  logq_ = std::make_shared<LockedList>();
  const RunServices services{make_curl_transport(http_options(s)), system_clock(), logq_,
                             Stops{interrupt::abort_token(), interrupt::token()}, archive_, recorder_};
  RunOptions options = run_options(s, Request{*kind, token, *sub}, comments_);
  options.label = request_label(*kind, s.token, *sub);
  run_ = std::make_unique<RunContext>(std::move(options), services);
  if (s.should_save) {
    if (const auto problem = root_folder_problem(s.root_folder)) {
      run_.reset();
      return SOMETHING_FAILED_STATUS;
    }
  }

  // Start the printer, the finder and the savers, and the status line when it can be drawn.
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
  // What may still run are downloads that END_MARKER or the stop ends: a signal from now on
  // aborts them. Every line a worker logs comes before the end of the log.
  if (!run_->workers_done()) {
    interrupt::abort_on_next();
    // A signal that came after the listing ended but before the line above asked for the same:
    // it is told again, and so aborts what is left.
    if (interrupt::token().stop_requested() && !interrupt::abort_requested()) ::kill(::getpid(), SIGINT);
    run_->wait_for_workers();
  }
  run_->offer_to_delete_folder(console_reader());
  interrupt::abort_on_next();
  logq_->put("All threads exited.");
  logq_->put(END_MARKER);
  return 0;
}

void Session::open_archive(const std::string& path) {
  archive_ = ArchiveStore::open(path);
  // A batch that cannot be written is said once; the run then ends with status 3.
  recorder_ = std::make_shared<Recorder>(*archive_, [](const std::string& line) { terminal::write_error(line + "\n"); });
}

int Session::finish(int status) {
  progress_line_.reset();
  terminal::enable_status(false);
  const bool ran = run_started_ && run_;
  if (ran) {
    try {
      run_->record_in_archive();
    } catch (const ArchiveError& e) {
      write_error_line(e.what());
      archive_failed_ = true;
    }
  }
  if (ran) {
    // A run the user's signal cut says so; a reason given earlier (an answer) stays.
    if (const std::string by = interrupt::stop_signal_name(); !by.empty()) run_->outcome()->stopped(by);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - *run_started_;
    const RunOutcome::Counts counts = run_->outcome()->counts();
    terminal::write_error(summary_text(counts, elapsed, run_->options().should_save, run_->media_urls()->so_far()));
    terminal::write_error(failures_text(counts));
  }
  if (interrupt::abort_requested()) return interrupt::ABORT_STATUS;
  const bool failed = log_failed_->load() || (ran && run_->outcome()->something_failed()) || archive_failed_ ||
                      (recorder_ && recorder_->failed());
  return status == 0 && failed ? SOMETHING_FAILED_STATUS : status;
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
  if (!interrupted) logq_->put(report_line(failure));
  start_printer();
  // The stop is asked for now: a signal while it waits for the workers aborts them.
  interrupt::abort_on_next();
  if (run_) {
    run_->stop();
    wait_all(run_->handles());
  } else {
    logq_->put("Requesting stop on all threads...");
  }
  logq_->put(END_MARKER);
  print_future_->wait_until(std::nullopt);
  return interrupted ? 0 : 1;
}

}  // namespace gagfetch::controller
