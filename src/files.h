// Files in a media folder that are whole under their final name: each is written to a
// temporary file in the same folder, ".gagfetch-{32 random hex digits}.part", and renamed only
// once complete. Several processes may save into one folder at once, also from different pid
// namespaces (two containers whose programs are both pid 1), so nothing here relies on pids:
// a temporary name is random and made with O_EXCL, and its file holds an exclusive flock for
// as long as it is written. The leftovers of a process that was killed are the temporary files
// nobody holds locked; a later process sweeps those.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace gagfetch {

// The calls by which a written file reaches the disk under its name, each as its POSIX call
// answers (0 or the count written; -1 with errno set). Behind an interface so that tests can
// make any one of them fail and see what is left and what is recorded.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual ssize_t write(int fd, const char* data, std::size_t n) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Opens `folder`, fsyncs it and closes it: the renames into it then survive a power cut.
  virtual int fsync_folder(const std::string& folder) = 0;
  virtual int unlink(const std::string& path) = 0;
};

using FileSystemPtr = std::shared_ptr<FileSystem>;

// The real one; never destroyed.
FileSystemPtr posix_file_system();

// The folders that renames have changed since they were last fsynced. A folder fsync costs
// about as much as a file's, so a run does one per folder before the archive records what was
// renamed there, and one at its end, rather than one per file. Thread-safe: the savers and the
// finder note, the archive's writer and the run's end sync.
class FolderSync {
 public:
  explicit FolderSync(FileSystemPtr fs = posix_file_system());

  void changed(const std::string& folder);
  // Fsyncs every folder changed before this call; a sync already under way that took some of
  // them is waited for. Gives the first failure, as "cannot sync folder {path}: {reason}";
  // none once every rename noted before the call is on the disk.
  std::optional<std::string> sync();
  // The first failure of any sync so far.
  std::optional<std::string> first_failure() const;

 private:
  FileSystemPtr fs_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_set<std::string> changed_;    // guarded by mutex_
  bool syncing_ = false;                       // guarded by mutex_
  std::optional<std::string> first_failure_;  // guarded by mutex_
};

using FolderSyncPtr = std::shared_ptr<FolderSync>;

// How a media or metadata file is made to survive a power cut. With `sync`, its data is
// fdatasynced before it is renamed onto its name, and its folder fsynced after: by `folders`
// later (before anyone records the file) or, without it, at once.
struct Durability {
  FileSystemPtr fs = posix_file_system();
  bool sync = true;
  FolderSyncPtr folders = nullptr;
};

// The open temporary file of one write; removed unless committed. Its file is locked until it
// is renamed or removed, so that no sweep takes it for a leftover. One thread uses an object.
class TemporaryFile {
 public:
  // Creates the file in `folder`; `buffer` (whose capacity sets the write size) is the
  // caller's, reused across files. Throws FileError.
  TemporaryFile(const std::string& folder, std::vector<char>& buffer, Durability durability = {});
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // False when a write failed (error() tells why); nothing more should be appended then.
  bool append(const char* data, std::size_t n);
  // Flushes, syncs (with `sync`), closes and only then renames onto `target`, inside the
  // folder given at the start; then has the folder synced. With `modified` (seconds since
  // 1970), the file's modification and access times are set to it after its last write and
  // before the sync, so that it never shows under its name with another time. Throws
  // FileError; whatever `target` held is left as it was unless the rename was done.
  void commit(const std::string& target, std::optional<std::int64_t> modified = std::nullopt);

  int error() const { return error_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  bool flush();
  bool write_all(const char* data, std::size_t n);

  std::string folder_;
  std::string path_;
  std::vector<char>& buffer_;
  Durability durability_;
  int fd_ = -1;  // holds the file's lock while open
  int error_ = 0;
  bool committed_ = false;
  std::uint64_t size_ = 0;  // bytes taken so far
};

// Writes `content` into `folder`/`filename` through a temporary file, renamed onto `filename`
// only once the whole content is written; an existing file of that name is replaced. Throws
// FileError; the temporary file is removed on every failure.
void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content,
                      const Durability& durability = {});

// Removes from `folder` the temporary files that no process is writing: those whose lock can
// be taken at once. Never touches one that is locked, nor one this process is writing.
// Failures are ignored: a leftover only takes a name.
void remove_stale_temporary_files(const std::string& folder);

// Removes every temporary file this process has open; for an exit that cannot wait for the
// downloads to remove their own.
void remove_own_temporary_files();

}  // namespace gagfetch
