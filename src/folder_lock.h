// At most one process saves into a media folder at a time: the one that holds the folder's lock.
// The lock is an flock on the folder itself, open as a descriptor, so the kernel drops it when
// the process ends however it ends; a lock is never left stale, and nothing is written into the
// folder for it. The holder's pid is what the kernel lists in /proc/locks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace gagfetch {

class FolderLock;

// What an attempt at a folder gave: the lock, or the pid of the process that holds it (nothing
// when its pid could not be read, which happens only in the instant after that process took it).
struct FolderLockAttempt;

// The lock of one media folder, held from a successful `try_acquire` until `release`, the
// object's end or the process's end. One thread uses an object.
class FolderLock {
 public:
  // Makes `media_folder` with its missing parents when it is not there, then takes its lock
  // without waiting. Throws FileError when the folder cannot be made or opened.
  static FolderLockAttempt try_acquire(const std::string& media_folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  const std::string& folder() const noexcept { return folder_; }
  // Whether the attempt that took this lock made the folder.
  bool created_folder() const noexcept { return created_folder_; }
  bool held() const noexcept { return fd_ >= 0; }

  // Gives the lock up. Nothing when not held.
  void release() noexcept;

  // Removes the folder when it is empty, as std::filesystem::remove would, and gives the lock
  // up: for a run that made the folder and saved nothing into it. The folder is removed while
  // still held; a process that opened it just before sees that it is gone once it has its lock,
  // and starts over. Gives whether the folder was removed; `error` tells why not. The lock is
  // given up either way.
  bool release_removing_folder(std::error_code& error);

 private:
  FolderLock(std::string folder, int fd, bool created_folder) noexcept
      : folder_(std::move(folder)), fd_(fd), created_folder_(created_folder) {}

  std::string folder_;
  int fd_ = -1;
  bool created_folder_ = false;
};

struct FolderLockAttempt {
  std::optional<FolderLock> lock;  // set when this process now holds the folder
  std::optional<pid_t> holder;     // when refused: the pid of the process that holds it
  explicit operator bool() const noexcept { return lock.has_value(); }
};

// The line that tells a request was not run because another process holds its media folder:
// gagfetch: {label}: {media folder} is in use by another gagfetch (pid {pid}); not run
// (without " (pid {pid})" when the pid is not known).
std::string folder_in_use_line(std::string_view label, std::string_view media_folder, std::optional<pid_t> holder);

}  // namespace gagfetch
