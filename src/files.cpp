#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "errors.h"
#include "text.h"

namespace gagfetch {

namespace {

// How often a temporary name is given up for another before the write fails. A random name
// is taken already only when a sweep removed it under our hands, or the random source failed.
constexpr int MAX_NAME_ATTEMPTS = 100;
constexpr std::string_view TEMPORARY_PREFIX = ".gagfetch-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t RANDOM_BYTES = 16;

// Bytes that no other process, in this pid namespace or another, is likely to draw too. Should
// the kernel give none, the clock and a counter still make a name that O_EXCL can settle.
void fill_random(unsigned char* bytes, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(bytes + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == n) return;
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<unsigned char>(x);
  }
}

// ".gagfetch-{32 hex digits}.part": never a media name (those hold one "." only) nor a
// metadata name (those end in ".json").
std::string temporary_name() {
  unsigned char bytes[RANDOM_BYTES];
  fill_random(bytes, sizeof bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name(TEMPORARY_PREFIX);
  for (const unsigned char b : bytes) {
    name += HEX[b >> 4];
    name += HEX[b & 0xF];
  }
  name += TEMPORARY_SUFFIX;
  return name;
}

// Whether `name` is one of ours: the random names, and the "{pid}-{n}" names that earlier
// versions used, whose leftovers are swept the same way.
bool is_temporary_name(std::string_view name) {
  if (name.size() <= TEMPORARY_PREFIX.size() + TEMPORARY_SUFFIX.size()) return false;
  if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  name = name.substr(TEMPORARY_PREFIX.size(), name.size() - TEMPORARY_PREFIX.size() - TEMPORARY_SUFFIX.size());
  for (const char c : name) {
    const bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!fits) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The temporary files of this process that exist or are about to, so that a forced exit can
// remove them. A sweep also passes them by: where flock is emulated by record locks (NFS), a
// process does not conflict with its own locks. A path is added before its file is made and
// removed after the file is gone or renamed.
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

// Opens a new file at `path` and locks it. Gives -1 with errno set when the name is taken
// (EEXIST), and also when another process's sweep took the new file for a leftover in the
// moment between its creation and its lock (then the name is given up as taken).
int create_locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  // A file system that cannot lock at all gives no sweep a lock either, so there the file
  // is left alone unlocked. Held by someone else: a sweep, which is about to remove it.
  const bool held_elsewhere = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // A sweep locks before it removes and removes before it lets go: once the lock is ours, the
  // file either still has its name, or has lost it for good.
  struct stat opened {};
  struct stat named {};
  if (!held_elsewhere && ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
      same_file(opened, named)) {
    return fd;
  }
  ::close(fd);
  errno = EEXIST;
  return -1;
}

class PosixFileSystem final : public FileSystem {
 public:
  ssize_t write(int fd, const char* data, std::size_t n) override { return ::write(fd, data, n); }
  int fdatasync(int fd) override {
    int r;
    do {
      r = ::fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
  }
  // Not retried on EINTR: Linux has let the descriptor go whatever close answers.
  int close(int fd) override { return ::close(fd); }
  int rename(const std::string& from, const std::string& to) override { return ::rename(from.c_str(), to.c_str()); }
  int fsync_folder(const std::string& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    int r;
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    errno = error;
    return r;
  }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
};

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

FileSystemPtr posix_file_system() {
  static const auto* fs = new FileSystemPtr(std::make_shared<PosixFileSystem>());
  return *fs;
}

FolderSync::FolderSync(FileSystemPtr fs) : fs_(std::move(fs)) {}

void FolderSync::changed(const std::string& folder) {
  std::lock_guard lock(mutex_);
  changed_.insert(folder);
}

std::optional<std::string> FolderSync::sync() {
  std::unordered_set<std::string> folders;
  {
    std::unique_lock lock(mutex_);
    // A sync under way may hold folders that this call's caller renamed into: its end is
    // waited for, and so is its answer.
    idle_.wait(lock, [&] { return !syncing_; });
    if (changed_.empty()) return first_failure_;
    folders.swap(changed_);
    syncing_ = true;
  }
  std::optional<std::string> failure;
  for (const std::string& folder : folders) {
    if (fs_->fsync_folder(folder) != 0 && !failure) {
      failure = "cannot sync folder " + printable(folder) + ": " + error_text(errno);
    }
  }
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    syncing_ = false;
    // For good: Linux tells a write-back error to one fsync only, so a later one that succeeds
    // proves nothing of what the failed one covered.
    if (failure && !first_failure_) first_failure_ = failure;
    answer = first_failure_;
  }
  idle_.notify_all();
  return answer;
}

std::optional<std::string> FolderSync::first_failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

TemporaryFile::TemporaryFile(const std::string& folder, std::vector<char>& buffer, Durability durability)
    : folder_(folder), buffer_(buffer), durability_(std::move(durability)) {
  for (int attempt = 1;; ++attempt) {
    path_ = (std::filesystem::path(folder) / temporary_name()).string();
    live_temporary_files().add(path_);
    fd_ = create_locked(path_);
    if (fd_ >= 0) break;
    const int error = errno;
    live_temporary_files().remove(path_);
    if (error != EEXIST || attempt == MAX_NAME_ATTEMPTS) {
      throw FileError("cannot create " + printable(path_) + ": " + std::strerror(error));
    }
  }
  buffer_.clear();
}

TemporaryFile::~TemporaryFile() {
  // Removed while still locked, so that no sweep ever sees it unlocked under its name.
  if (!committed_) durability_.fs->unlink(path_);
  if (fd_ >= 0) ::close(fd_);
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

void TemporaryFile::commit(const std::string& target, std::optional<std::int64_t> modified) {
  FileSystem& fs = *durability_.fs;
  if (!flush()) throw FileError("cannot write " + printable(path_) + ": " + error_text(error_));
  // Nothing is written after this, so nothing moves the time on again.
  if (modified) {
    const struct timespec times[2] = {{static_cast<time_t>(*modified), 0}, {static_cast<time_t>(*modified), 0}};
    if (::futimens(fd_, times) != 0) {
      const int error = errno;
      throw FileError("cannot set the time of " + printable(path_) + ": " + error_text(error));
    }
  }
  // Without this a power cut soon after the rename can leave the name holding a short or
  // empty file, which every later run then skips as saved.
  if (durability_.sync && fs.fdatasync(fd_) != 0) {
    const int error = errno;
    throw FileError("cannot sync " + printable(path_) + ": " + error_text(error));
  }
  // Closed, and the close checked, before the rename: a write the file system reports only at
  // the close (NFS) then fails this file while whatever `target` held stays whole. A second
  // descriptor keeps the lock over the rename, so that no sweep takes the finished file for a
  // leftover in the moment between.
  const int lock_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0) {
    const int error = errno;
    throw FileError("cannot keep " + printable(path_) + " locked: " + error_text(error));
  }
  if (fs.close(std::exchange(fd_, lock_fd)) != 0) {
    const int error = errno;
    throw FileError("cannot write " + printable(path_) + ": " + error_text(error));
  }
  if (fs.rename(path_, target) != 0) {
    const int error = errno;
    throw FileError("cannot rename " + printable(path_) + " to " + printable(target) + ": " + error_text(error));
  }
  committed_ = true;
  ::close(std::exchange(fd_, -1));  // nothing was written through it: its close has nothing to tell
  if (!durability_.sync) return;
  if (durability_.folders) {
    durability_.folders->changed(folder_);
  } else if (fs.fsync_folder(folder_) != 0) {
    const int error = errno;
    throw FileError("cannot sync folder " + printable(folder_) + ": " + error_text(error));
  }
}

bool TemporaryFile::flush() {
  const bool ok = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool TemporaryFile::write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = durability_.fs->write(fd_, data, n);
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

void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content,
                      const Durability& durability) {
  std::vector<char> buffer;
  TemporaryFile file(folder, buffer, durability);
  if (!file.append(content.data(), content.size())) {
    throw FileError("cannot write " + printable(file.path()) + ": " + std::strerror(file.error()));
  }
  file.commit((std::filesystem::path(folder) / filename).string());
}

void remove_stale_temporary_files(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_name(it->path().filename().string())) continue;
    const std::string path = it->path().string();
    if (live_temporary_files().contains(path)) continue;
    // Only regular files are opened: opening a device or a FIFO may itself do something.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    // Read and write: where flock is emulated by record locks, an exclusive one needs a file
    // open for writing. Nothing is written.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // Locked: a process is writing it. Removed while the lock is held, and only when the name
    // still holds the file that was locked.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

void remove_own_temporary_files() { live_temporary_files().unlink_all(); }

}  // namespace gagfetch
