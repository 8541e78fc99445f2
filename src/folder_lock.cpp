#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "errors.h"
#include "text.h"

namespace gagfetch {

namespace fs = std::filesystem;

namespace {

// How often an attempt starts over because the lock file it opened was removed meanwhile by a
// process that removed its folder. Each start over means another process made progress.
constexpr int MAX_ATTEMPTS = 100;

std::string lock_path(const std::string& folder) { return (fs::path(folder) / FOLDER_LOCK_NAME).string(); }

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw FileError("cannot " + what + " " + printable(path) + ": " + std::strerror(error));
}

// The pid the holder wrote: decimal digits and a line break, nothing else.
std::optional<pid_t> read_holder(int fd) {
  char buffer[32];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got < 2 || buffer[got - 1] != '\n') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(buffer, buffer + got - 1, pid);
  if (error != std::errc() || end != buffer + got - 1 || pid <= 0) return std::nullopt;
  return pid;
}

// Whether `fd` is still the file at `path`: a holder that removes its folder unlinks the lock
// file while it holds it, so a lock taken on a descriptor opened before that guards nothing.
bool still_linked(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

FolderLockAttempt FolderLock::try_acquire(const std::string& media_folder) {
  bool created = false;
  std::error_code ec;
  if (fs::symlink_status(media_folder, ec).type() == fs::file_type::not_found) {
    created = fs::create_directories(media_folder, ec);
    if (ec) fail("make the folder", media_folder, ec.value());
  }
  const std::string path = lock_path(media_folder);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("open the lock file", path, errno);
    int locked = -1;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno != EWOULDBLOCK) {
        close_keeping_errno(fd);
        fail("lock", path, errno);
      }
      const std::optional<pid_t> holder = read_holder(fd);
      ::close(fd);
      return FolderLockAttempt{std::nullopt, holder};
    }
    if (!still_linked(fd, path)) {
      ::close(fd);
      continue;
    }
    const std::string content = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
        ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
      const int error = errno != 0 ? errno : EIO;
      ::close(fd);
      fail("write the lock file", path, error);
    }
    return FolderLockAttempt{FolderLock(media_folder, fd, created), std::nullopt};
  }
  fail("lock", path, EAGAIN);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)), created_folder_(other.created_folder_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    created_folder_ = other.created_folder_;
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() noexcept {
  if (fd_ < 0) return;
  // Emptied while still held, so that the file never names a process that no longer holds it.
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
  ::close(fd_);  // closing the only descriptor of the open file drops the lock
  fd_ = -1;
}

bool FolderLock::release_removing_folder(std::error_code& error) {
  error.clear();
  if (fd_ >= 0) {
    if (::unlink(lock_path(folder_).c_str()) != 0 && errno != ENOENT) {
      error = std::error_code(errno, std::generic_category());
      release();
      return false;
    }
    release();
  }
  return fs::remove(folder_, error);
}

std::string folder_in_use_line(std::string_view label, std::string_view media_folder, std::optional<pid_t> holder) {
  std::string line = "gagfetch: " + printable(label) + ": " + printable(media_folder) + " is in use by another gagfetch";
  if (holder) line += " (pid " + std::to_string(*holder) + ")";
  return line + "; not run";
}

}  // namespace gagfetch
