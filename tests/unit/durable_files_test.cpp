// A saved medium is recorded in the archive only once it is on the disk, data and name: each
// call on the way there is made to fail in turn, and the archive is looked at during every call.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "archive_run.h"
#include "archive_store.h"
#include "fake_network.h"
#include "files.h"
#include "saver.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Strings = std::vector<std::string>;

enum class Step { none, write, fdatasync, close, rename, fsync_folder };

// The real calls, with one of them failing with EIO the first time it is made, and every call
// written down in order with how many media the archive held at that moment.
class FaultyFileSystem final : public FileSystem {
 public:
  FaultyFileSystem(Step failing, std::function<std::size_t()> recorded)
      : failing_(failing), recorded_(std::move(recorded)) {}

  ssize_t write(int fd, const char* data, std::size_t n) override {
    if (fails(Step::write, "write")) return -1;
    return real_->write(fd, data, n);
  }
  int fdatasync(int fd) override {
    if (fails(Step::fdatasync, "fdatasync")) return -1;
    return real_->fdatasync(fd);
  }
  int close(int fd) override {
    // As on Linux, the descriptor is gone whatever close answers.
    const int r = real_->close(fd);
    return fails(Step::close, "close") ? -1 : r;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (fails(Step::rename, "rename to " + fs::path(to).filename().string())) return -1;
    return real_->rename(from, to);
  }
  int fsync_folder(const std::string& folder) override {
    if (fails(Step::fsync_folder, "fsync_folder")) return -1;
    return real_->fsync_folder(folder);
  }
  int unlink(const std::string& path) override {
    note("unlink");
    return real_->unlink(path);
  }

  Strings journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

 private:
  void note(const std::string& call) {
    const std::size_t recorded = recorded_();
    std::lock_guard lock(mutex_);
    journal_.push_back(call + (recorded > 0 ? " (after recording)" : ""));
  }
  bool fails(Step step, const std::string& call) {
    note(call);
    std::lock_guard lock(mutex_);
    if (step != failing_ || failed_) return false;
    failed_ = true;
    errno = EIO;
    return true;
  }

  const FileSystemPtr real_ = posix_file_system();
  const Step failing_;
  const std::function<std::size_t()> recorded_;
  mutable std::mutex mutex_;
  Strings journal_;  // guarded by mutex_
  bool failed_ = false;
};

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Strings entries(const fs::path& folder) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string ADDRESS = "https://m/a_700.jpg";

// One saver with an archive, overwriting an older a.jpg that the listing left owed.
struct DurableRig {
  ScratchDir dir;
  std::shared_ptr<ArchiveStore> store = ArchiveStore::open(dir.str("archive.sqlite"));
  RequestKey key{"hot", archive_folder(folder().string())};
  std::shared_ptr<FaultyFileSystem> files;
  FolderSyncPtr folders;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  OutcomePtr outcome = std::make_shared<RunOutcome>();
  SaverJob job;

  DurableRig(Step failing, bool sync) {
    fs::create_directories(folder());
    std::ofstream(folder() / "a.jpg") << "old";
    files = std::make_shared<FaultyFileSystem>(failing, [this] { return store->media_of(key).size(); });
    folders = std::make_shared<FolderSync>(files);
    recorder = std::make_shared<Recorder>(*store, nullptr, std::chrono::hours(1), record_only_durable(folders));
    PageRecord page;
    page.media.push_back(PendingMedium{"a.jpg", ADDRESS, "p1", 1, 0, {}});
    store->write_page(key, page);

    auto link = std::make_shared<ArchiveLink>();
    link->store = store;
    link->recorder = recorder;
    link->key = key;
    job.target_folder = folder().string();
    job.existing_files = std::make_shared<const NameSet>();
    job.excluded_files = std::make_shared<const NameSet>();
    job.archive = link;
    job.overwrite = true;
    job.durability = Durability{files, sync, folders};
    job.transport = transport;
    job.clock = std::make_shared<FakeClock>();
    job.reporter = std::make_shared<Reporter>(std::make_shared<LockedList>(), outcome);
    job.media_urls = std::make_shared<Inventory>();
    job.continue_save = std::make_shared<Signal>();
    job.request_stop = std::make_shared<Signal>();
    job.save_complete = std::make_shared<Signal>();
    job.continue_save->set();
    transport->media(ADDRESS, std::string("new body"));
  }
  fs::path folder() const { return dir.path() / "9gag_hot"; }

  void save() {
    job.media_urls->put(ADDRESS);
    job.media_urls->put(END_MARKER);
    save_media_worker(job);
    recorder->sync();
  }
};

TEST(DurableFilesTest, NothingIsRecordedBeforeItsDataAndNameAreOnTheDisk) {
  struct Case {
    const char* label;
    Step failing;
    bool sync;
    Strings calls;        // in order; none of them may come after the medium was recorded
    std::string content;  // of a.jpg afterwards
    bool written;         // reported as written
    std::string failure;  // the start of the failure the ledger keeps; "": recorded as saved
  };
  const Strings whole{"write", "fdatasync", "close", "rename to a.jpg", "fsync_folder"};
  const Case cases[] = {
      {"all well", Step::none, true, whole, "new body", true, ""},
      {"unsynced", Step::none, false, {"write", "close", "rename to a.jpg"}, "new body", true, ""},
      {"write", Step::write, true, {"write", "unlink"}, "old", false, "FileError: cannot write "},
      {"fdatasync", Step::fdatasync, true, {"write", "fdatasync", "unlink"}, "old", false,
       "FileError: cannot sync "},
      // A close that fails leaves the older file whole: the rename has not been done.
      {"close", Step::close, true, {"write", "fdatasync", "close", "unlink"}, "old", false,
       "FileError: cannot write "},
      {"close unsynced", Step::close, false, {"write", "close", "unlink"}, "old", false, "FileError: cannot write "},
      {"rename", Step::rename, true, {"write", "fdatasync", "close", "rename to a.jpg", "unlink"}, "old", false,
       "FileError: cannot rename "},
      // The file has its name, but the name may not survive a power cut: it stays owed.
      {"fsync_folder", Step::fsync_folder, true, whole, "new body", true, "FileError: cannot sync folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DurableRig rig(c.failing, c.sync);
    rig.save();

    EXPECT_EQ(rig.files->journal(), c.calls);
    EXPECT_EQ(entries(rig.folder()), Strings{"a.jpg"});  // no temporary file is left
    EXPECT_EQ(text_of(rig.folder() / "a.jpg"), c.content);
    const auto counts = rig.outcome->counts();
    EXPECT_EQ(std::tuple(counts.written, counts.failed), std::tuple(c.written ? 1u : 0u, c.written ? 0u : 1u));

    const std::vector<MediaRecord> media = rig.store->media_of(rig.key);
    const std::vector<PendingMedium> owed = rig.store->pending(rig.key);
    if (c.failure.empty()) {
      ASSERT_EQ(media.size(), 1u);
      EXPECT_EQ(media[0].bytes, 8u);
      EXPECT_TRUE(owed.empty());
    } else {
      EXPECT_TRUE(media.empty());
      ASSERT_EQ(owed.size(), 1u);
      EXPECT_EQ(owed[0].attempts, 1);
      EXPECT_EQ(owed[0].last_failure.rfind(c.failure, 0), 0u) << owed[0].last_failure;
    }
    EXPECT_EQ(rig.folders->first_failure().has_value(), c.failing == Step::fsync_folder);
    EXPECT_FALSE(rig.recorder->failed());
  }
}

}  // namespace
}  // namespace gagfetch
