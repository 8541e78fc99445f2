#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "errors.h"

namespace gagfetch {

namespace {

// How often a taken temporary name is passed by before the download gives up.
constexpr int MAX_NAME_ATTEMPTS = 100;
constexpr std::string_view TEMPORARY_PREFIX = ".gagfetch-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";

// A temporary name that no other saver of a running process uses and that is never a media
// name (those never start with "." followed by more than one "."-piece):
// ".gagfetch-{pid}-{n}.part". The pid tells a later process whose leftover it is.
std::string temporary_name() {
  static std::atomic<unsigned long> counter{0};
  return std::string(TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
         std::string(TEMPORARY_SUFFIX);
}

// The pid in a temporary name; nothing for any other name.
std::optional<pid_t> temporary_name_pid(std::string_view name) {
  if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  name = name.substr(TEMPORARY_PREFIX.size(), name.size() - TEMPORARY_PREFIX.size() - TEMPORARY_SUFFIX.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// The temporary files of this process that exist or are about to: the sweep at saver launch
// tells them from the leftovers of an earlier process that had the same pid, and a forced exit
// removes them. A path is added before its file is made and removed after the file is gone or
// renamed, so that the sweep never takes a file of ours for a leftover.
class LiveTemporaryFiles {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  bool contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }
  void unlink_all() {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths_) ::unlink(path.c_str());
    paths_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;  // guarded by mutex_
};

// Never destroyed: a forced exit may use it while the process is ending.
LiveTemporaryFiles& live_temporary_files() {
  static auto* files = new LiveTemporaryFiles;
  return *files;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& folder, std::vector<char>& buffer) : buffer_(buffer) {
  for (int attempt = 1;; ++attempt) {
    path_ = (std::filesystem::path(folder) / temporary_name()).string();
    live_temporary_files().add(path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) break;
    const int error = errno;
    live_temporary_files().remove(path_);
    // A name still taken by what a dead process of the same pid left: take the next one.
    if (error != EEXIST || attempt == MAX_NAME_ATTEMPTS) {
      throw FileError("cannot create " + path_ + ": " + std::strerror(error));
    }
  }
  buffer_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
  live_temporary_files().remove(path_);
}

bool TemporaryFile::append(const char* data, std::size_t n) {
  size_ += n;
  if (buffer_.size() + n > buffer_.capacity()) {
    if (!flush()) return false;
    if (n >= buffer_.capacity()) return write_all(data, n);
  }
  buffer_.insert(buffer_.end(), data, data + n);
  return true;
}

void TemporaryFile::commit(const std::string& target) {
  if (!flush()) throw FileError("cannot write " + path_ + ": " + std::strerror(error_));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw FileError("cannot write " + path_ + ": " + std::strerror(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw FileError("cannot rename " + path_ + " to " + target + ": " + std::strerror(errno));
  }
  committed_ = true;
}

bool TemporaryFile::flush() {
  const bool ok = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool TemporaryFile::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content) {
  std::vector<char> buffer;
  TemporaryFile file(folder, buffer);
  if (!file.append(content.data(), content.size())) {
    throw FileError("cannot write " + file.path() + ": " + std::strerror(file.error()));
  }
  file.commit((std::filesystem::path(folder) / filename).string());
}

void remove_stale_temporary_files(const std::string& folder) {
  const pid_t self = ::getpid();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto pid = temporary_name_pid(it->path().filename().string());
    if (!pid) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    const std::string path = it->path().string();
    // Our own pid on a file we did not make: an earlier process had this pid (in a container
    // every process may be pid 1). Any other pid: gone once kill() says there is no such
    // process; a process of another user still runs when it answers EPERM.
    const bool stale = *pid == self ? !live_temporary_files().contains(path) : ::kill(*pid, 0) != 0 && errno == ESRCH;
    if (stale) ::unlink(path.c_str());
  }
}

void remove_own_temporary_files() { live_temporary_files().unlink_all(); }

}  // namespace gagfetch
