// The archive's database: making and checking the file, what it keeps, and the recorder that
// writes media records in batches.
#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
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

// Reads the whole file as raw bytes. Tests compare the result before and after an open to show
// that a refused or read-only open left the file exactly as it was.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file. With an empty string it leaves a file of zero bytes, which is
// what AnEmptyFileBecomesAnArchive starts from.
void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Lists only the names directly in `folder`, without recursing. Because the result is an ordered
// set, two listings compare equal regardless of directory order. That is how tests show an open
// left no journal, -wal or -shm file behind.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `sql` on a connection of the test's own, outside the store; gives the rows, a line
// each, their values joined by "|".
std::string raw_sql(const fs::path& file, const std::string& sql) {
  // This connection is independent of the store, so it sees only what the store has committed.
  // Because sqlite3_open creates a missing file, the row makers below use it to build foreign
  // databases from nothing.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string first;
  char* error = nullptr;
  const int code = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int count, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        // Rows are separated by a newline with none after the last. Two rows "a|1" and "b|2"
        // therefore come back as "a|1\nb|2".
        if (!text.empty()) text += "\n";
        for (int i = 0; i < count; ++i) {
          if (i > 0) text += "|";
          // A NULL column is written as the text "NULL" so it cannot be confused with an empty
          // string.
          text += values[i] != nullptr ? values[i] : "NULL";
        }
        return 0;
      },
      &first, &error);
  // A failing statement does not stop the test. It is reported together with the SQL text and
  // SQLite's message, and the rows gathered so far are still returned.
  EXPECT_EQ(code, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return first;
}

// Builds a record for the fixed label "user/likes" in `folder`. The address and the post id are
// built from `name`: for "1.jpg" the post id is "p1.jpg". The time is fixed, and `bytes` defaults
// to 10.
MediaRecord media(const std::string& folder, const std::string& name, std::uint64_t bytes = 10) {
  return {"user/likes", folder, name, "https://img.example/" + name, "p" + name, bytes, 1'700'000'000};
}

// Converts to an ordered set so EXPECT_EQ does not depend on hash order.
std::set<std::string> as_set(const std::unordered_set<std::string>& names) { return {names.begin(), names.end()}; }

// The request that media() records for, in `folder`.
RequestKey likes(const std::string& folder) { return RequestKey{"user/likes", folder}; }

// The names recorded in `folder`, by any request.
std::set<std::string> names_in(ArchiveStore& store, const std::string& folder) {
  // Uses `.all`, so the names returned are every name recorded in the folder under any label, not
  // only those of "user/likes".
  return as_set(store.recorded_names(likes(folder)).all);
}

// A medium the savers wrote, as the recorder takes it.
LedgerEvent saved(MediaRecord record) { return LedgerEvent{LedgerEvent::Kind::Saved, std::move(record), false, {}}; }

// A child process's answer: its exit status and what it wrote to the pipe.
struct ChildResult {
  // Stays -1 when the pipe could not be made or the child did not exit normally, for example when
  // it was killed.
  int status = -1;
  std::string said;
};

// Runs `body` in a child process; `body` writes its answer to the descriptor it gets and gives
// the exit code. With `unprivileged`, a child running as root first becomes nobody, so that
// file modes bind it.
template <class Body>
ChildResult in_child(Body body, bool unprivileged = false) {
  // The child writes to pipe_ends[1] and the parent reads pipe_ends[0]. Each side closes the end
  // it does not use; without the parent's close the read loop would never see end of file.
  int pipe_ends[2];
  // A failed pipe gives a default result, status -1, without forking.
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t pid = ::fork();
  // Only the child reaches this block. It never returns to the test, because it always leaves
  // through _exit.
  if (pid == 0) {
    ::close(pipe_ends[0]);
    // The group is dropped before the user, because after setuid the process could no longer
    // change its group. Exit code 125 marks a failed drop, and callers turn it into a skipped
    // test.
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::_exit(body(pipe_ends[1]));
  }
  ::close(pipe_ends[1]);
  // The parent reads until end of file, which comes once the child has exited and closed its write
  // end, then reaps it.
  ChildResult result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gets -1, so it can never be mistaken for any code the body returned.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A failed write ends the child with 124, a code that no body here returns, so it cannot pass for
// an expected answer.
void say(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) < 0) ::_exit(124);
}

// Checks the file the store creates: its permission bits, WAL journaling, the application id and
// schema version marks. After reopening, it also checks that media, a stop and a run come back.
TEST(ArchiveStoreTest, MakesTheArchiveAndFindsEverythingOnReopening) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  // umask can only be read by setting it, so it is set to 0 and restored right away. With a mask
  // of 022 the expected mode is 0666 & ~022, that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    // The store lives only in this block, so the file is closed before the raw connections below
    // inspect it.
    auto store = ArchiveStore::open(file.string());
    store->add_media({media("/m/a", "1.jpg", 100), media("/m/a", "2.mp4", 50)});
    store->add_stop(likes("/m/a"), "after=2", 1'700'000'100);
    store->record_run(likes("/m/a"), 1'700'000'200, "interrupted", false);
  }
  // The store creates the file with 0666 and leaves the rest to the umask, without narrowing the
  // mode itself.
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(raw_sql(file, "PRAGMA journal_mode"), "wal");
  // application_id is the mark that lets open() tell its own archives from other SQLite files.
  EXPECT_EQ(raw_sql(file, "PRAGMA application_id"), std::to_string(ARCHIVE_APPLICATION_ID));
  EXPECT_EQ(raw_sql(file, "PRAGMA user_version"), std::to_string(ARCHIVE_SCHEMA_VERSION));

  auto store = ArchiveStore::open(file.string());
  EXPECT_EQ(names_in(*store, "/m/a"), (std::set<std::string>{"1.jpg", "2.mp4"}));
  ASSERT_EQ(store->stops(likes("/m/a")).size(), 1u);
  EXPECT_EQ(store->stops(likes("/m/a"))[0].cursor, "after=2");
  const auto rows = store->info();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].media_count, 2u);
  // 150 is the sum of the two records' sizes, 100 and 50.
  EXPECT_EQ(rows[0].media_bytes, 150u);
  EXPECT_EQ(rows[0].last_outcome, "interrupted");
  EXPECT_EQ(store->quick_check(), "ok");
}

// A zero-byte file is taken as a new archive and given the schema, not refused as foreign.
TEST(ArchiveStoreTest, AnEmptyFileBecomesAnArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  write_bytes(file, "");
  auto store = ArchiveStore::open(file.string());
  store->add_media({media("/m", "a.jpg")});
  EXPECT_EQ(names_in(*store, "/m"), std::set<std::string>{"a.jpg"});
}

// Makes an archive with enough rows to fill several pages, and gives its bytes.
std::string archive_bytes(const ScratchDir& dir) {
  // Five hundred rows make the file span several pages. Half the file then cuts through table
  // data, while its first 60 bytes fall inside SQLite's 100-byte header.
  const fs::path file = dir.path() / "source.sqlite";
  {
    auto store = ArchiveStore::open(file.string());
    std::vector<MediaRecord> records;
    for (int i = 0; i < 500; ++i) records.push_back(media("/m", "file-" + std::to_string(i) + ".jpg"));
    store->add_media(records);
  }
  return read_bytes(file);
}

// Each row builds a file that is not an archive. Opening it must throw with the row's reason, and
// neither the file's bytes nor the folder's listing may change.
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
         // A foreign database in WAL mode that even has the store's three table names. Only its
         // application_id, 42, gives it away.
         raw_sql(f, "PRAGMA journal_mode = WAL; PRAGMA application_id = 42; CREATE TABLE media (x); "
                    "CREATE TABLE requests (x); CREATE TABLE stops (x)");
       },
       "an SQLite database of another program (application_id 42)"},
      {"a database with the mark but not the tables",
       [](const fs::path& f) {
         // The right mark on a file without the tables is still refused. The reason names the
         // first missing table, which here is requests.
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
    // Each case gets a folder of its own, so files left by one case cannot hide a change made by
    // another.
    ScratchDir case_dir;
    const fs::path file = case_dir.path() / "not-ours.db";
    row.make(file);
    const std::string before = read_bytes(file);
    const auto files_before = files_in(case_dir.path());
    try {
      ArchiveStore::open(file.string());
      ADD_FAILURE() << "opened";
    } catch (const ArchiveError& e) {
      // rfind(prefix, 0) == 0 is a starts-with test. The truncated case adds details after its
      // reason, so only the reason's start is fixed.
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": not a gagfetch archive: " + row.reason, 0), 0u)
          << e.what();
    }
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(files_in(case_dir.path()), files_before);
  }
}

// A user_version above ARCHIVE_SCHEMA_VERSION is refused, not migrated, and the file stays
// byte-for-byte the same.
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

// Each case runs in a child that drops root first, since root would ignore the file modes under
// test. The refusal message is sent back through the pipe.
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
    // The file is made by a real open before its mode is narrowed, so it is a valid archive that
    // cannot be written.
    if (row.file_exists) {
      ArchiveStore::open(file.string());
      fs::permissions(file, row.file_mode);
    }
    // The scratch folder must be traversable by the unprivileged child, or every case would fail
    // at the path instead of at the mode.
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
            // Exit 0 means the open was refused as expected. Exit 1, below, means it opened.
            return 0;
          }
          return 1;
        },
        /*unprivileged=*/true);
    // Write access is given back before any check, so that the next case and the scratch folder's
    // cleanup can work even if a check fails.
    fs::permissions(folder, fs::perms(0755));
    // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
    if (child.status == 125) GTEST_SKIP() << "cannot become an unprivileged user";
    EXPECT_EQ(child.status, 0) << "opened";
    // The message must start with the file's path followed by the row's reason.
    EXPECT_EQ(child.said.rfind(file.string() + row.message_start, 0), 0u) << child.said;
    EXPECT_EQ(files_in(folder), files_before);
    if (row.file_exists) {
      EXPECT_EQ(read_bytes(file), before);
    }
  }
}

// Names belong to one exact folder. "/m/a/b" is not inside "/m/a", and "/m" is not a parent of
// "/m/a".
TEST(ArchiveStoreTest, RecordedNamesBelongToTheirFolderOnly) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string());
  store->add_media({media("/m/a", "1.jpg"), media("/m/a", "2.jpg"), media("/m/b", "1.jpg"), media("/m/a/b", "3.jpg")});
  // The same name again in the same folder is one row, its latest.
  store->add_media({media("/m/a", "1.jpg", 999)});
  EXPECT_EQ(names_in(*store, "/m/a"), (std::set<std::string>{"1.jpg", "2.jpg"}));
  EXPECT_EQ(names_in(*store, "/m/b"), std::set<std::string>{"1.jpg"});
  EXPECT_TRUE(names_in(*store, "/m").empty());
  EXPECT_EQ(raw_sql(file, "SELECT bytes FROM media WHERE media_folder = '/m/a' AND file_name = '1.jpg'"), "999");
  // One folder's names are found through the index, not by reading every row.
  const std::string plan = raw_sql(file, "EXPLAIN QUERY PLAN SELECT file_name FROM media WHERE media_folder = 'x'");
  EXPECT_NE(plan.find("USING COVERING INDEX"), std::string::npos) << plan;
}

// The odd text holds a quote, a statement end, a control byte and a byte that is not UTF-8. Each
// value must come back exactly as given, and the media table must survive the text.
TEST(ArchiveStoreTest, ServiceTextIsKeptExactlyAndNeverRunAsSql) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string());
  const std::string odd = "after=1'); DROP TABLE media; --\x01\xff\"&c=10";
  store->add_media({{odd, "/m/" + odd, odd + ".jpg", odd, odd, 1, 2}});
  const RequestKey key{odd, "/m/" + odd};
  store->add_stop(key, odd, 5);
  store->record_run(key, 6, odd, false);
  // `own` holds only the names recorded under this key's label in its folder.
  EXPECT_EQ(as_set(store->recorded_names(key).own), std::set<std::string>{odd + ".jpg"});
  ASSERT_EQ(store->stops(key).size(), 1u);
  EXPECT_EQ(store->stops(key)[0].cursor, odd);
  ASSERT_EQ(store->info().size(), 1u);
  EXPECT_EQ(store->info()[0].last_outcome, odd);
}

TEST(ArchiveStoreTest, StopsComeNewestFirstAndAreForgotten) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  // A request is its label and its folder: the same label in another folder is another request.
  const RequestKey a{"a", "/m/1"};
  const RequestKey a_elsewhere{"a", "/m/2"};
  const RequestKey b{"b", "/m/1"};
  // add_stop returns the new stop's id, which is what forget_stop takes.
  const auto old_stop = store->add_stop(a, "c-old", 100);
  const auto new_stop = store->add_stop(a, "c-new", 300);
  // Two stops with the same time come back with the one added later first, as the order expected
  // below shows.
  store->add_stop(a, "c-middle", 200);
  store->add_stop(a, "c-middle-later", 200);
  store->add_stop(b, "c-b", 50);
  store->add_stop(a_elsewhere, "c-a2", 400);
  const auto cursors = [&](const RequestKey& key) {
    std::vector<std::string> found;
    for (const auto& stop : store->stops(key)) found.push_back(stop.cursor);
    return found;
  };
  EXPECT_EQ(cursors(a), (std::vector<std::string>{"c-new", "c-middle-later", "c-middle", "c-old"}));
  store->forget_stop(new_stop);
  store->forget_stop(old_stop);
  EXPECT_EQ(cursors(a), (std::vector<std::string>{"c-middle-later", "c-middle"}));
  // forget_stops clears only this key. The same label in another folder, and another label in this
  // folder, keep their stops.
  store->forget_stops(a);
  EXPECT_TRUE(cursors(a).empty());
  EXPECT_EQ(cursors(b), std::vector<std::string>{"c-b"});
  EXPECT_EQ(cursors(a_elsewhere), std::vector<std::string>{"c-a2"});
}

TEST(ArchiveStoreTest, InfoGivesOneRowPerRequest) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  // The two records give this request 2 media and 120 bytes.
  store->add_media({{"done", "/m/d", "1.jpg", "u", "p", 100, 1}, {"done", "/m/d", "2.jpg", "u", "p", 20, 1}});
  store->record_run({"done", "/m/d"}, 1'700'000'000, "complete", true);
  // A later run that stopped early does not make it forget that the end was reached once.
  store->record_run({"done", "/m/d"}, 1'700'000'500, "interrupted", false);
  // The same label in another folder is a request of its own.
  store->record_run({"done", "/m/e"}, 1'700'000'600, "listed to the end", true);
  store->add_stop({"pending", "/m/p"}, "c1", 1'700'000'000);
  store->add_stop({"pending", "/m/p"}, "c2", 1'700'003'600);
  store->record_run({"pending", "/m/p"}, 1'700'003'600, "interrupted", false);
  store->add_media({{"unfinished", "/m/u", "1.jpg", "u", "p", 7, 1}});
  // Reached the end once, but still owes media: not complete. Of its three, two failed, the newer
  // failure shown.
  const RequestKey owing{"owing", "/m/o"};
  // Three media owed by "owing", none saved. The two failures below leave all three pending.
  PageRecord page;
  page.media = {{"1.jpg", "https://m/1.jpg", "p1", 10, 0, ""},
                {"2.jpg", "https://m/2.jpg", "p2", 10, 0, ""},
                {"3.jpg", "https://m/3.jpg", "p3", 10, 0, ""}};
  store->write_page(owing, page);
  const auto failed = [&](const std::string& name, const std::string& report) {
    return LedgerEvent{LedgerEvent::Kind::Failed, {"owing", "/m/o", name, "https://m/" + name, "", 0, 0}, false, report};
  };
  // Failed events keep a medium owed and update its report. The row shows the later of the two
  // reports.
  store->apply({failed("1.jpg", "HTTPError: 500 first"), failed("2.jpg", "HTTPError: 503 second")});
  store->record_run(owing, 1'700'000'700, "listed to the end", true);

  struct Expected {
    const char* label;
    const char* folder;
    std::uint64_t count, bytes;
    std::uint64_t pending, failed;
    const char* last_failure;
    std::optional<std::int64_t> last_run;
    const char* outcome;
    const char* state;
  };
  // Rows come ordered by label, then by folder. The state text follows archive_listing_state,
  // whose order of checks is tested next.
  const Expected expected[] = {
      {"done", "/m/d", 2, 120, 0, 0, "", 1'700'000'500, "interrupted", "complete"},
      {"done", "/m/e", 0, 0, 0, 0, "", 1'700'000'600, "listed to the end", "complete"},
      {"owing", "/m/o", 0, 0, 3, 2, "HTTPError: 503 second", 1'700'000'700, "listed to the end", "3 media pending"},
      {"pending", "/m/p", 0, 0, 0, 0, "", 1'700'003'600, "interrupted", "2 stops pending (oldest 2023-11-14T22:13:20Z)"},
      {"unfinished", "/m/u", 1, 7, 0, 0, "", std::nullopt, "", "never reached the end"},
  };
  // info() gives one row for each (label, folder) pair known to the archive, whether through
  // media, stops, runs or owed media.
  const auto rows = store->info();
  // std::size gives the array's length, here 5, so a missing or extra row fails before any index
  // is read.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].label + std::string(" ") + expected[i].folder);
    EXPECT_EQ(rows[i].label, expected[i].label);
    EXPECT_EQ(rows[i].media_folder, expected[i].folder);
    EXPECT_EQ(rows[i].media_count, expected[i].count);
    EXPECT_EQ(rows[i].media_bytes, expected[i].bytes);
    EXPECT_EQ(rows[i].pending_count, expected[i].pending);
    EXPECT_EQ(rows[i].failed_count, expected[i].failed);
    EXPECT_EQ(rows[i].last_failure, expected[i].last_failure);
    EXPECT_EQ(rows[i].last_run_time, expected[i].last_run);
    EXPECT_EQ(rows[i].last_outcome, expected[i].outcome);
    EXPECT_EQ(archive_listing_state(rows[i]), expected[i].state);
  }
}

// Checks the order of states: stops win over owed media, owed media win over "complete" and "never
// reached the end", and "complete" needs reached_end with nothing left.
TEST(ArchiveStoreTest, ListingStateIsCompleteOnlyWithNothingLeft) {
  struct Case {
    const char* name;
    std::uint64_t pending;
    std::uint64_t stops;
    bool reached_end;
    const char* state;
  };
  const Case cases[] = {
      {"the end reached, nothing left", 0, 0, true, "complete"},
      {"the end reached, media owed", 2, 0, true, "2 media pending"},
      {"the end reached, a stop left", 0, 1, true, "1 stops pending (oldest 2023-11-14T22:13:20Z)"},
      {"stops say more than pending media", 4, 3, false, "3 stops pending (oldest 2023-11-14T22:13:20Z)"},
      {"never reached the end", 0, 0, false, "never reached the end"},
      {"never reached the end, media owed", 1, 0, false, "1 media pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is built by hand, with no store, to test only the text of the state.
    ArchiveInfoRow row;
    row.pending_count = c.pending;
    row.stops_count = c.stops;
    // oldest_stop_time is set only when there are stops, as the store would set it.
    if (c.stops > 0) row.oldest_stop_time = 1'700'000'000;
    row.reached_end = c.reached_end;
    EXPECT_EQ(archive_listing_state(row), c.state);
  }
}

// ---------------------------------------------------------------------------------------------
// The ledger: what a listing owes, written page by page

const RequestKey OWNER{"user/likes", "/m/l"};

// A pending medium with no attempts and no failure. Its address and post id are built from the
// name, and first_listed can be set so that order tests can shuffle it.
PendingMedium owed_medium(const std::string& name, std::int64_t first_listed = 1'700'000'000) {
  return {name, "https://m/" + name, "p-" + name, first_listed, 0, ""};
}

// Each name gives both an owed medium and its post. A `next` of nullopt marks the end of the list.
// `own_stop` is the id of the run's stop from an earlier page, which this page moves instead of
// adding another.
PageRecord page_of(const std::vector<std::string>& names, std::optional<std::string> next,
                   std::optional<std::int64_t> own_stop = std::nullopt) {
  PageRecord page;
  for (const std::string& name : names) {
    page.media.push_back(owed_medium(name));
    page.posts.push_back({"p-" + name, "title of " + name, 1'600'000'000, R"(["t"])", "https://site/gag/p-" + name});
  }
  page.next = std::move(next);
  // The run's time, which the stop keeps however many pages move it.
  page.run_time = 1'700'000'000;
  page.own_stop = own_stop;
  return page;
}

// Names in the order pending() gives them, so tests can check that order.
std::vector<std::string> pending_names(ArchiveStore& store, const RequestKey& key) {
  std::vector<std::string> names;
  for (const PendingMedium& medium : store.pending(key)) names.push_back(medium.file_name);
  return names;
}

// Cursors in the order stops() gives them, newest first.
std::vector<std::string> stop_cursors(ArchiveStore& store, const RequestKey& key) {
  std::vector<std::string> cursors;
  for (const ArchiveStop& stop : store.stops(key)) cursors.push_back(stop.cursor);
  return cursors;
}

// Writing a page adds its media as owed and its posts, and sets the run's stop to the page's next
// cursor, all in one step.
TEST(ArchiveLedgerTest, APageWritesItsMediaItsPostsAndTheRunsStop) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  auto store = ArchiveStore::open(file.string());
  // With no own stop given, the first page makes a new one and returns its id.
  const auto own = store->write_page(OWNER, page_of({"1.jpg", "2.jpg"}, "c2"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(pending_names(*store, OWNER), (std::vector<std::string>{"1.jpg", "2.jpg"}));
  ASSERT_EQ(store->stops(OWNER).size(), 1u);
  EXPECT_EQ(store->stops(OWNER)[0].id, *own);
  EXPECT_EQ(store->stops(OWNER)[0].cursor, "c2");
  EXPECT_EQ(raw_sql(file, "SELECT post_id, title, created, tags, page_url FROM posts ORDER BY post_id"),
            "p-1.jpg|title of 1.jpg|1600000000|[\"t\"]|https://site/gag/p-1.jpg\n"
            "p-2.jpg|title of 2.jpg|1600000000|[\"t\"]|https://site/gag/p-2.jpg");

  // The next page moves the same stop; its time stays the run's.
  EXPECT_EQ(store->write_page(OWNER, page_of({"3.jpg"}, "c3", own)), own);
  ASSERT_EQ(store->stops(OWNER).size(), 1u);
  EXPECT_EQ(store->stops(OWNER)[0].cursor, "c3");
  EXPECT_EQ(store->stops(OWNER)[0].time, 1'700'000'000);
  // A medium listed again is owed once, with its first listing kept.
  PageRecord again = page_of({"1.jpg"}, "c4", own);
  // "1.jpg" is listed again with a later first_listed. It stays owed once and keeps its first
  // time, so the count stays 3.
  again.media[0].first_listed = 1'900'000'000;
  store->write_page(OWNER, again);
  ASSERT_EQ(store->pending(OWNER).size(), 3u);
  EXPECT_EQ(store->pending(OWNER)[0].first_listed, 1'700'000'000);
  // The end of the list forgets the run's stop.
  EXPECT_EQ(store->write_page(OWNER, page_of({}, std::nullopt, own)), std::nullopt);
  EXPECT_TRUE(store->stops(OWNER).empty());
  EXPECT_EQ(store->pending_count(OWNER), 3u);
}

// A page is written whole or not at all. When a middle step fails, neither its media nor a changed
// stop may remain, whether this was the first page or a later one.
TEST(ArchiveLedgerTest, APageThatCannotBeWrittenLeavesNothingOfIt) {
  struct Case {
    const char* name;
    bool earlier_page;  // a page was written before: the run has a stop to move
  };
  for (const Case c : {Case{"the first page", false}, Case{"a later page", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path file = dir.path() / "archive.sqlite";
    auto store = ArchiveStore::open(file.string());
    std::optional<std::int64_t> own;
    // A page written earlier gives the run a stop that the failing page would have moved.
    if (c.earlier_page) own = store->write_page(OWNER, page_of({"0.jpg"}, "c2"));
    const auto pending_before = pending_names(*store, OWNER);
    const auto stops_before = stop_cursors(*store, OWNER);
    // The posts, written after the media and before the stop, fail.
    raw_sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON posts BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    try {
      store->write_page(OWNER, page_of({"1.jpg", "2.jpg"}, "c3", own));
      ADD_FAILURE() << "written";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + ": refused by the test");
      // A refused write is not damage, so the store stays usable. The retry below shows this.
      EXPECT_FALSE(e.damaged());
    }
    EXPECT_EQ(pending_names(*store, OWNER), pending_before);
    EXPECT_EQ(stop_cursors(*store, OWNER), stops_before);
    // Once the posts can be written, so is the page, whole.
    raw_sql(file, "DROP TRIGGER refuse");
    // With the trigger gone the same page is written whole: the stop moves to "c3" and two more
    // media are owed.
    store->write_page(OWNER, page_of({"1.jpg", "2.jpg"}, "c3", own));
    EXPECT_EQ(stop_cursors(*store, OWNER), std::vector<std::string>{"c3"});
    EXPECT_EQ(store->pending_count(OWNER), pending_before.size() + 2);
  }
}

// Each kind of event either settles a medium or keeps it owed. Only a save, or a find in the
// folder, also adds a record.
TEST(ArchiveLedgerTest, WhatTheSaversDidSettlesOrKeepsEachMedium) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  // Five owed media. "untouched.jpg" gets no event and must stay owed as it was.
  store->write_page(OWNER, page_of({"saved.jpg", "known.jpg", "found.jpg", "failed.jpg", "untouched.jpg"}, "c2"));
  const auto record = [](const std::string& name, std::uint64_t bytes) {
    return MediaRecord{OWNER.label, OWNER.media_folder, name, "https://m/" + name, "p-" + name, bytes, 1'700'000'500};
  };
  using Kind = LedgerEvent::Kind;
  // Saved settles and records. Settled without the flag settles without recording. Settled with
  // the flag also records what was found. Failed keeps the medium owed, counts an attempt and
  // keeps the report.
  store->apply({
      {Kind::Saved, record("saved.jpg", 100), false, {}},
      {Kind::Settled, record("known.jpg", 0), false, {}},     // recorded or removed: nothing to learn
      {Kind::Settled, record("found.jpg", 30), true, {}},     // found in the folder: learned
      {Kind::Failed, record("failed.jpg", 0), false, "HTTPError: 500 first"},
  });
  // A second failure of the same medium, in a later batch, gives 2 attempts and replaces the
  // report with the newer one.
  store->apply({{Kind::Failed, record("failed.jpg", 0), false, "HTTPError: 503 second"}});

  const auto owed = store->pending(OWNER);
  // Only the failed medium and the untouched one are still owed, failed.jpg first.
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0].file_name, "failed.jpg");
  EXPECT_EQ(owed[0].attempts, 2);
  EXPECT_EQ(owed[0].last_failure, "HTTPError: 503 second");
  EXPECT_EQ(owed[1].file_name, "untouched.jpg");
  EXPECT_EQ(owed[1].attempts, 0);
  EXPECT_EQ(owed[1].last_failure, "");
  std::vector<std::pair<std::string, std::uint64_t>> recorded;
  for (const MediaRecord& media : store->media_of(OWNER)) recorded.emplace_back(media.file_name, media.bytes);
  // Records come in the order written. "known.jpg" has none, since it was settled without the
  // flag.
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::uint64_t>>{{"saved.jpg", 100}, {"found.jpg", 30}}));
  EXPECT_EQ(store->media_of(OWNER)[0].post_id, "p-saved.jpg");
}

// Pending media come by first_listed time, ties in the order written. Each (label, folder) pair
// has its own list.
TEST(ArchiveLedgerTest, PendingComesInTheOrderItWasListedAndBelongsToItsRequest) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  const RequestKey other_label{"user/posts", OWNER.media_folder};
  const RequestKey other_folder{OWNER.label, "/m/elsewhere"};
  PageRecord first;
  // The first page lists its media out of time order: 300, 100, 200.
  first.media = {owed_medium("late.jpg", 300), owed_medium("early.jpg", 100), owed_medium("middle-a.jpg", 200)};
  store->write_page(OWNER, first);
  PageRecord second;
  // The same time as middle-a.jpg but written later, so it comes after it.
  second.media = {owed_medium("middle-b.jpg", 200)};
  store->write_page(OWNER, second);
  PageRecord others;
  others.media = {owed_medium("other.jpg", 50)};
  // The same medium for another label and for another folder is owed separately under each key.
  store->write_page(other_label, others);
  store->write_page(other_folder, others);
  // By the time first listed, then as written.
  EXPECT_EQ(pending_names(*store, OWNER),
            (std::vector<std::string>{"early.jpg", "middle-a.jpg", "middle-b.jpg", "late.jpg"}));
  EXPECT_EQ(pending_names(*store, other_label), std::vector<std::string>{"other.jpg"});
  EXPECT_EQ(pending_names(*store, other_folder), std::vector<std::string>{"other.jpg"});
  EXPECT_EQ(store->pending_count(OWNER), 4u);
  // A key with nothing owed gives 0, not an error.
  EXPECT_EQ(store->pending_count({"nobody", "/m/l"}), 0u);
  const PendingMedium early = store->pending(OWNER)[0];
  EXPECT_EQ(std::tuple(early.address, early.post_id, early.first_listed, early.attempts),
            std::tuple(std::string("https://m/early.jpg"), std::string("p-early.jpg"), std::int64_t{100}, std::int64_t{0}));
}

// `all` holds every name recorded in the request's folder under any label. `own` holds only those
// under the request's own label.
TEST(ArchiveLedgerTest, RecordedNamesTellTheRequestsOwnFromAllOfTheFolder) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  store->add_media({{"a", "/m/shared", "a1.jpg", "u", "p", 1, 1},
                    {"a", "/m/shared", "a2.jpg", "u", "p", 1, 1},
                    {"b", "/m/shared", "b1.jpg", "u", "p", 1, 1},
                    {"a", "/m/own", "elsewhere.jpg", "u", "p", 1, 1}});
  struct Case {
    RequestKey key;
    std::set<std::string> all;
    std::set<std::string> own;
  };
  const Case cases[] = {
      {{"a", "/m/shared"}, {"a1.jpg", "a2.jpg", "b1.jpg"}, {"a1.jpg", "a2.jpg"}},
      {{"b", "/m/shared"}, {"a1.jpg", "a2.jpg", "b1.jpg"}, {"b1.jpg"}},
      {{"c", "/m/shared"}, {"a1.jpg", "a2.jpg", "b1.jpg"}, {}},
      {{"a", "/m/own"}, {"elsewhere.jpg"}, {"elsewhere.jpg"}},
      {{"a", "/m/none"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.label + " " + c.key.media_folder);
    const RecordedNames names = store->recorded_names(c.key);
    EXPECT_EQ(as_set(names.all), c.all);
    EXPECT_EQ(as_set(names.own), c.own);
  }
}

// ---------------------------------------------------------------------------------------------
// Older archives, reading only, damage and vanished files

// An archive of schema version 1, as the program made it before the ledger, with its rows.
void make_version_1(const fs::path& file) {
  // Version 1 keys requests by label alone, and its stops have no folder. The migration must place
  // each stop under its label's request.
  raw_sql(file, "PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID) + R"(;
CREATE TABLE media (id INTEGER PRIMARY KEY, label TEXT NOT NULL, media_folder TEXT NOT NULL,
  file_name TEXT NOT NULL, address TEXT NOT NULL, post_id TEXT NOT NULL, bytes INTEGER NOT NULL,
  time INTEGER NOT NULL, UNIQUE (media_folder, file_name));
CREATE TABLE requests (label TEXT PRIMARY KEY, media_folder TEXT NOT NULL, last_run_time INTEGER NOT NULL,
  last_outcome TEXT NOT NULL, reached_end INTEGER NOT NULL);
CREATE TABLE stops (id INTEGER PRIMARY KEY, label TEXT NOT NULL, cursor TEXT NOT NULL, time INTEGER NOT NULL);
INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time) VALUES
  ('one', '/m/1', 'a.jpg', 'https://m/a.jpg', 'pa', 100, 1700000000),
  ('one', '/m/1', 'b.jpg', 'https://m/b.jpg', 'pb', 50, 1700000001),
  ('two', '/m/2', 'c.jpg', 'https://m/c.jpg', 'pc', 7, 1700000002);
INSERT INTO requests VALUES ('one', '/m/1', 1700000100, 'stopped early', 0),
                            ('two', '/m/2', 1700000200, 'listed to the end', 1);
INSERT INTO stops (label, cursor, time) VALUES ('one', 'c9', 1700000300), ('one', 'c8', 1700000050);
PRAGMA user_version = 1;)");
}

// What info() says of each request, a line each.
std::vector<std::string> info_text(ArchiveStore& store) {
  std::vector<std::string> lines;
  for (const ArchiveInfoRow& row : store.info()) {
    lines.push_back(row.label + " " + row.media_folder + " " + std::to_string(row.media_count) + " " +
                    std::to_string(row.media_bytes) + " " + std::to_string(row.last_run_time.value_or(-1)) + " " +
                    row.last_outcome + " | " + archive_listing_state(row));
  }
  return lines;
}

// Request "one" has two stops from version 1. Its oldest, "c8", gives the time in its state.
const std::vector<std::string> VERSION_1_INFO = {
    "one /m/1 2 150 1700000100 stopped early | 2 stops pending (oldest 2023-11-14T22:14:10Z)",
    "two /m/2 1 7 1700000200 listed to the end | complete",
};

// Reading a version 1 archive changes nothing. Opening it for writing migrates it to version 2
// with all its rows.
TEST(ArchiveVersionTest, AVersion1ArchiveIsReadAsItIsAndBroughtUpToDateWhenWritten) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  make_version_1(file);
  const std::string before = read_bytes(file);
  const auto files_before = files_in(dir.path());
  {
    // A read-only open of a version 1 archive answers info() directly, without migrating.
    auto reader = ArchiveStore::open_read_only(file.string());
    EXPECT_EQ(info_text(*reader), VERSION_1_INFO);
    EXPECT_EQ(reader->quick_check(), "ok");
  }
  EXPECT_EQ(read_bytes(file), before);
  // The read-only open leaves no WAL or shared-memory file behind, either.
  EXPECT_EQ(files_in(dir.path()), files_before);  // no -wal, no -shm

  {
    // This open for writing migrates the file, which is why user_version reads 2 after the block.
    auto store = ArchiveStore::open(file.string());
    EXPECT_EQ(info_text(*store), VERSION_1_INFO);
    // Each stop went to the folder of its label's request.
    EXPECT_EQ(stop_cursors(*store, {"one", "/m/1"}), (std::vector<std::string>{"c9", "c8"}));
    EXPECT_EQ(store->stops({"one", "/m/1"})[1].time, 1'700'000'050);
    EXPECT_EQ(store->quick_check(), "ok");
    // The ledger is there to be written.
    store->write_page({"one", "/m/1"}, page_of({"d.jpg"}, std::nullopt));
    EXPECT_EQ(pending_names(*store, {"one", "/m/1"}), std::vector<std::string>{"d.jpg"});
  }
  EXPECT_EQ(raw_sql(file, "PRAGMA user_version"), "2");
  EXPECT_EQ(raw_sql(file, "SELECT label, media_folder, cursor FROM stops ORDER BY id"), "one|/m/1|c9\none|/m/1|c8");
  EXPECT_EQ(raw_sql(file, "SELECT count(*) FROM requests WHERE label = 'two' AND media_folder = '/m/2'"), "1");
  // Once brought up to date, it is read as version 2, the same.
  auto reader = ArchiveStore::open_read_only(file.string());
  // Row 1 is request "two", which the migration and later writes left unchanged.
  EXPECT_EQ(info_text(*reader)[1], VERSION_1_INFO[1]);
}

// A version 2 archive as programs wrote it before runs kept their start: read as it is (no start
// known), and given the column when first opened for writing, its rows kept.
TEST(ArchiveVersionTest, ARunsStartIsKeptAndOlderArchivesGainTheColumnWhenWritten) {
  // The requests table is rebuilt without last_run_start, keeping version 2 otherwise, to stand in
  // for archives that lack the column.
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  { ArchiveStore::open(file.string()); }
  raw_sql(file, R"(
CREATE TABLE requests_old (label TEXT NOT NULL, media_folder TEXT NOT NULL, last_run_time INTEGER NOT NULL,
  last_outcome TEXT NOT NULL, reached_end INTEGER NOT NULL, PRIMARY KEY (label, media_folder));
INSERT INTO requests_old (label, media_folder, last_run_time, last_outcome, reached_end)
  VALUES ('old', '/m/o', 1700000100, 'listed to the end', 1);
DROP TABLE requests;
ALTER TABLE requests_old RENAME TO requests;)");
  {
    auto reader = ArchiveStore::open_read_only(file.string());
    const auto rows = reader->info();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].last_run_time, 1'700'000'100);
    EXPECT_FALSE(rows[0].last_run_start.has_value());
  }
  // The read-only open did not add the column.
  EXPECT_EQ(raw_sql(file, "SELECT count(*) FROM pragma_table_info('requests') WHERE name = 'last_run_start'"), "0");
  {
    auto store = ArchiveStore::open(file.string());
    // The optional last argument is the run's start, stored in last_run_start.
    store->record_run({"new", "/m/n"}, 1'700'000'900, "listed to the end", true, 1'700'000'800);
    // A caller that knows no start leaves it unknown.
    store->record_run({"unknown", "/m/u"}, 1'700'000'950, "listed to the end", true);
  }
  // coalesce shows a NULL start as "none", so rows without a known start can be told from those
  // with one.
  EXPECT_EQ(raw_sql(file, "SELECT label, last_run_time, coalesce(last_run_start, 'none') FROM requests ORDER BY label"),
            "new|1700000900|1700000800\nold|1700000100|none\nunknown|1700000950|none");
  auto reader = ArchiveStore::open_read_only(file.string());
  const auto rows = reader->info();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].last_run_start, 1'700'000'800);
  EXPECT_FALSE(rows[1].last_run_start.has_value());
  EXPECT_FALSE(rows[2].last_run_start.has_value());
}

// A read-only open must work in a folder and on a file that the unprivileged child cannot write,
// and must leave both as they were.
TEST(ArchiveVersionTest, ReadingOnlyChangesNothingAndNeedsNoWritableFolder) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "shelf";
  fs::create_directories(folder);
  const fs::path file = folder / "archive.sqlite";
  {
    auto store = ArchiveStore::open(file.string());
    store->add_media({media("/m", "a.jpg", 5)});
    store->write_page(OWNER, page_of({"owed.jpg"}, "c2"));
  }
  // After the store closes, only the database file remains: no -wal or -shm.
  ASSERT_EQ(files_in(folder), std::set<std::string>{"archive.sqlite"});  // closed whole
  const std::string before = read_bytes(file);
  // The folder and the file are made read-only, so any write or any new -wal or -shm file would
  // fail in the child.
  fs::permissions(folder, fs::perms(0555));
  fs::permissions(file, fs::perms(0444));
  const ChildResult child = in_child(
      [&](int out) {
        try {
          auto reader = ArchiveStore::open_read_only(file.string());
          std::string said;
          for (const std::string& line : info_text(*reader)) said += line + "\n";
          said += reader->quick_check();
          say(out, said);
          return 0;
        } catch (const ArchiveError& e) {
          say(out, e.what());
          return 1;
        }
      },
      /*unprivileged=*/true);
  // Modes are restored before any check, so cleanup works even if a check fails.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(file, fs::perms(0644));
  if (child.status == 125) GTEST_SKIP() << "cannot become an unprivileged user";
  EXPECT_EQ(child.status, 0) << child.said;
  // Rows that never ran show -1 for the run time and an empty outcome, because of value_or(-1) in
  // info_text.
  EXPECT_EQ(child.said,
            "user/likes /m 1 5 -1  | never reached the end\n"
            "user/likes /m/l 0 0 -1  | 1 stops pending (oldest 2023-11-14T22:13:20Z)\nok");
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(files_in(folder), std::set<std::string>{"archive.sqlite"});
}

// Overwrites the index behind a folder's names with garbage. The read that hits it must report
// damage, and from then on the store refuses every write.
TEST(ArchiveDamageTest, ADamagedFileIsToldAndNeverWrittenAgain) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  {
    auto store = ArchiveStore::open(file.string());
    std::vector<MediaRecord> records;
    for (int i = 0; i < 500; ++i) records.push_back(media("/m", "file-" + std::to_string(i) + ".jpg"));
    store->add_media(records);
  }
  // The page of the index that finds a folder's names becomes garbage.
  const long page_size = std::stol(raw_sql(file, "PRAGMA page_size"));
  // The unique constraint on media makes an automatic index, which has no SQL text. That is the
  // index this query finds.
  const long root = std::stol(raw_sql(file, "SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                                            "'media' AND sql IS NULL"));
  // Page 1 holds the database header. Requiring a later page means the file still opens, and the
  // damage is found only on reading.
  ASSERT_GT(root, 1);
  {
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    // Pages are numbered from 1, so page `root` starts at byte (root - 1) * page_size.
    bytes.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(bytes.good());
  }
  const std::string prefix = file.string() + ": the archive is damaged: ";
  // Opening does not read the damaged index, so it succeeds and the store is not yet marked
  // damaged.
  auto store = ArchiveStore::open(file.string());
  EXPECT_FALSE(store->damaged());
  try {
    store->recorded_names(likes("/m"));
    ADD_FAILURE() << "read";
  } catch (const ArchiveError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  // Damage found by one read is remembered by the store itself.
  EXPECT_TRUE(store->damaged());
  // Nothing is written any more, not even where the file is sound.
  const std::string after_damage = read_bytes(file);
  // Every kind of write is tried, including some aimed at other folders where the file is intact.
  // All must be refused as damage.
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"a page", [&] { store->write_page(OWNER, page_of({"x.jpg"}, "c2")); }},
      {"the savers' events", [&] { store->apply({saved(media("/elsewhere", "y.jpg"))}); }},
      {"media", [&] { store->add_media({media("/elsewhere", "z.jpg")}); }},
      {"a stop", [&] { store->add_stop(OWNER, "c9", 1); }},
      {"a run", [&] { store->record_run(OWNER, 1, "interrupted", false); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    try {
      write();
      ADD_FAILURE() << "written";
    } catch (const ArchiveError& e) {
      EXPECT_TRUE(e.damaged());
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
  // Closes the store so the raw connection below sees the file as the store left it.
  store.reset();
  // No refused write reached the file, so it holds no stops and no runs.
  EXPECT_EQ(raw_sql(file, "SELECT count(*) FROM stops") + " " + raw_sql(file, "SELECT count(*) FROM requests"), "0 0");
  EXPECT_EQ(raw_sql(file, "SELECT count(*) FROM pending"), "0");
}

// A -wal or -shm file with no archive beside it is refused. No archive is created, and the
// leftover is kept unchanged.
TEST(ArchiveVanishedTest, AWriteAheadLogWithoutItsArchiveIsNeverTakenIn) {
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ScratchDir dir;
    const fs::path file = dir.path() / "archive.sqlite";
    const std::string leftover = file.string() + suffix;
    write_bytes(leftover, "rows of a vanished archive");
    try {
      ArchiveStore::open(file.string());
      ADD_FAILURE() << "opened";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + ": no archive there, but " + leftover +
                                           " is left of one; move it away before a new archive is made there");
    }
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{fs::path(leftover).filename().string()});
    EXPECT_EQ(read_bytes(leftover), "rows of a vanished archive");
  }
}

// still_in_place is true only while the path names the very file the store opened. A different
// file renamed onto the path counts as gone.
TEST(ArchiveVanishedTest, TheStoreTellsWhenItsFileIsNoLongerAtItsPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool in_place;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, false},
      {"replaced by a rename", [](const fs::path& f) {
         write_bytes(f.string() + ".other", "another file");
         fs::rename(f.string() + ".other", f);
       },
       false},
      {"moved away", [](const fs::path& f) { fs::rename(f, f.string() + ".moved"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path file = dir.path() / "archive.sqlite";
    auto store = ArchiveStore::open(file.string());
    EXPECT_TRUE(store->still_in_place());
    c.change(file);
    EXPECT_EQ(store->still_in_place(), c.in_place);
  }
}

// With an interval of an hour nothing is written unasked. flush() writes everything added so far
// as one batch.
TEST(RecorderTest, WritesABatchWhenFlushed) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  Recorder recorder(*store, nullptr, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) recorder.add(saved(media("/m", std::to_string(i))));
  EXPECT_TRUE(test_support::stays_false([&] { return recorder.written() > 0; }));
  recorder.flush();
  // wait_settled waits for 5 events to be settled, with a 10-second limit, and returns false if
  // the limit passes.
  ASSERT_TRUE(recorder.wait_settled(5, 10s));
  EXPECT_EQ(recorder.written(), 5u);
  EXPECT_EQ(recorder.batches(), 1u);
  EXPECT_EQ(names_in(*store, "/m").size(), 5u);
  EXPECT_FALSE(recorder.failed());
}

// With the default interval a batch is written within a second, unasked, and a later add starts a
// second batch.
TEST(RecorderTest, WritesABatchWithinASecondUnasked) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  Recorder recorder(*store, nullptr);
  for (int i = 0; i < 3; ++i) recorder.add(saved(media("/m", std::to_string(i))));
  ASSERT_TRUE(recorder.wait_settled(3, 10s));
  EXPECT_EQ(recorder.batches(), 1u);
  EXPECT_EQ(names_in(*store, "/m").size(), 3u);
  recorder.add(saved(media("/m", "later")));
  ASSERT_TRUE(recorder.wait_settled(4, 10s));
  EXPECT_EQ(recorder.batches(), 2u);
}

// Destroying the recorder writes what is still waiting, even with an hour-long interval.
TEST(RecorderTest, WritesWhatIsLeftWhenItEnds) {
  ScratchDir dir;
  auto store = ArchiveStore::open(dir.str("archive.sqlite"));
  {
    Recorder recorder(*store, nullptr, std::chrono::hours(1));
    recorder.add(saved(media("/m", "last.jpg")));
  }
  EXPECT_EQ(names_in(*store, "/m"), std::set<std::string>{"last.jpg"});
}

// Another connection holds the write lock. The failed batch is reported once and dropped, and
// later batches are written when the lock is gone.
TEST(RecorderTest, ABatchThatCannotBeWrittenIsReportedOnceAndDropped) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  // With a 100 ms busy timeout, a locked write fails fast instead of waiting.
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
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until COMMIT.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  recorder.add(saved(media("/m", "a")));
  recorder.add(saved(media("/m", "b")));
  // sync() waits until everything added has been written or dropped.
  recorder.sync();
  recorder.add(saved(media("/m", "c")));
  recorder.sync();
  EXPECT_TRUE(recorder.failed());
  // All three media are dropped, yet only one line is said, naming the two of the first batch. The
  // later failure adds no line.
  EXPECT_EQ(recorder.dropped(), 3u);
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "gagfetch: " + file.string() + ": database is locked; 2 media not recorded");
  }
  // Releases the lock, so the next batch can be written.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // Later batches are written again; the dropped ones are not tried again.
  recorder.add(saved(media("/m", "d")));
  recorder.sync();
  // Only "d" was written. The dropped media are not tried again, and failed() stays true.
  EXPECT_EQ(recorder.written(), 1u);
  EXPECT_TRUE(recorder.failed());
  EXPECT_EQ(names_in(*store, "/m"), std::set<std::string>{"d"});
}

// A child that records `count` media of `folder` in batches, then ends; its exit code says
// whether all were written.
int record_in_child(const fs::path& file, const std::string& folder, int count) {
  // Exit code 0 means all were written, 3 means the recorder failed, and 2 means an exception was
  // thrown.
  try {
    auto store = ArchiveStore::open(file.string());
    Recorder recorder(*store, nullptr);
    for (int i = 0; i < count; ++i) {
      recorder.add(saved(media(folder, std::to_string(i) + ".jpg")));
      // flush() after every 100 media gives many batches, each competing with the other process
      // for the write lock.
      if (i % 100 == 99) recorder.flush();
    }
    recorder.sync();
    return recorder.failed() ? 3 : 0;
  } catch (const std::exception& e) {
    // The parent only sees the status: the reason goes where the test's output goes.
    std::fprintf(stderr, "child recording %s: %s\n", folder.c_str(), e.what());
    return 2;
  }
}

// Two processes record 3000 media each into one archive that neither finds existing. Both must
// succeed, and no row may be lost.
TEST(RecorderTest, TwoProcessesRecordIntoOneArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  constexpr int COUNT = 3000;
  // Neither finds the archive made: they make it together, too.
  std::vector<pid_t> children;
  for (const char* folder : {"/m/one", "/m/two"}) {
    const pid_t pid = ::fork();
    // _exit ends the child without running the test framework's exit handlers in the forked copy.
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
  EXPECT_EQ(names_in(*store, "/m/one").size(), std::size_t{COUNT});
  EXPECT_EQ(names_in(*store, "/m/two").size(), std::size_t{COUNT});
  EXPECT_EQ(store->quick_check(), "ok");
}

// A writer killed mid-batch must leave a file that passes the quick check, with each batch either
// whole or absent.
TEST(RecorderTest, AKilledWriterLeavesASoundArchive) {
  ScratchDir dir;
  const fs::path file = dir.path() / "archive.sqlite";
  // The archive is made before the fork, so the child only opens it.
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
      recorder.add(saved(media("/m", std::to_string(i))));
      // After each 200 media the child waits for the batch to be written, then sends one byte.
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
  // The child must have died of the signal, not exited on its own.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(acknowledged, 5);

  auto store = ArchiveStore::open(file.string());
  EXPECT_EQ(store->quick_check(), "ok");
  // Batches are whole or absent, in the order they were added.
  const auto names = names_in(*store, "/m");
  ASSERT_GE(names.size(), 5u * 200);
  // Names are "0", "1" and so on. If every number below the count is present, the names form an
  // unbroken prefix of the order added, so no batch is missing in the middle.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(names.count(std::to_string(i))) << i;
}

// Times are written in UTC with a trailing Z, as the store uses in messages such as the oldest
// stop's time.
TEST(ArchiveTimeTest, TimesAreIsoInUtc) {
  EXPECT_EQ(archive_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(archive_time_text(1'700'000'000), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace gagfetch
