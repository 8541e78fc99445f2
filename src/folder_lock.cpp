#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "errors.h"
#include "text.h"

namespace gagfetch {

namespace fs = std::filesystem;

namespace {

// How often an attempt starts over because the folder it opened was removed meanwhile by a
// process that removed it with the lock held. Each start over means another process made progress.
constexpr int MAX_ATTEMPTS = 100;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw FileError("cannot " + what + " " + printable(path) + ": " + std::strerror(error));
}

[[noreturn]] void dangling_link(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  throw FileError("cannot open the folder " + printable(path) + ": it is a symbolic link to " +
                  printable(target.string()) + ", which does not exist");
}

// The pid of the process that holds an flock on the file `fd` is open on, as the kernel lists
// it in /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"); nothing when it is not
// listed or not visible from here (another pid namespace lists it as 0 or -1).
std::optional<pid_t> flock_holder(int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, pid_text, place;
    fields >> number >> type;
    if (type == "->") continue;  // a process waiting for the lock, not holding it
    fields >> advisory >> mode >> pid_text >> place;
    if (type != "FLOCK" || mode != "WRITE") continue;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(held.st_dev) || minor_number != minor(held.st_dev) || inode != held.st_ino) continue;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// Whether `fd` is still the folder at `path`: a holder that removes its folder does so while it
// holds it, so a lock taken on a descriptor opened before that guards nothing.
bool still_linked(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

FolderLockAttempt FolderLock::try_acquire(const std::string& media_folder) {
  bool created = false;
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::error_code ec;
    if (fs::symlink_status(media_folder, ec).type() == fs::file_type::not_found) {
      created = fs::create_directories(media_folder, ec) || created;
      if (ec) fail("make the folder", media_folder, ec.value());
    }
    const int fd = ::open(media_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // A link whose target is missing is not made again by the next attempt: say what it is.
      if (error == ENOENT && fs::is_symlink(fs::symlink_status(media_folder, ec))) dangling_link(media_folder);
      if (error == ENOENT) continue;  // removed in the instant between: make it again
      fail("open the folder", media_folder, error);
    }
    int locked = -1;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(fd);
        fail("lock", media_folder, error);
      }
      const std::optional<pid_t> holder = flock_holder(fd);
      ::close(fd);
      return FolderLockAttempt{std::nullopt, holder};
    }
    if (!still_linked(fd, media_folder)) {
      ::close(fd);
      continue;
    }
    return FolderLockAttempt{FolderLock(media_folder, fd, created), std::nullopt};
  }
  fail("lock", media_folder, EAGAIN);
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
  ::close(fd_);  // closing the only descriptor of the open folder drops the lock
  fd_ = -1;
}

bool FolderLock::release_removing_folder(std::error_code& error) {
  error.clear();
  // Removed while still held: a process that opened the folder just before sees, once it has
  // the lock, that it is gone, and starts over.
  const bool removed = fs::remove(folder_, error);
  release();
  return removed;
}

std::string folder_in_use_line(std::string_view label, std::string_view media_folder, std::optional<pid_t> holder) {
  std::string line = "gagfetch: " + printable(label) + ": " + printable(media_folder) + " is in use by another gagfetch";
  if (holder) line += " (pid " + std::to_string(*holder) + ")";
  return line + "; not run";
}

}  // namespace gagfetch
