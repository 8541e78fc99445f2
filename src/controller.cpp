#include "controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "archive.h"
#include "download_postcomments_media.h"
#include "download_posts_media.h"
#include "errors.h"
#include "files.h"
#include "http_client.h"
#include "settings.h"
#include "terminal.h"

namespace gagfetch::controller {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the saver launch gives the finder before it looks whether anything was found.
constexpr auto SAVER_LAUNCH_DELAY = 500ms;
// How long the dialogue waits for the launch's workers once the finder has ended.
constexpr auto FINAL_WAIT = 5s;
// The exit status of a run that ended but in which something failed: an address, the
// listing, or the log itself.
constexpr int SOMETHING_FAILED_STATUS = 3;

// Set once the printer could not write the log: the run goes on, but does not end as a success.
std::atomic<bool> log_failed{false};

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
WorkerHandle::Callback log_failure_reporter() {
  return [](WorkerHandle& handle) {
    const auto failure = handle.exception();
    if (!failure || log_failed.exchange(true)) return;
    write_error_line(failure_text(failure));
  };
}

// A finder that fails still ends its stream, so that the savers and the dialogue do not wait
// for ever for an END_MARKER or a find cycle that would never come; the run's outcome keeps
// why the listing ended early.
WorkerHandle::Callback finder_stream_closer(InventoryPtr media_urls, SignalPtr find_cycle_done, OutcomePtr outcome) {
  return [media_urls = std::move(media_urls), find_cycle_done = std::move(find_cycle_done),
          outcome = std::move(outcome)](WorkerHandle& handle) {
    const std::exception_ptr failure = handle.exception();
    if (!failure) return;
    if (!is_interrupt(failure)) {  // an abort by the user is no failure of the listing
      outcome->listing_failed(report_text(failure));
    }
    media_urls->put(END_MARKER);
    media_urls->task_done();
    find_cycle_done->set();
  };
}

std::vector<HandlePtr> launch_handles(const RequestState& st) {
  std::vector<HandlePtr> handles;
  if (st.find_future) handles.push_back(st.find_future);
  handles.insert(handles.end(), st.save_futures.begin(), st.save_futures.end());
  return handles;
}

// Retries are told on standard error, so that the log stays what it always was, and their
// waits give way to Ctrl-C at once.
RetryPolicy retry_policy(const Settings& s) {
  RetryPolicy policy;
  policy.retries = static_cast<int>(s.retries);
  policy.log = [](const std::string& line) { terminal::write_error(line + "\n"); };
  policy.wait = [](std::chrono::seconds delay) { return interrupt::wait_for(delay); };
  return policy;
}

// Keeping an archive current is part of saving. The saved names are taken before the finder
// starts, so that nothing this run writes counts as saved; by the savers' rules, and before
// they start, so they are the names the savers will skip.
void keep_archive(FinderConfig& config, const Settings& s, const RequestState& st) {
  if (!s.should_save) return;
  if (s.stop_after_saved > 0) {
    config.saved_names =
        std::make_shared<const NameSet>(saved_names(*st.media_folder, *st.removed_folder, s.overwrite));
    config.stop_after_saved = static_cast<std::uint64_t>(s.stop_after_saved);
  }
  if (s.write_metadata) {
    config.metadata = std::make_shared<const MetadataWriter>(*st.media_folder, s.overwrite, config.outcome);
  }
}

FinderConfigPtr finder_config(const Settings& s, const OutcomePtr& outcome) {
  FinderConfig config{s.headers, s.site_host, http_options(s), retry_policy(s), outcome};
  keep_archive(config, s, state());
  return std::make_shared<const FinderConfig>(std::move(config));
}

SaverConfigPtr saver_config(const Settings& s, const OutcomePtr& outcome) {
  return std::make_shared<const SaverConfig>(SaverConfig{http_options(s), retry_policy(s), outcome});
}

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

// When the run started, for the summary; and the status line while it runs.
std::optional<std::chrono::steady_clock::time_point> run_started;
std::unique_ptr<ProgressLine> progress_line;

std::string tv_word(bool should_save) { return should_save ? "processed" : "ignored"; }

}  // namespace

RequestState& state() {
  static RequestState instance;
  return instance;
}

std::string media_folder_name(GAG_TYPE gag_type, const std::string& token) {
  if (gag_type == GAG_TYPE::DEFAULT) return token;
  std::string cleaned;
  for (char c : token) {
    if (std::string_view("\\/*?:\"<>|").find(c) == std::string_view::npos) cleaned += c;
  }
  return std::string(folder_prefix(gag_type)) + "_" + cleaned;
}

void configure(std::optional<GAG_TYPE> g_type, const std::string& for_token, GAG_SUBTYPE g_stype) {
  RequestState& st = state();
  stop_all(false);
  if (g_type) {
    st.token = *g_type == GAG_TYPE::DEFAULT ? "9gag_" + std::string(value(g_stype)) : for_token;
    st.gag_type = g_type;
    st.gag_subtype = g_stype;
    const Settings& s = settings::current();
    const std::string folder = media_folder_name(*g_type, *st.token);
    st.media_folder = (fs::path(s.root_folder) / folder).string();
    st.removed_folder = (fs::path(s.root_folder) / (folder + "_" + s.removed_folder_suffix)).string();
  }
  st.media_folder_created = false;
  st.media_urls = std::make_shared<Inventory>();
  st.data_urls = std::make_shared<DataUrls>();
  st.outcome = std::make_shared<RunOutcome>();
  if (!st.logq) st.logq = std::make_shared<LockedList>();
  st.continue_find->clear();
  st.continue_save->clear();
  st.find_cycle_done->clear();
}

void stop_all(bool stop_logq) {
  RequestState& st = state();
  if (st.logq) st.logq->put("Requesting stop on all threads...");
  st.token.reset();
  st.gag_type.reset();
  st.gag_subtype.reset();
  st.media_folder.reset();
  st.removed_folder.reset();
  st.media_urls.reset();
  st.data_urls.reset();
  // The stops come before the continue signals: a worker they wake must find its stop set.
  for (const auto& handle : launch_handles(st)) {
    if (auto stop = handle->request_stop()) stop->set();
  }
  st.continue_find->set();
  st.continue_save->set();
  st.find_cycle_done->clear();
  if (stop_logq) {
    wait_all(launch_handles(st));
    if (st.logq) st.logq->put(END_MARKER);
  }
  st.find_future.reset();
  st.save_futures.clear();
}

WorkerHandle::Callback handle_future_exception(LogPtr logq) {
  return [logq = std::move(logq)](WorkerHandle& handle) {
    const auto failure = handle.exception();
    // A worker ended by the user's abort: nothing of the request failed.
    if (!failure || is_interrupt(failure)) return;
    logq->put(report_line(failure));
  };
}

void printlog(const LogPtr& pq) {
  RequestState& st = state();
  if (st.print_future && !st.print_future->done()) return;
  st.print_future = start_worker([pq] { print_from_pq(*pq); });
  st.print_future->add_done_callback(handle_future_exception(pq));
  st.print_future->add_done_callback(log_failure_reporter());
}

void find_media_urls() {
  RequestState& st = state();
  if (st.find_future) {
    if (auto stop = st.find_future->request_stop()) stop->set();
  }
  auto request_stop = std::make_shared<Signal>();
  const Settings& s = settings::current();
  const GAG_TYPE kind = *st.gag_type;
  const FinderConfigPtr config = finder_config(s, st.outcome);
  std::function<void()> work;
  if (kind == GAG_TYPE::POST_COMMENTS) {
    work = [token = *st.token, mu = st.media_urls, du = st.data_urls, logq = st.logq, cf = st.continue_find,
            request_stop, fcd = st.find_cycle_done, io = s.get_image_only, iwv = s.get_image_with_video, config] {
      find_media_urls_from_all_postcomments(token, mu, du, logq, cf, request_stop, fcd, io, iwv, config);
    };
  } else {
    work = [token = *st.token, mu = st.media_urls, du = st.data_urls, logq = st.logq, cf = st.continue_find,
            request_stop, fcd = st.find_cycle_done, io = s.get_image_only, iwv = s.get_image_with_video, kind,
            sub = *st.gag_subtype, config] {
      find_media_urls_from_all_userstuff(token, mu, du, logq, cf, request_stop, fcd, io, iwv, kind, sub, config);
    };
  }
  st.find_future = start_worker(std::move(work));
  st.find_future->attach_request_stop(request_stop);
  st.find_future->add_done_callback(handle_future_exception(st.logq));
  st.find_future->add_done_callback(finder_stream_closer(st.media_urls, st.find_cycle_done, st.outcome));
}

void save_media(bool overwrite, double sleeptime) {
  RequestState& st = state();
  interrupt::wait_for(SAVER_LAUNCH_DELAY);
  interrupt::throw_if_requested();
  if (st.find_future && st.find_future->done() && st.media_urls->so_far() == 0) {
    st.logq->put_many({"There seems to be a problem in reaching 9gag or parsing response for \"" +
                           std::string(value(*st.gag_type)) + "/" + *st.token + "\".",
                       "Check the type of request, token, and auth keys (if needed). Save threads will not be "
                       "initiated."});
    return;
  }
  auto excluded = std::make_shared<const NameSet>(get_removed_filenames(*st.removed_folder));
  st.media_folder_created = create_folder(*st.media_folder);
  remove_stale_temporary_files(*st.media_folder);
  auto existing = std::make_shared<const NameSet>(overwrite ? NameSet{} : existing_file_names(*st.media_folder));
  save_complete().clear();
  st.continue_save->set();
  for (const auto& handle : st.save_futures) {
    if (auto stop = handle->request_stop()) stop->set();
  }
  st.save_futures.clear();
  auto request_stop = std::make_shared<Signal>();
  const Settings& s = settings::current();
  const SaverConfigPtr config = saver_config(s, st.outcome);
  for (long long i = 0; i < s.max_save_workers; ++i) {
    auto handle = start_worker([mu = st.media_urls, logq = st.logq, folder = *st.media_folder, existing, excluded,
                                cs = st.continue_save, request_stop, overwrite, sleeptime, config] {
      save_media_worker(mu, logq, folder, existing, excluded, cs, request_stop, overwrite, sleeptime, config);
    });
    handle->attach_request_stop(request_stop);
    handle->add_done_callback(handle_future_exception(st.logq));
    st.save_futures.push_back(handle);
  }
}

void keep_running_find(bool interactive, LineReader& reader) {
  RequestState& st = state();
  const Settings& s = settings::current();
  const std::vector<HandlePtr> current_futures = launch_handles(st);
  const HandlePtr finder = st.find_future;
  const InventoryPtr media_urls = st.media_urls;
  const LogPtr logq = st.logq;
  const auto interrupt = interrupt::token();
  // The finder has ended once its handle says so or once it has closed its stream: its last
  // act, signalling the end of its cycle, can come a moment before its handle reads finished.
  auto finder_ended = [&] { return !finder || finder->done() || media_urls->ended(); };

  while (!finder_ended()) {
    st.find_cycle_done->wait(interrupt);
    if (finder_ended()) break;
    if (s.pause_find) {
      if (s.should_save) media_urls->join(interrupt);
      if (media_urls->historic_empty()) break;
      if (finder_ended()) break;
      logq->put("\nTotal media files " + tv_word(s.should_save) + " so far: " + std::to_string(media_urls->so_far()));
      const std::string question = "Enter s to stop here, 'Enter' to continue finding more media...";
      std::optional<std::string> answer;
      {
        // Nothing is drawn below a question while it waits for its answer.
        const terminal::StatusHold hold;
        if (interactive) {
          logq->wait_written(interrupt);
          answer = reader.read_line(question);
        } else {
          logq->put(question);
          answer = reader.read_line();
          if (answer && !answer->empty()) write_console_line("");
        }
      }
      // With no more input there is nobody to ask again: stop here.
      if (!answer || *answer == "s" || *answer == "S") {
        stop_all();
        break;
      }
    }
    st.find_cycle_done->clear();
    st.continue_find->set();
  }

  wait_all(current_futures, FINAL_WAIT, interrupt);

  if (st.media_urls && media_urls->so_far() == 0 && st.media_folder_created && st.media_folder &&
      fs::exists(*st.media_folder)) {
    const std::string folder = *st.media_folder;
    logq->put("");
    logq->wait_written(interrupt);
    const terminal::StatusHold hold;
    const auto answer = reader.read_line(
        "No media urls were found and saved, do you want to delete the folder I had created - " + folder + "? y/[n]: ");
    if (answer && (*answer == "y" || *answer == "Y")) {
      std::error_code ec;
      if (fs::remove(folder, ec)) {
        logq->put("Folder deleted.");
      } else {
        logq->put("Could not delete " + folder + ": " + (ec ? ec.message() : "it is gone"));
      }
    }
  }
}

int run() {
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
  configure(kind, s.token, *sub);
  if (s.should_save && !fs::exists(s.root_folder)) {
    write_console_line("Root folder \"" + s.root_folder + "\" does not exist, cannot continue!");
    // Shells expand "~"; this program takes the path as written.
    if (s.root_folder.starts_with("~")) {
      settings::print_warning(settings::where("root_folder") + ": \"~\" in root_folder is not expanded; " +
                              "write the whole path, such as \"/home/jo/memes\"");
    }
    return 0;
  }

  // Start the printer, the finder and the savers, and the status line when it can be drawn.
  RequestState& st = state();
  run_started = std::chrono::steady_clock::now();
  printlog(st.logq);
  find_media_urls();
  if (s.progress && terminal::status_line_possible()) {
    terminal::enable_status(true);
    progress_line = std::make_unique<ProgressLine>(st.outcome, st.media_urls);
  }
  if (s.should_save) save_media(s.overwrite, s.sleeptime);

  // Pace the finder until it ends or the user stops, then end the printer.
  keep_running_find(settings::is_interactive_session(), console_reader());
  // What may still run are downloads that END_MARKER ends: a signal from now on aborts them.
  interrupt::abort_on_next();
  st.logq->put("All threads exited.");
  st.logq->put(END_MARKER);
  return 0;
}

int finish(int status) {
  RequestState& st = state();
  progress_line.reset();
  terminal::enable_status(false);
  const bool ran = run_started && st.outcome;
  if (ran) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - *run_started;
    terminal::write_error(summary_text(st.outcome->counts(), elapsed));
  }
  if (interrupt::abort_requested()) return interrupt::ABORT_STATUS;
  const bool failed = log_failed.load() || (ran && st.outcome->something_failed());
  return status == 0 && failed ? SOMETHING_FAILED_STATUS : status;
}

int sys_log_exception(const std::exception_ptr& failure) {
  RequestState& st = state();
  bool interrupted = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ExitProgram& e) {
    return e.status;
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (...) {
    if (!st.logq) {
      // Nothing runs yet and there is no log: say it on the error stream.
      write_error_line(failure_text(failure));
      return 1;
    }
  }
  if (!st.logq) return 0;
  if (!interrupted) st.logq->put(report_line(failure));
  printlog(st.logq);
  // The stop is asked for now: a signal while it waits for the workers aborts them.
  interrupt::abort_on_next();
  stop_all(true);
  st.print_future->wait_until(std::nullopt);
  return interrupted ? 0 : 1;
}

}  // namespace gagfetch::controller
