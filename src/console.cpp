#include "console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors.h"
#include "terminal.h"

namespace gagfetch {

namespace {

// Never destroyed: the watcher thread may still be inside request_stop() while the process
// exits, and must not meet a destroyed source.
std::stop_source& interrupt_source() {
  static auto* source = new std::stop_source;
  return *source;
}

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

}  // namespace

namespace interrupt {

void install() {
  make_pipe();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The watcher lives as long as the process; it holds nothing the exit must wait for.
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGINT) note_interrupt();
    }
  }).detach();
}

std::stop_token token() { return interrupt_source().get_token(); }

void throw_if_requested() {
  if (interrupt_source().stop_requested()) throw Interrupted();
}

bool wait_for(std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, token(), duration, [] { return false; }) && !token().stop_requested();
}

}  // namespace interrupt

namespace {

class ConsoleReader : public LineReader {
 public:
  std::optional<std::string> read_line(const std::string& prompt) override {
    interrupt::throw_if_requested();
    if (!prompt.empty()) terminal::write_prompt(prompt);
    make_pipe();
    for (;;) {
      if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt_pipe_[0], POLLIN, 0}};
      if (::poll(fds, interrupt_pipe_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      if (fds[1].revents != 0) throw Interrupted();
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  // Touched by the main thread only.
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace

LineReader& console_reader() {
  static ConsoleReader reader;
  return reader;
}

void write_console_line(const std::string& text) { terminal::write_line(stdout, text); }

}  // namespace gagfetch
