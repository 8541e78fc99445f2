#include "saver.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "errors.h"
#include "files.h"
#include "text.h"

namespace gagfetch {

namespace fs = std::filesystem;

std::string target_folder_name(const std::string& target_folder) {
  std::string normal = fs::path(target_folder).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const auto last = normal.rfind('/');
  if (last == std::string::npos || last == 0) return normal;
  const auto before = normal.rfind('/', last - 1);
  return before == std::string::npos ? normal : normal.substr(before + 1);
}

std::string filename_from_url(const std::string& m_url) {
  const auto slash = m_url.rfind('/');
  const std::string last = slash == std::string::npos ? m_url : m_url.substr(slash + 1);
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto dot = last.find('.', start);
    pieces.push_back(last.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) throw FilenameError("no file name in address " + printable(m_url));
  const std::string& stem = pieces[pieces.size() - 2];
  const std::string filename = stem.substr(0, stem.find('_')) + "." + pieces.back();
  if (filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    throw FilenameError("address " + printable(m_url) + " gives no file name that stays inside the media folder");
  }
  return filename;
}

NameSet get_removed_filenames(const std::string& removed_folder) {
  NameSet names;
  std::error_code ec;
  if (!fs::is_directory(removed_folder, ec)) return names;
  fs::recursive_directory_iterator it(removed_folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

NameSet existing_file_names(const std::string& folder) {
  NameSet names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

bool create_folder(const std::string& target_folder) {
  std::error_code ec;
  if (fs::symlink_status(target_folder, ec).type() != fs::file_type::not_found) return false;
  return fs::create_directories(target_folder, ec) && !ec;
}

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 1 << 20;

// A download's body on its way into the media folder: a temporary file there, renamed onto the
// media name only once the whole body has arrived, and removed otherwise.
class FileSink final : public DownloadSink {
 public:
  FileSink(const std::string& folder, std::vector<char>& buffer, const Durability& durability)
      : file_(folder, buffer, durability) {}
  bool write(const char* data, std::size_t size) override { return file_.append(data, size); }
  std::string error_text() const override {
    return "cannot write " + printable(file_.path()) + ": " + std::strerror(file_.error());
  }
  std::uint64_t commit(const std::string& target, std::optional<std::int64_t> modified) {
    file_.commit(target, modified);
    return file_.size();
  }

 private:
  TemporaryFile file_;
};

Failure file_failure(const std::string& address, const std::string& message) {
  Failure f;
  f.kind = Failure::Kind::File;
  f.address = address;
  f.message = message;
  return f;
}

// A media name longer than the folder's file system allows fails before anything is requested.
std::optional<std::string> name_too_long(const std::string& folder, const std::string& filename) {
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && filename.size() > static_cast<std::size_t>(name_max)) {
    return "FilenameError: file name " + printable(filename) + " is longer than the " + std::to_string(name_max) +
           " bytes that " + printable(folder) + " allows";
  }
  return std::nullopt;
}

class Saver {
 public:
  explicit Saver(const SaverJob& job)
      : job_(job),
        folder_name_(target_folder_name(job.target_folder)),
        downloader_(job.transport->open_downloader()) {
    buffer_.reserve(WRITE_BUFFER_SIZE);
  }

  void run() {
    for (;;) {
      if (job_.abort.stop_requested()) return;
      job_.continue_save->wait(job_.abort);
      if (job_.request_stop->is_set()) {
        job_.reporter->line("Stopping thread that was writing to " + folder_name_ + "...");
        return;
      }
      Item item = job_.media_urls->get(job_.abort);
      if (is_end_marker(item)) {
        job_.save_complete->set();
        job_.media_urls->put(END_MARKER);
        job_.media_urls->task_done();
        return;
      }
      // The event is reported before the task closes, so that a total counted after the drain
      // follows its line.
      const bool go_on = settle(*item);
      job_.media_urls->task_done();
      if (!go_on) return;
    }
  }

 private:
  // Saves, skips or fails one address. False when the user stopped the saver meanwhile.
  bool settle(const std::string& address) {
    std::string filename;
    try {
      filename = filename_from_url(address);
    } catch (const FilenameError& e) {
      job_.reporter->failed(folder_name_, address, std::string(e.kind()) + ": " + e.what(), true);
      return true;
    }
    const ArchiveLink* archive = job_.archive.get();
    if (job_.excluded_files->contains(filename)) {
      job_.reporter->skipped_removed(address, folder_name_);
      if (archive) archive->settled(filename, address);
      return true;
    }
    const bool recorded = job_.recorded_files && job_.recorded_files->contains(filename);
    if (!job_.overwrite && job_.existing_files->contains(filename)) {
      job_.reporter->skipped_existing(filename, folder_name_);
      // A folder filled before the archive is learned as it is met.
      if (archive) archive->settled(filename, address, recorded ? std::nullopt : size_in_folder(filename));
      return true;
    }
    if (!job_.overwrite && recorded) {
      job_.reporter->skipped_known(filename, folder_name_);
      if (archive) archive->settled(filename, address);
      return true;
    }
    if (const auto too_long = name_too_long(job_.target_folder, filename)) {
      job_.reporter->failed(folder_name_, address, *too_long);
      if (archive) archive->failed(filename, address, *too_long);
      return true;
    }
    const Result<std::uint64_t> saved = with_retries<std::uint64_t>(
        job_.retry, *job_.clock, job_.interrupt, [&] { return download(address, filename); });
    if (!saved.ok()) {
      // Cut by the user: neither written nor failed, and still owed.
      if (saved.failure().kind == Failure::Kind::Interrupted) return false;
      Failure reason = saved.failure();
      reason.address.clear();  // the report names it once, after the reason
      const std::string report = reason.report_text();
      job_.reporter->failed(folder_name_, address, report);
      if (archive) archive->failed(filename, address, report);
      return true;
    }
    job_.reporter->written(filename, folder_name_, saved.value());
    // Handed on only now that the file has its name; the recorder writes it once the folder is
    // synced too.
    if (archive) archive->saved(filename, address, saved.value());
    if (job_.sleeptime > 0) {
      const auto rest = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(job_.sleeptime));
      if (!job_.clock->wait_for(rest, job_.abort)) return false;
    }
    return true;
  }

  // The size of a file found in the media folder; none when it is gone meanwhile or no regular
  // file, and so nothing to learn.
  std::optional<std::uint64_t> size_in_folder(const std::string& filename) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(job_.target_folder) / filename, ec);
    if (ec) return std::nullopt;
    return size;
  }

  // One attempt: a new temporary file, the body into it, then the rename.
  Result<std::uint64_t> download(const std::string& address, const std::string& filename) {
    if (job_.abort.stop_requested()) {
      Failure f;
      f.kind = Failure::Kind::Interrupted;
      f.address = address;
      return f;
    }
    std::optional<FileSink> sink;
    try {
      sink.emplace(job_.target_folder, buffer_, job_.durability);
    } catch (const FileError& e) {
      return file_failure(address, e.what());
    }
    Result<std::uint64_t> got = downloader_->download(address, *sink);
    if (!got.ok()) return got;
    try {
      return sink->commit((std::filesystem::path(job_.target_folder) / filename).string(),
                          job_.post_times ? job_.post_times->of(address) : std::nullopt);
    } catch (const FileError& e) {
      return file_failure(address, e.what());
    }
  }

  const SaverJob& job_;
  const std::string folder_name_;
  std::unique_ptr<MediaDownloader> downloader_;
  std::vector<char> buffer_;  // write buffer of the temporary files, reused across downloads
};

}  // namespace

namespace {

// Counts a saver out however it ends (the end of the list, a stop, a failure); the last one of
// the launch says that the request's saving is done, when the list was saved to its end.
class LastSaverOut {
 public:
  explicit LastSaverOut(const SaverJob& job) : job_(job) {}
  ~LastSaverOut() {
    const bool last = !job_.savers_running || job_.savers_running->fetch_sub(1) == 1;
    if (last && job_.save_complete->is_set() && !job_.abort.stop_requested()) {
      job_.reporter->line("Done saving media for " + target_folder_name(job_.target_folder) + "!");
    }
  }
  LastSaverOut(const LastSaverOut&) = delete;
  LastSaverOut& operator=(const LastSaverOut&) = delete;

 private:
  const SaverJob& job_;
};

}  // namespace

void save_media_worker(const SaverJob& job) {
  const LastSaverOut out(job);
  try {
    Saver(job).run();
  } catch (const Interrupted&) {
    // The user aborted: the download in hand is cut short and nothing more is taken.
  }
}

}  // namespace gagfetch
