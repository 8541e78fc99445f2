// The archive: one SQLite 3 database that remembers what was saved, for many requests and many
// media folders, and where each listing that stopped early stopped, so that later runs skip what
// is known and go on from there.
//
// The schema (version 1). Times are whole seconds since 1970-01-01 UTC; in sqlite3,
// datetime(time, 'unixepoch') shows them. The file's application_id is 0x67616766 ("gagf") and
// its user_version is the schema version; a file without that application_id is never opened
// for writing.
//
//   CREATE TABLE media (              -- one row per media saved (or found already in its folder)
//     id           INTEGER PRIMARY KEY,
//     label        TEXT    NOT NULL,  -- the request that saved it
//     media_folder TEXT    NOT NULL,  -- absolute path of the folder it was saved into
//     file_name    TEXT    NOT NULL,  -- its name in that folder
//     address      TEXT    NOT NULL,  -- the address it was fetched from
//     post_id      TEXT    NOT NULL,  -- its post's id; for comment media the comment's id
//     bytes        INTEGER NOT NULL,  -- the file's size
//     time         INTEGER NOT NULL,  -- when it was recorded
//     UNIQUE (media_folder, file_name)  -- also the index that finds one folder's names
//   );
//   CREATE TABLE requests (           -- one row per request label: its last run
//     label         TEXT PRIMARY KEY,
//     media_folder  TEXT    NOT NULL,
//     last_run_time INTEGER NOT NULL,
//     last_outcome  TEXT    NOT NULL,
//     reached_end   INTEGER NOT NULL  -- 1 once any listing of it reached the end of the list
//   );
//   CREATE TABLE stops (              -- where runs that stopped early stopped, several per label
//     id     INTEGER PRIMARY KEY,
//     label  TEXT    NOT NULL,
//     cursor TEXT    NOT NULL,        -- the cursor of the next page, as the service gave it
//     time   INTEGER NOT NULL         -- when that run stopped
//   );
//   CREATE INDEX stops_by_label ON stops (label, time);
//
// A media saved again under the same name (with `overwrite`) replaces its row.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gagfetch {

// Why the archive cannot be used. The message is whole, without the program's prefix:
// "{path}: not a gagfetch archive: {reason}" and the like.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema version this program writes and reads.
inline constexpr int ARCHIVE_SCHEMA_VERSION = 1;
// The application_id that marks a file as an archive of this program.
inline constexpr std::int32_t ARCHIVE_APPLICATION_ID = 0x67616766;

// Seconds since 1970-01-01 UTC, as the archive keeps times.
std::int64_t archive_now();
// `time` as ISO 8601 in UTC: "2024-05-01T12:34:56Z".
std::string archive_time_text(std::int64_t time);

struct MediaRecord {
  std::string label;
  std::string media_folder;
  std::string file_name;
  std::string address;
  std::string post_id;
  std::uint64_t bytes = 0;
  std::int64_t time = 0;
};

struct ArchiveStop {
  std::int64_t id = 0;
  std::string label;
  std::string cursor;
  std::int64_t time = 0;
};

// One line of `--archive-info`: a label known from any of the three tables.
struct ArchiveInfoRow {
  std::string label;
  std::string media_folder;                 // from its last run, else from its media
  std::uint64_t media_count = 0;
  std::uint64_t media_bytes = 0;
  std::optional<std::int64_t> last_run_time;  // none when no run of it has ended
  std::string last_outcome;
  std::uint64_t stops_count = 0;
  std::optional<std::int64_t> oldest_stop_time;
  bool reached_end = false;
};

// The listing state of `row` as `--archive-info` shows it: "complete", "{n} stops pending
// (oldest {ISO time})" or "never reached the end".
std::string archive_listing_state(const ArchiveInfoRow& row);

struct ArchiveOptions {
  // How long a statement waits for another process's lock before it fails.
  std::chrono::milliseconds busy_timeout{10'000};
};

// One connection to an archive. Every call may come from any thread: one lock guards the
// connection and its prepared statements. Writing errors throw ArchiveError.
class ArchiveStore {
 public:
  // Opens the archive at `path`, making it when there is no file there yet (an empty file counts
  // as none). Throws ArchiveError, before anything is written, for a file or folder that cannot
  // be written, a file that is not an archive of this program (that file is left as it was) and
  // a schema newer than this program's.
  static std::unique_ptr<ArchiveStore> open(const std::string& path, ArchiveOptions options = {});
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  const std::string& path() const { return path_; }

  // The names recorded for `media_folder` (absolute, as the rows hold it).
  std::unordered_set<std::string> recorded_names(const std::string& media_folder);
  // The stops of `label`, newest first.
  std::vector<ArchiveStop> stops(const std::string& label);
  // One row per label, ordered by label.
  std::vector<ArchiveInfoRow> info();
  // SQLite's "PRAGMA integrity_check": "ok" when the file is sound.
  std::string integrity_check();

  // Writes `records` in one transaction, each replacing the row of its folder and name.
  void add_media(const std::vector<MediaRecord>& records);
  // Keeps where a run of `label` stopped; gives the stop's id.
  std::int64_t add_stop(const std::string& label, const std::string& cursor, std::int64_t time);
  void forget_stop(std::int64_t id);
  // Forgets stop `id` and keeps a new one in its place, in one transaction: a run cut short
  // meanwhile loses neither. Gives the new stop's id.
  std::int64_t replace_stop(std::int64_t id, const std::string& label, const std::string& cursor, std::int64_t time);
  void forget_stops(const std::string& label);
  // The outcome of a run of `label`. `reached_end` is remembered once it was true.
  void record_run(const std::string& label, const std::string& media_folder, std::int64_t time,
                  const std::string& outcome, bool reached_end);

 private:
  ArchiveStore(std::string path, sqlite3* db);
  sqlite3_stmt* prepare(const char* sql);
  [[noreturn]] void fail(const std::string& what);
  void execute(const char* sql);

  std::string path_;
  std::mutex mutex_;
  sqlite3* db_;
  sqlite3_stmt* insert_media_ = nullptr;
  sqlite3_stmt* select_names_ = nullptr;
  sqlite3_stmt* insert_stop_ = nullptr;
  sqlite3_stmt* delete_stop_ = nullptr;
  sqlite3_stmt* delete_stops_ = nullptr;
  sqlite3_stmt* select_stops_ = nullptr;
  sqlite3_stmt* upsert_request_ = nullptr;
};

// Takes media records from the savers and writes them to an archive in batches from a thread of
// its own: at least once a `period` after a record arrives, at each `flush()`, and at the end.
// `add` only takes a short lock and never waits for the database. A batch that cannot be written
// is dropped (the files stay; the next run learns them from the folder): the first such batch
// gives `report` one line for standard error (called on the writer's thread, with no lock
// held), and `failed()` turns true for good.
class Recorder {
 public:
  using Report = std::function<void(const std::string& line)>;

  Recorder(ArchiveStore& store, Report report, std::chrono::milliseconds period = std::chrono::seconds(1));
  // Writes what is still waiting, then ends the thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(MediaRecord record);
  // Asks for what is waiting to be written now, without waiting for it (a page's end).
  void flush();
  // Writes what was added before, and waits until it is written or dropped.
  void sync();
  // Waits until `count` records in all are written or dropped, or `limit` passes; gives whether
  // they were.
  bool wait_settled(std::uint64_t count, std::chrono::milliseconds limit);

  bool failed() const { return failed_.load(); }
  std::uint64_t written() const;
  std::uint64_t dropped() const;
  std::uint64_t batches() const;

 private:
  void run();

  ArchiveStore& store_;
  Report report_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> failed_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: records, a flush, the end
  std::condition_variable settled_;  // whoever waits for records to be written
  std::vector<MediaRecord> pending_;
  std::chrono::steady_clock::time_point first_pending_;
  bool flush_asked_ = false;
  bool stopping_ = false;
  std::uint64_t added_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t batches_ = 0;
  std::thread writer_;  // last: starts once everything above is ready
};

}  // namespace gagfetch
