// Files in a media folder that are whole under their final name: each is written to a
// temporary file in the same folder, ".gagfetch-{32 random hex digits}.part", and renamed only
// once complete. Several processes may save into one folder at once, also from different pid
// namespaces (two containers whose programs are both pid 1), so nothing here relies on pids:
// a temporary name is random and made with O_EXCL, and its file holds an exclusive flock for
// as long as it is written. The leftovers of a process that was killed are the temporary files
// nobody holds locked; a later process sweeps those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gagfetch {

// The open temporary file of one write; removed unless committed. Its file is locked until it
// is renamed or removed, so that no sweep takes it for a leftover. One thread uses an object.
class TemporaryFile {
 public:
  // Creates the file in `folder`; `buffer` (whose capacity sets the write size) is the
  // caller's, reused across files. Throws FileError.
  TemporaryFile(const std::string& folder, std::vector<char>& buffer);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // False when a write failed (error() tells why); nothing more should be appended then.
  bool append(const char* data, std::size_t n);
  // Flushes, renames onto `target` and closes. Throws FileError.
  void commit(const std::string& target);

  int error() const { return error_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  bool flush();
  bool write_all(const char* data, std::size_t n);

  std::string path_;
  std::vector<char>& buffer_;
  int fd_ = -1;  // holds the file's lock while open
  int error_ = 0;
  bool committed_ = false;
  std::uint64_t size_ = 0;  // bytes taken so far
};

// Writes `content` into `folder`/`filename` through a temporary file, renamed onto `filename`
// only once the whole content is written; an existing file of that name is replaced. Throws
// FileError; the temporary file is removed on every failure.
void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content);

// Removes from `folder` the temporary files that no process is writing: those whose lock can
// be taken at once. Never touches one that is locked, nor one this process is writing.
// Failures are ignored: a leftover only takes a name.
void remove_stale_temporary_files(const std::string& folder);

// Removes every temporary file this process has open; for an exit that cannot wait for the
// downloads to remove their own.
void remove_own_temporary_files();

}  // namespace gagfetch
