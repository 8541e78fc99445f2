#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "errors.h"
#include "terminal.h"

namespace gagfetch {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: the watcher thread may still be inside request_stop() while the process
// exits, and must not meet a destroyed source.
std::stop_source& interrupt_source() {
  static auto* source = new std::stop_source;
  return *source;
}

std::stop_source& abort_source() {
  static auto* source = new std::stop_source;
  return *source;
}

// Raised once by the watcher, read by every transfer's progress callback.
std::atomic<bool> abort_flag{false};
// Never destroyed, like the sources: the watcher may ask it while the process exits.
StopControl& stop_control() {
  static auto* control = new StopControl;
  return *control;
}
// The signal that asked for the stop (0: none yet); written by the watcher only.
std::atomic<int> first_signal{0};

// A pipe that becomes readable, and stays so, once Ctrl-C was pressed: poll() on standard
// input can wait for it too.
int interrupt_pipe_[2] = {-1, -1};
std::once_flag pipe_once_;

void make_pipe() {
  std::call_once(pipe_once_, [] {
    if (::pipe(interrupt_pipe_) != 0) interrupt_pipe_[0] = interrupt_pipe_[1] = -1;
  });
}

void note_interrupt() {
  make_pipe();
  if (interrupt_source().request_stop() && interrupt_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(interrupt_pipe_[1], &byte, 1);
  }
}

// What one signal does (`sig` 0: the end of the grace after a first one, which counts as a
// second). Runs on the watcher thread only. Gives true when this signal raised the abort.
bool note_signal(int sig) {
  if (sig != 0) {
    int none = 0;
    first_signal.compare_exchange_strong(none, sig);
  }
  bool raised = false;
  if (stop_control().take_signal() == StopEffect::abort) {
    // The flag first: whoever the stops below wake must find it raised.
    raised = !abort_flag.exchange(true);
    if (raised) abort_source().request_stop();
  }
  // Also after an abort: every wait of the main thread gives way at once.
  note_interrupt();
  return raised;
}

// The watcher's loop: takes the signals of `set` for the life of the process. A first signal
// that is not followed by the end of the process within STOP_GRACE escalates by itself, as a
// second one would: a service manager sends one SIGTERM and a trickling download must not
// hold the stop for ever. After an abort it waits at most ABORT_GRACE for the process to end
// by itself.
[[noreturn]] void watch(sigset_t set, void (*before_forced_exit)()) {
  std::optional<Clock::time_point> escalate_at;  // after the first signal, until the abort
  std::optional<Clock::time_point> exit_at;      // after the abort
  for (;;) {
    int sig = 0;
    const std::optional<Clock::time_point> deadline = exit_at ? exit_at : escalate_at;
    if (!deadline) {
      if (sigwait(&set, &sig) != 0) continue;
    } else {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (exit_at) {
          if (before_forced_exit != nullptr) before_forced_exit();
          // Straight to the kernel: a wrapped _exit (sanitizer builds) flushes standard output
          // first, and the printer that keeps the process alive may hold its lock for ever.
          ::syscall(SYS_exit_group, interrupt::ABORT_STATUS);
        }
        escalate_at.reset();
        if (note_signal(0) || abort_flag.load()) exit_at = Clock::now() + interrupt::ABORT_GRACE;
        continue;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&set, nullptr, &wait);
      if (sig < 0) continue;  // the time is up, or a stray wake-up: the top of the loop tells
    }
    if (note_signal(sig)) {
      escalate_at.reset();
      exit_at = Clock::now() + interrupt::ABORT_GRACE;
    } else if (!abort_flag.load() && !escalate_at) {
      escalate_at = Clock::now() + interrupt::STOP_GRACE;
    }
  }
}

}  // namespace

namespace interrupt {

void install(void (*before_forced_exit)()) {
  make_pipe();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The watcher lives as long as the process; it holds nothing the exit must wait for.
  std::thread(watch, set, before_forced_exit).detach();
}

std::stop_token token() { return interrupt_source().get_token(); }

void throw_if_requested() {
  if (interrupt_source().stop_requested()) throw Interrupted();
}

namespace {

// Sleeps `duration`, or less when `stop` is requested first; true when the whole time passed.
bool sleep_unless(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

bool wait_for(std::chrono::steady_clock::duration duration) { return sleep_unless(token(), duration); }

StopControl& control() { return stop_control(); }

bool abort_requested() { return abort_flag.load(); }

std::string stop_signal_name() {
  switch (first_signal.load()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "";
  }
}

std::stop_token abort_token() { return abort_source().get_token(); }

void pause_unless_aborted(std::chrono::steady_clock::duration duration) {
  if (!sleep_unless(abort_token(), duration) || abort_requested()) throw Interrupted();
}

}  // namespace interrupt

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since those below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

std::optional<std::string> DescriptorLineReader::take_line() {
  const auto eol = buffer_.find('\n', scanned_);
  if (eol == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, eol);
  buffer_.erase(0, eol + 1);
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> DescriptorLineReader::read_line(const std::string& prompt) {
  interrupt::throw_if_requested();
  if (!prompt.empty()) terminal::write_prompt(prompt);
  make_pipe();
  // Input that holds no answer: nothing of it, nor anything after it, is read.
  auto no_answer = [this] {
    eof_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    return std::nullopt;
  };
  for (;;) {
    if (auto line = take_line()) {
      if (line->size() > MAX_LINE) return no_answer();
      return line;
    }
    // A line break no longer comes soon enough ("\r" before it still may).
    if (buffer_.size() > MAX_LINE + 1 || (buffer_.size() == MAX_LINE + 1 && buffer_.back() != '\r')) {
      return no_answer();
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      return line;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_pipe_[0], POLLIN, 0}};
    if (::poll(fds, interrupt_pipe_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    if (fds[1].revents != 0) throw Interrupted();
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

LineReader& console_reader() {
  static DescriptorLineReader reader(STDIN_FILENO);
  return reader;
}

void write_console_line(const std::string& text) { terminal::write_line(stdout, text); }

}  // namespace gagfetch
