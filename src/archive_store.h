// The archive: one SQLite 3 database that remembers, for many requests and many media folders,
// what was saved, what was listed and is still to be saved (the ledger), and where each listing
// that did not reach the end of its list stands, so that later runs skip what is known, save
// what is owed and go on from there.
//
// A request is known by its key: its label and its media folder. The schema (version 2). Times
// are whole seconds since 1970-01-01 UTC; in sqlite3, datetime(time, 'unixepoch') shows them.
// The file's application_id is 0x67616766 ("gagf") and its user_version is the schema version;
// a file without that application_id is never opened for writing.
//
//   CREATE TABLE media (              -- one row per media saved (or found already in its folder)
//     id           INTEGER PRIMARY KEY,
//     label        TEXT    NOT NULL,  -- the request that saved it
//     media_folder TEXT    NOT NULL,  -- absolute path of the folder it was saved into
//     file_name    TEXT    NOT NULL,  -- its name in that folder
//     address      TEXT    NOT NULL,  -- the address it was fetched from
//     post_id      TEXT    NOT NULL,  -- its post's id (a row of posts); for comment media the comment's
//     bytes        INTEGER NOT NULL,  -- the file's size
//     time         INTEGER NOT NULL,  -- when it was recorded
//     UNIQUE (media_folder, file_name)  -- also the index that finds one folder's names
//   );
//   CREATE TABLE pending (            -- media a listing handed to the savers and not yet saved
//     id           INTEGER PRIMARY KEY,
//     label        TEXT    NOT NULL,
//     media_folder TEXT    NOT NULL,
//     file_name    TEXT    NOT NULL,
//     address      TEXT    NOT NULL,
//     post_id      TEXT    NOT NULL,
//     first_listed INTEGER NOT NULL,  -- when a listing first found it
//     attempts     INTEGER NOT NULL,  -- downloads that failed
//     last_failure TEXT    NOT NULL,  -- the report of the last one, "" while none failed
//     UNIQUE (label, media_folder, address)
//   );
//   CREATE TABLE posts (              -- the facts of each post (or comment) that gave media
//     post_id  TEXT PRIMARY KEY,
//     title    TEXT    NOT NULL,      -- as the service gave it (for a comment, its text)
//     created  INTEGER,               -- when it was posted; NULL when the service did not say
//     tags     TEXT    NOT NULL,      -- a JSON array of its tags, as texts
//     page_url TEXT    NOT NULL       -- its page on the site
//   );
//   CREATE TABLE requests (           -- one row per request: its last run
//     label         TEXT    NOT NULL,
//     media_folder  TEXT    NOT NULL,
//     last_run_time INTEGER NOT NULL,
//     last_outcome  TEXT    NOT NULL,
//     reached_end   INTEGER NOT NULL, -- 1 once any listing of it reached the end of the list
//     last_run_start INTEGER,          -- when that run started; NULL for runs of older programs
//     PRIMARY KEY (label, media_folder)
//   );
//   CREATE TABLE stops (              -- where listings that did not reach the end stand
//     id           INTEGER PRIMARY KEY,
//     label        TEXT    NOT NULL,
//     media_folder TEXT    NOT NULL,
//     cursor       TEXT    NOT NULL,  -- the cursor of the next page, as the service gave it
//     time         INTEGER NOT NULL   -- when the run that made it started
//   );
//   CREATE INDEX stops_by_request ON stops (label, media_folder, time);
//
// last_run_start came within version 2: opening for writing adds it to a file without it, and
// reading a file without it takes every run's start as unknown.
// A media saved again under the same name (with `overwrite`) replaces its row. An archive of
// version 1 (no pending or posts, requests and stops by label alone) is brought to version 2 in
// one transaction when it is first opened for writing.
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
  explicit ArchiveError(const std::string& message, bool damaged = false)
      : std::runtime_error(message), damaged_(damaged) {}
  // SQLite found the file damaged: "{path}: the archive is damaged: {message}".
  bool damaged() const { return damaged_; }

 private:
  bool damaged_;
};

// The schema version this program writes and reads.
inline constexpr int ARCHIVE_SCHEMA_VERSION = 2;
// The application_id that marks a file as an archive of this program.
inline constexpr std::int32_t ARCHIVE_APPLICATION_ID = 0x67616766;

// Seconds since 1970-01-01 UTC, as the archive keeps times.
std::int64_t archive_now();
// `time` as ISO 8601 in UTC: "2024-05-01T12:34:56Z".
std::string archive_time_text(std::int64_t time);

// A request as the archive knows it: its label and its media folder (absolute, as
// archive_folder() gives it). Stops, pending media and the count of saved media belong to it.
struct RequestKey {
  std::string label;
  std::string media_folder;
};

struct MediaRecord {
  std::string label;
  std::string media_folder;
  std::string file_name;
  std::string address;
  std::string post_id;
  std::uint64_t bytes = 0;
  std::int64_t time = 0;
};

// A media a listing handed to the savers and that is not saved yet.
struct PendingMedium {
  std::string file_name;
  std::string address;
  std::string post_id;
  std::int64_t first_listed = 0;
  std::int64_t attempts = 0;
  std::string last_failure;  // "" while no download of it failed
};

// What a post (or a comment) that gave media says of itself.
struct PostFacts {
  std::string post_id;
  std::string title;
  std::optional<std::int64_t> created;
  std::string tags = "[]";  // a JSON array of texts
  std::string page_url;
};

struct ArchiveStop {
  std::int64_t id = 0;
  std::string cursor;
  std::int64_t time = 0;
};

// What one listed page changes in the archive, written in one transaction, so that however the
// run ends (a signal, a kill, a power cut) its media are either handed on and owed, or not
// listed, and the run's stop says where the listing goes on.
struct PageRecord {
  std::vector<PendingMedium> media;       // the page's media new to the run
  std::vector<PostFacts> posts;
  std::optional<std::string> next;        // the run's stop moves to this cursor; none: it goes
  std::int64_t run_time = 0;              // the time of the run's stop
  std::optional<std::int64_t> own_stop;   // the run's stop so far
  std::vector<std::int64_t> entered;      // earlier stops the listing has come down to
};

// What the savers did with one medium of the ledger.
struct LedgerEvent {
  enum class Kind {
    Saved,    // its file has its final name: recorded, no longer pending
    Settled,  // known, found in the folder (then recorded) or removed: no longer pending
    Failed,   // still pending, with one more failed attempt
  };
  Kind kind = Kind::Saved;
  MediaRecord record;
  bool learn = false;    // Settled: record it as a media found in the folder
  std::string failure;   // Failed: the report of the failure
};

// The names recorded in one media folder, and those of them one request recorded.
struct RecordedNames {
  std::unordered_set<std::string> all;
  std::unordered_set<std::string> own;
};

// One line of `--archive-info`: a request known from any table.
struct ArchiveInfoRow {
  std::string label;
  std::string media_folder;
  std::uint64_t media_count = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t failed_count = 0;  // pending media whose last download failed
  std::string last_failure;        // the newest of their failures
  std::optional<std::int64_t> last_run_time;  // none when no run of it has ended
  std::string last_outcome;
  std::uint64_t stops_count = 0;
  std::optional<std::int64_t> oldest_stop_time;
  bool reached_end = false;
  std::optional<std::int64_t> last_run_start;  // none when the archive did not keep it
};

// The listing state of `row` as `--archive-info` shows it: "complete" (nothing pending, no stop
// left, the end of the list reached once), "{n} stops pending (oldest {ISO time})", "{n} media
// pending" or "never reached the end".
std::string archive_listing_state(const ArchiveInfoRow& row);

struct ArchiveOptions {
  // How long a statement waits for another process's lock before it fails.
  std::chrono::milliseconds busy_timeout{10'000};
};

class ArchiveStore {
 public:
  // Opens the archive at `path` for writing, making it when there is no file there yet (an
  // empty file counts as none) and bringing a version 1 archive to version 2. Throws
  // ArchiveError, before anything is written, for a file or folder that cannot be written, a
  // file that is not an archive of this program (that file is left as it was), a schema newer
  // than this program's, and a path with no archive but the -wal or -shm file of one (a new
  // archive there would take in its rows).
  static std::unique_ptr<ArchiveStore> open(const std::string& path, ArchiveOptions options = {});
  // Opens the archive at `path` only to read it: nothing is made or changed beside it, and a
  // file, folder or mount that cannot be written will do. Reads version 1 and 2.
  static std::unique_ptr<ArchiveStore> open_read_only(const std::string& path, ArchiveOptions options = {});
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  const std::string& path() const { return path_; }

  // The names recorded for the folder of `key`, and those `key` recorded itself.
  RecordedNames recorded_names(const RequestKey& key);
  // The media `key` recorded, oldest first.
  std::vector<MediaRecord> media_of(const RequestKey& key);
  // The media `key` owes, in the order they were first listed.
  std::vector<PendingMedium> pending(const RequestKey& key);
  std::uint64_t pending_count(const RequestKey& key);
  // The stops of `key`, newest first.
  std::vector<ArchiveStop> stops(const RequestKey& key);
  // One row per request, ordered by label and media folder.
  std::vector<ArchiveInfoRow> info();
  // The facts of the posts of `key`'s media, saved or owed.
  std::vector<PostFacts> posts_of(const RequestKey& key);
  // The facts of the posts `post_ids` names, each looked up by its id alone (those the archive
  // does not know are left out): for a caller that already holds the media, which posts_of
  // would read again.
  std::vector<PostFacts> posts(const std::vector<std::string>& post_ids);
  // SQLite's "PRAGMA quick_check": "ok" when the file is sound.
  std::string quick_check();

  // Writes one listed page (see PageRecord). Gives the id of the run's stop, none once it is
  // forgotten.
  std::optional<std::int64_t> write_page(const RequestKey& key, const PageRecord& page);
  // Writes what the savers did, in one transaction.
  void apply(const std::vector<LedgerEvent>& events);
  // Writes saved media, each replacing the row of its folder and name, in one transaction.
  void add_media(const std::vector<MediaRecord>& records);
  // Keeps a stop of `key`; gives its id.
  std::int64_t add_stop(const RequestKey& key, const std::string& cursor, std::int64_t time);
  void forget_stop(std::int64_t id);
  void forget_stops(const RequestKey& key);
  // The outcome of a run of `key` that ended at `time` and started at `started`. `reached_end` is
  // remembered once it was true.
  void record_run(const RequestKey& key, std::int64_t time, const std::string& outcome, bool reached_end,
                  std::optional<std::int64_t> started = std::nullopt);

  // Whether SQLite has found the file damaged; nothing is written to it from then on.
  bool damaged() const;
  // Whether `path()` still names the file this store opened: a file deleted or replaced meanwhile
  // leaves what was written in a file nobody will open again.
  bool still_in_place() const;

 private:
  ArchiveStore(std::string path, sqlite3* db);
  sqlite3_stmt* prepare(const char* sql);
  void prepare_all();
  [[noreturn]] void fail(const std::string& what);
  void execute(const char* sql);
  void refuse_if_damaged() const;
  void begin();
  void commit();
  void step_done(sqlite3_stmt* statement);
  // Steps `statement`, its label bound as ?1 and its folder as ?2, handing `row` each row.
  void read_rows(sqlite3_stmt* statement, const RequestKey& key, const std::function<void(sqlite3_stmt*)>& row);
  void delete_pending(const MediaRecord& record);
  void insert_media(const MediaRecord& record);

  std::string path_;
  mutable std::mutex mutex_;
  sqlite3* db_;
  bool read_only_ = false;
  std::int64_t schema_version_ = ARCHIVE_SCHEMA_VERSION;
  bool run_start_kept_ = false;  // requests has last_run_start
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::string damage_;  // guarded by mutex_: the first damage SQLite reported
  sqlite3_stmt* insert_media_ = nullptr;
  sqlite3_stmt* select_names_ = nullptr;
  sqlite3_stmt* select_media_ = nullptr;
  sqlite3_stmt* insert_pending_ = nullptr;
  sqlite3_stmt* delete_pending_ = nullptr;
  sqlite3_stmt* fail_pending_ = nullptr;
  sqlite3_stmt* select_pending_ = nullptr;
  sqlite3_stmt* count_pending_ = nullptr;
  sqlite3_stmt* upsert_post_ = nullptr;
  sqlite3_stmt* insert_stop_ = nullptr;
  sqlite3_stmt* move_stop_ = nullptr;
  sqlite3_stmt* delete_stop_ = nullptr;
  sqlite3_stmt* delete_stops_ = nullptr;
  sqlite3_stmt* select_stops_ = nullptr;
  sqlite3_stmt* upsert_request_ = nullptr;
};

// Takes what the savers did from them and writes it to an archive in batches from a thread of
// its own: at least once a `period` after an event arrives, at each `flush()`, and at the end.
// `add` only takes a short lock and never waits for the database. A batch that cannot be
// written is dropped (the files stay; the next run learns them from the folder, and what is
// still pending is fetched again): the first failure of the archive, here or in `guard`, gives
// `report` one line for standard error (called with no lock held), and `failed()` turns true for
// good.
class Recorder {
 public:
  using Report = std::function<void(const std::string& line)>;
  // Runs on the writer's thread, with no lock held, before each batch is written; it may change
  // the batch (to keep what is not yet safe on the disk from being recorded).
  using BeforeBatch = std::function<void(std::vector<LedgerEvent>& batch)>;

  Recorder(ArchiveStore& store, Report report, std::chrono::milliseconds period = std::chrono::seconds(1),
           BeforeBatch before_batch = nullptr);
  // Writes what is still waiting, then ends the thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(LedgerEvent event);
  // Runs `write` on the calling thread (a page of the finder's); an ArchiveError it throws is
  // reported as a failed batch is. Gives whether it wrote.
  bool guard(const std::function<void()>& write);
  // Asks for what is waiting to be written now, without waiting for it (a page's end).
  void flush();
  // Writes what was added before, and waits until it is written or dropped.
  void sync();
  // Waits until `count` events in all are written or dropped, or `limit` passes; gives whether
  // they were.
  bool wait_settled(std::uint64_t count, std::chrono::milliseconds limit);

  bool failed() const { return failed_.load(); }
  // Tells a failure of the archive met elsewhere, as a failed batch is told: only the first.
  void report(const ArchiveError& error, const std::string& consequence = "");
  std::uint64_t written() const;
  std::uint64_t dropped() const;
  std::uint64_t batches() const;

 private:
  void run();

  ArchiveStore& store_;
  Report report_;
  const std::chrono::milliseconds period_;
  const BeforeBatch before_batch_;
  std::atomic<bool> failed_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: records, a flush, the end
  std::condition_variable settled_;  // whoever waits for records to be written
  std::vector<LedgerEvent> pending_;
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
