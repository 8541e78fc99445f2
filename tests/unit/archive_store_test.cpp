// The archive's database: making and checking the file, what it keeps, and the recorder that
// writes media records in batches.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive_store.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using namespace std::chrono_literals;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `sql` on a connection of the test's own, outside the store; gives the rows, a line
// each, their values joined by "|".
std::string raw_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string first;
  char* error = nullptr;
  const int code = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int count, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        if (!text.empty()) text += "\n";
        for (int i = 0; i < count; ++i) {
          if (i > 0) text += "|";
          text += values[i] != nullptr ? values[i] : "NULL";
        }
        return 0;
      },
      &first, &error);
  EXPECT_EQ(code, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return first;
}

MediaRecord media(const std::string& folder, const std::string& name, std::uint64_t bytes = 10) {
  return {"user/likes", folder, name, "https://img.example/" + name, "p" + name, bytes, 1'700'000'000};
}

std::set<std::string> as_set(const std::unordered_set<std::string>& names) { return {names.begin(), names.end()}; }

// A child process's answer: its exit status and what it wrote to the pipe.
struct ChildResult {
  int status = -1;
  std::string said;
};

// Runs `body` in a child process; `body` writes its answer to the descriptor it gets and gives
// the exit code. With `unprivileged`, a child running as root first becomes nobody, so that
// file modes bind it.
template <class Body>
ChildResult in_child(Body body, bool unprivileged = false) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::_exit(body(pipe_ends[1]));
  }
  ::close(pipe_ends[1]);
  ChildResult result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void say(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) < 0) ::_exit(124);
}

TEST(ArchiveStoreTest, MakesTheArchiveAndFindsEverythingOnReopening) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto store = ArchiveStore::open(file.string());
    store->add_media({media("/m/a", "1.jpg", 100), media("/m/a", "2.mp4", 50)});
    store->add_stop("user/likes", "after=2", 1'700'000'100);
    store->record_run("user/likes", "/m/a", 1'700'000'200, "interrupted", false);
  }
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(raw_sql(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_sql(file, "PRAGMA application_id"), std::to_string(ARCHIVE_APPLICATION_ID));
  EXPECT_EQ(raw_sql(file, "PRAGMA user_version"), std::to_string(ARCHIVE_SCHEMA_VERSION));

  auto store = ArchiveStore::open(file.string());
  EXPECT_EQ(as_set(store->recorded_names("/m/a")), (std::set<std::string>{"1.jpg", "2.mp4"}));
  ASSERT_EQ(store->stops("user/likes").size(), 1u);
  EXPECT_EQ(store->stops("user/likes")[0].cursor, "after=2");
  const auto rows = store->info();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].media_count, 2u);
  EXPECT_EQ(rows[0].media_bytes, 150u);
  EXPECT_EQ(rows[0].last_outcome, "interrupted");
  EXPECT_EQ(store->integrity_check(), "ok");
}

TEST(ArchiveStoreTest, AnEmptyFileBecomesAnArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  write_bytes(file, "");
  auto store = ArchiveStore::open(file.string());
  store->add_media({media("/m", "a.jpg")});
  EXPECT_EQ(as_set(store->recorded_names("/m")), std::set<std::string>{"a.jpg"});
}

// Makes an archive with enough rows to fill several pages, and gives its bytes.
std::string archive_bytes(const ScratchDir& dir) {
  const fs::path file = dir.path() / "source.sqlite";
  {
    auto store = ArchiveStore::open(file.string());
    std::vector<MediaRecord> records;
    for (int i = 0; i < 500; ++i) records.push_back(media("/m", "file-" + std::to_string(i) + ".jpg"));
    store->add_media(records);
  }
  return read_bytes(file);
}

TEST(ArchiveStoreTest, RefusesAFileThatIsNotAnArchiveAndLeavesItAsItWas) {
  ScratchDir dir;
  const std::string ours = archive_bytes(dir);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Row rows[] = {
      {"another program's database",
       [](const fs::path& f) { raw_sql(f, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me')"); },
       "an SQLite database of another program (application_id 0)"},
      {"another program's database in WAL mode",
       [](const fs::path& f) {
         raw_sql(f, "PRAGMA journal_mode = WAL; PRAGMA application_id = 42; CREATE TABLE media (x); "
                    "CREATE TABLE requests (x); CREATE TABLE stops (x)");
       },
       "an SQLite database of another program (application_id 42)"},
      {"a database with the mark but not the tables",
       [](const fs::path& f) {
         raw_sql(f, "PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID) + "; CREATE TABLE media (x)");
       },
       "it has no table requests"},
      {"a text file", [](const fs::path& f) { write_bytes(f, std::string(300, 'x') + "\nsome notes\n"); },
       "not an SQLite database"},
      {"a truncated copy", [&](const fs::path& f) { write_bytes(f, ours.substr(0, ours.size() / 2)); },
       "truncated: "},
      {"a copy cut inside the header", [&](const fs::path& f) { write_bytes(f, ours.substr(0, 60)); },
       "too short for an SQLite database (60 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir case_dir;
    const fs::path file = case_dir.path() / "not-ours.db";
    row.make(file);
    const std::string before = read_bytes(file);
    const auto files_before = files_in(case_dir.path());
    try {
      ArchiveStore::open(file.string());
      ADD_FAILURE() << "opened";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": not a gagfetch archive: " + row.reason, 0), 0u)
          << e.what();
    }
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(files_in(case_dir.path()), files_before);
  }
}

TEST(ArchiveStoreTest, RefusesANewerSchemaNamingBothVersions) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  ArchiveStore::open(file.string());
  raw_sql(file, "PRAGMA user_version = 7");
  const std::string before = read_bytes(file);
  try {
    ArchiveStore::open(file.string());
    ADD_FAILURE() << "opened";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), file.string() +
                                         ": not a gagfetch archive: its schema version 7 is newer than version " +
                                         std::to_string(ARCHIVE_SCHEMA_VERSION) + ", the newest this gagfetch knows");
  }
  EXPECT_EQ(read_bytes(file), before);
}

TEST(ArchiveStoreTest, RefusesWhatCannotBeWritten) {
  struct Row {
    const char* name;
    bool file_exists;
    fs::perms file_mode;
    fs::perms folder_mode;
    const char* message_start;
  };
  const Row rows[] = {
      {"a read-only file", true, fs::perms(0444), fs::perms(0777), ": cannot write the archive: "},
      {"a read-only folder", true, fs::perms(0666), fs::perms(0555), ": cannot write in the archive's folder "},
      {"a new file in a read-only folder", false, fs::perms(0), fs::perms(0555),
       ": cannot write in the archive's folder "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    const fs::path file = folder / "archive.sqlite";
    if (row.file_exists) {
      ArchiveStore::open(file.string());
      fs::permissions(file, row.file_mode);
    }
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(folder, row.folder_mode);
    const auto files_before = files_in(folder);
    const std::string before = row.file_exists ? read_bytes(file) : "";
    const ChildResult child = in_child(
        [&](int out) {
          try {
            ArchiveStore::open(file.string());
          } catch (const ArchiveError& e) {
            say(out, e.what());
            return 0;
          }
          return 1;
        },
        /*unprivileged=*/true);
    fs::permissions(folder, fs::perms(0755));
    if (child.status == 125) GTEST_SKIP() << "cannot become an unprivileged user";
    EXPECT_EQ(child.status, 0) << "opened";
    EXPECT_EQ(child.said.rfind(file.string() + row.message_start, 0), 0u) << child.said;
    EXPECT_EQ(files_in(folder), files_before);
    if (row.file_exists) {
      EXPECT_EQ(read_bytes(file), before);
    }
  }
}

TEST(ArchiveStoreTest, RecordedNamesBelongToTheirFolderOnly) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string());
  store->add_media({media("/m/a", "1.jpg"), media("/m/a", "2.jpg"), media("/m/b", "1.jpg"), media("/m/a/b", "3.jpg")});
  // The same name again in the same folder is one row, its latest.
  store->add_media({media("/m/a", "1.jpg", 999)});
  EXPECT_EQ(as_set(store->recorded_names("/m/a")), (std::set<std::string>{"1.jpg", "2.jpg"}));
  EXPECT_EQ(as_set(store->recorded_names("/m/b")), std::set<std::string>{"1.jpg"});
  EXPECT_TRUE(store->recorded_names("/m").empty());
  EXPECT_EQ(raw_sql(file, "SELECT bytes FROM media WHERE media_folder = '/m/a' AND file_name = '1.jpg'"), "999");
  // One folder's names are found through the index, not by reading every row.
  const std::string plan = raw_sql(file, "EXPLAIN QUERY PLAN SELECT file_name FROM media WHERE media_folder = 'x'");
  EXPECT_NE(plan.find("USING COVERING INDEX"), std::string::npos) << plan;
}

TEST(ArchiveStoreTest, ServiceTextIsKeptExactlyAndNeverRunAsSql) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string());
  const std::string odd = "after=1'); DROP TABLE media; --\x01\xff\"&c=10";
  store->add_media({{odd, "/m/" + odd, odd + ".jpg", odd, odd, 1, 2}});
  store->add_stop(odd, odd, 5);
  store->record_run(odd, odd, 6, odd, false);
  EXPECT_EQ(as_set(store->recorded_names("/m/" + odd)), std::set<std::string>{odd + ".jpg"});
  ASSERT_EQ(store->stops(odd).size(), 1u);
  EXPECT_EQ(store->stops(odd)[0].cursor, odd);
  ASSERT_EQ(store->info().size(), 1u);
  EXPECT_EQ(store->info()[0].last_outcome, odd);
}

TEST(ArchiveStoreTest, StopsComeNewestFirstAndAreForgotten) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  const auto old_stop = store->add_stop("a", "c-old", 100);
  const auto new_stop = store->add_stop("a", "c-new", 300);
  store->add_stop("a", "c-middle", 200);
  store->add_stop("a", "c-middle-later", 200);
  store->add_stop("b", "c-b", 50);
  const auto cursors = [&](const std::string& label) {
    std::vector<std::string> found;
    for (const auto& stop : store->stops(label)) found.push_back(stop.cursor);
    return found;
  };
  EXPECT_EQ(cursors("a"), (std::vector<std::string>{"c-new", "c-middle-later", "c-middle", "c-old"}));
  store->forget_stop(new_stop);
  store->forget_stop(old_stop);
  EXPECT_EQ(cursors("a"), (std::vector<std::string>{"c-middle-later", "c-middle"}));
  store->forget_stops("a");
  EXPECT_TRUE(cursors("a").empty());
  EXPECT_EQ(cursors("b"), std::vector<std::string>{"c-b"});
}

TEST(ArchiveStoreTest, InfoGivesOneRowPerRequest) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  store->add_media({{"done", "/m/d", "1.jpg", "u", "p", 100, 1}, {"done", "/m/d", "2.jpg", "u", "p", 20, 1}});
  store->record_run("done", "/m/d", 1'700'000'000, "complete", true);
  // A later run that stopped early does not make it forget that the end was reached once.
  store->record_run("done", "/m/d", 1'700'000'500, "interrupted", false);
  store->add_stop("pending", "c1", 1'700'000'000);
  store->add_stop("pending", "c2", 1'700'003'600);
  store->record_run("pending", "/m/p", 1'700'003'600, "interrupted", false);
  store->add_media({{"unfinished", "/m/u", "1.jpg", "u", "p", 7, 1}});

  struct Expected {
    const char* label;
    const char* folder;
    std::uint64_t count, bytes;
    std::optional<std::int64_t> last_run;
    const char* outcome;
    const char* state;
  };
  const Expected expected[] = {
      {"done", "/m/d", 2, 120, 1'700'000'500, "interrupted", "complete"},
      {"pending", "/m/p", 0, 0, 1'700'003'600, "interrupted", "2 stops pending (oldest 2023-11-14T22:13:20Z)"},
      {"unfinished", "/m/u", 1, 7, std::nullopt, "", "never reached the end"},
  };
  const auto rows = store->info();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(rows[i].label, expected[i].label);
    EXPECT_EQ(rows[i].media_folder, expected[i].folder);
    EXPECT_EQ(rows[i].media_count, expected[i].count);
    EXPECT_EQ(rows[i].media_bytes, expected[i].bytes);
    EXPECT_EQ(rows[i].last_run_time, expected[i].last_run);
    EXPECT_EQ(rows[i].last_outcome, expected[i].outcome);
    EXPECT_EQ(archive_listing_state(rows[i]), expected[i].state);
  }
}

TEST(RecorderTest, WritesABatchWhenFlushed) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  Recorder recorder(*store, nullptr, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) recorder.add(media("/m", std::to_string(i)));
  EXPECT_TRUE(test_support::stays_false([&] { return recorder.written() > 0; }));
  recorder.flush();
  ASSERT_TRUE(recorder.wait_settled(5, 10s));
  EXPECT_EQ(recorder.written(), 5u);
  EXPECT_EQ(recorder.batches(), 1u);
  EXPECT_EQ(store->recorded_names("/m").size(), 5u);
  EXPECT_FALSE(recorder.failed());
}

TEST(RecorderTest, WritesABatchWithinASecondUnasked) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  Recorder recorder(*store, nullptr);
  for (int i = 0; i < 3; ++i) recorder.add(media("/m", std::to_string(i)));
  ASSERT_TRUE(recorder.wait_settled(3, 10s));
  EXPECT_EQ(recorder.batches(), 1u);
  EXPECT_EQ(store->recorded_names("/m").size(), 3u);
  recorder.add(media("/m", "later"));
  ASSERT_TRUE(recorder.wait_settled(4, 10s));
  EXPECT_EQ(recorder.batches(), 2u);
}

TEST(RecorderTest, WritesWhatIsLeftWhenItEnds) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  {
    Recorder recorder(*store, nullptr, std::chrono::hours(1));
    recorder.add(media("/m", "last.jpg"));
  }
  EXPECT_EQ(as_set(store->recorded_names("/m")), std::set<std::string>{"last.jpg"});
}

TEST(RecorderTest, ABatchThatCannotBeWrittenIsReportedOnceAndDropped) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string(), {.busy_timeout = 100ms});
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  Recorder recorder(*store, [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  });

  // Another connection holds the write lock for longer than the store waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  recorder.add(media("/m", "a"));
  recorder.add(media("/m", "b"));
  recorder.sync();
  recorder.add(media("/m", "c"));
  recorder.sync();
  EXPECT_TRUE(recorder.failed());
  EXPECT_EQ(recorder.dropped(), 3u);
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "gagfetch: " + file.string() + ": database is locked; 2 media not recorded");
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // Later batches are written again; the dropped ones are not tried again.
  recorder.add(media("/m", "d"));
  recorder.sync();
  EXPECT_EQ(recorder.written(), 1u);
  EXPECT_TRUE(recorder.failed());
  EXPECT_EQ(as_set(store->recorded_names("/m")), std::set<std::string>{"d"});
}

// A child that records `count` media of `folder` in batches, then ends; its exit code says
// whether all were written.
int record_in_child(const fs::path& file, const std::string& folder, int count) {
  try {
    auto store = ArchiveStore::open(file.string());
    Recorder recorder(*store, nullptr);
    for (int i = 0; i < count; ++i) {
      recorder.add(media(folder, std::to_string(i) + ".jpg"));
      if (i % 100 == 99) recorder.flush();
    }
    recorder.sync();
    return recorder.failed() ? 3 : 0;
  } catch (const std::exception&) {
    return 2;
  }
}

TEST(RecorderTest, TwoProcessesRecordIntoOneArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  constexpr int COUNT = 3000;
  // Neither finds the archive made: they make it together, too.
  std::vector<pid_t> children;
  for (const char* folder : {"/m/one", "/m/two"}) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(record_in_child(file, folder, COUNT));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = ArchiveStore::open(file.string());
  EXPECT_EQ(store->recorded_names("/m/one").size(), std::size_t{COUNT});
  EXPECT_EQ(store->recorded_names("/m/two").size(), std::size_t{COUNT});
  EXPECT_EQ(store->integrity_check(), "ok");
}

TEST(RecorderTest, AKilledWriterLeavesASoundArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  ArchiveStore::open(file.string());
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    auto store = ArchiveStore::open(file.string());
    Recorder recorder(*store, nullptr);
    // Batches one after another, each acknowledged once written, until killed.
    for (int i = 0;; ++i) {
      recorder.add(media("/m", std::to_string(i)));
      if (i % 200 == 199) {
        recorder.sync();
        say(pipe_ends[1], "w");
      }
    }
  }
  ::close(pipe_ends[1]);
  // Killed after several batches, while it writes the next ones.
  int acknowledged = 0;
  char byte;
  while (acknowledged < 5 && ::read(pipe_ends[0], &byte, 1) == 1) ++acknowledged;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_ends[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(acknowledged, 5);

  auto store = ArchiveStore::open(file.string());
  EXPECT_EQ(store->integrity_check(), "ok");
  // Batches are whole or absent, in the order they were added.
  const auto names = store->recorded_names("/m");
  ASSERT_GE(names.size(), 5u * 200);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(names.count(std::to_string(i))) << i;
}

TEST(ArchiveTimeTest, TimesAreIsoInUtc) {
  EXPECT_EQ(archive_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(archive_time_text(1'700'000'000), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace gagfetch
