#include "archive_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace gagfetch {
namespace {

// Made in one transaction together with the application_id and the version, so that a file
// either is a whole archive or has nothing of one.
constexpr const char* SCHEMA_SQL = R"(
CREATE TABLE media (
  id           INTEGER PRIMARY KEY,
  label        TEXT    NOT NULL,
  media_folder TEXT    NOT NULL,
  file_name    TEXT    NOT NULL,
  address      TEXT    NOT NULL,
  post_id      TEXT    NOT NULL,
  bytes        INTEGER NOT NULL,
  time         INTEGER NOT NULL,
  UNIQUE (media_folder, file_name)
);
CREATE TABLE requests (
  label         TEXT PRIMARY KEY,
  media_folder  TEXT    NOT NULL,
  last_run_time INTEGER NOT NULL,
  last_outcome  TEXT    NOT NULL,
  reached_end   INTEGER NOT NULL
);
CREATE TABLE stops (
  id     INTEGER PRIMARY KEY,
  label  TEXT    NOT NULL,
  cursor TEXT    NOT NULL,
  time   INTEGER NOT NULL
);
CREATE INDEX stops_by_label ON stops (label, time);
)";

constexpr const char* TABLES[] = {"media", "requests", "stops"};

std::string not_archive(const std::string& path, const std::string& reason) {
  return path + ": not a gagfetch archive: " + reason;
}

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Closes a connection that open() has not handed on.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  sqlite3* release() {
    sqlite3* kept = db;
    db = nullptr;
    return kept;
  }
};

// Resets a statement and lets go of its bound texts, however the use of it ends.
struct Use {
  sqlite3_stmt* statement;
  ~Use() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* statement, int index) {
  const auto* text = sqlite3_column_text(statement, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, index));
}

bool is_not_a_database(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The folder that holds `path`, where SQLite puts its -wal and -shm files beside it.
std::string folder_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Checks that the archive and its folder can be written before anything is read or made, so
// that a run never starts only to find it cannot record.
void check_writable(const std::string& path, bool exists) {
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    throw ArchiveError(path + ": cannot write the archive: " + std::strerror(errno));
  }
  const std::string folder = folder_of(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ArchiveError(path + ": cannot write in the archive's folder " + folder + ": " + std::strerror(errno));
  }
}

// What the first 100 bytes say. They are read directly, so that a file of some other program
// never reaches SQLite, which could otherwise roll back a journal of that program's or change
// something else in it.
void check_header(const std::string& path, std::uint64_t size) {
  unsigned char header[100] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ArchiveError(path + ": cannot read the archive: " + std::strerror(errno));
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof header) {
    throw ArchiveError(not_archive(path, "too short for an SQLite database (" + std::to_string(got) + " bytes)"));
  }
  if (std::memcmp(header, "SQLite format 3", 16) != 0) {
    throw ArchiveError(not_archive(path, "not an SQLite database"));
  }
  const std::uint32_t application_id = big_endian(header + 68, 4);
  if (application_id != static_cast<std::uint32_t>(ARCHIVE_APPLICATION_ID)) {
    throw ArchiveError(not_archive(path, "an SQLite database of another program (application_id " +
                                             std::to_string(static_cast<std::int32_t>(application_id)) + ")"));
  }
  std::uint64_t page_size = big_endian(header + 16, 2);
  if (page_size == 1) page_size = 65536;
  const std::uint64_t page_count = big_endian(header + 28, 4);
  // The page count is to be trusted only while the change counter matches the version stamp.
  const bool count_valid = big_endian(header + 24, 4) == big_endian(header + 92, 4);
  // While another process writes it, a checkpoint may have written the header before the pages
  // that make the file as long as it says: a file with its write-ahead log beside it is live.
  struct stat wal {};
  const bool live = ::stat((path + "-wal").c_str(), &wal) == 0;
  if (count_valid && !live && page_count > 0 && size < page_size * page_count) {
    throw ArchiveError(not_archive(path, "truncated: " + std::to_string(size) + " bytes where its header says " +
                                             std::to_string(page_size * page_count)));
  }
}

std::string newer_schema(const std::string& path, std::int64_t version) {
  return not_archive(path, "its schema version " + std::to_string(version) + " is newer than version " +
                               std::to_string(ARCHIVE_SCHEMA_VERSION) + ", the newest this gagfetch knows");
}

// A value of a query of one integer.
std::int64_t query_integer(sqlite3* db, const char* sql, int& code) {
  sqlite3_stmt* statement = nullptr;
  code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  std::int64_t value = 0;
  if (code == SQLITE_OK) {
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
      code = SQLITE_OK;
    } else if (code == SQLITE_DONE) {
      code = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return value;
}

// Looks inside a file whose header is an archive's, on a connection that cannot write: the
// schema version and the tables.
void check_contents(const std::string& path, const ArchiveOptions& options) {
  Connection connection;
  int code = sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const auto failure = [&](int failed) {
    const std::string message = connection.db != nullptr ? sqlite3_errmsg(connection.db) : sqlite3_errstr(failed);
    if (is_not_a_database(failed)) return ArchiveError(not_archive(path, message));
    return ArchiveError(path + ": cannot open the archive: " + message);
  };
  if (code != SQLITE_OK) throw failure(code);
  sqlite3_busy_timeout(connection.db, static_cast<int>(options.busy_timeout.count()));

  const std::int64_t version = query_integer(connection.db, "PRAGMA user_version", code);
  if (code != SQLITE_OK) throw failure(code);
  if (version > ARCHIVE_SCHEMA_VERSION) throw ArchiveError(newer_schema(path, version));

  for (const char* table : TABLES) {
    const std::string sql =
        std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '") + table + "'";
    const std::int64_t found = query_integer(connection.db, sql.c_str(), code);
    if (code != SQLITE_OK) throw failure(code);
    if (found == 0) throw ArchiveError(not_archive(path, std::string("it has no table ") + table));
  }
}

}  // namespace

std::int64_t archive_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string archive_time_text(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string archive_listing_state(const ArchiveInfoRow& row) {
  if (row.stops_count > 0) {
    return std::to_string(row.stops_count) + " stops pending (oldest " +
           archive_time_text(row.oldest_stop_time.value_or(0)) + ")";
  }
  return row.reached_end ? "complete" : "never reached the end";
}

namespace {

// Makes a new archive whole under a name of its own beside `path` and links it into place, so
// that a process opening `path` at the same moment never sees it half made. When another
// process linked its archive first, that one is used and this one is dropped.
void make_archive(const std::string& path) {
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto now = static_cast<unsigned long long>(std::time(nullptr)) ^ static_cast<unsigned long long>(::getpid());
    std::memcpy(random, &now, sizeof random);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string temporary = path + ".new-";
  for (const unsigned char b : random) {
    temporary += HEX[b >> 4];
    temporary += HEX[b & 15];
  }
  // Made here rather than by SQLite, so that it gets the mode any new file gets in its folder.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw ArchiveError(path + ": cannot make the archive: " + std::strerror(errno));
  ::close(fd);
  const auto drop = [&] {
    ::unlink(temporary.c_str());
    ::unlink((temporary + "-journal").c_str());
  };
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code == SQLITE_OK) {
    const std::string made = "BEGIN; PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID) + ";" +
                             SCHEMA_SQL + "; PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION) +
                             "; COMMIT;";
    code = sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr);
  }
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  sqlite3_close(db);
  if (code != SQLITE_OK) {
    drop();
    throw ArchiveError(path + ": cannot make the archive: " + message);
  }
  if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    const int error = errno;
    drop();
    throw ArchiveError(path + ": cannot make the archive: " + std::strerror(error));
  }
  drop();
}

}  // namespace

std::unique_ptr<ArchiveStore> ArchiveStore::open(const std::string& path, ArchiveOptions options) {
  struct stat status {};
  bool exists = false;
  if (::stat(path.c_str(), &status) == 0) {
    exists = true;
    if (!S_ISREG(status.st_mode)) throw ArchiveError(not_archive(path, "not a regular file"));
  } else if (errno != ENOENT) {
    throw ArchiveError(path + ": cannot open the archive: " + std::strerror(errno));
  }
  check_writable(path, exists);

  if (!exists) {
    make_archive(path);
    if (::stat(path.c_str(), &status) != 0) throw ArchiveError(path + ": cannot open the archive: " + std::strerror(errno));
  }
  // An empty file is taken for an archive not made yet, as SQLite itself takes it.
  const bool fresh = status.st_size == 0;
  if (!fresh) {
    check_header(path, static_cast<std::uint64_t>(status.st_size));
    check_contents(path, options);
  }

  Connection connection;
  int code = sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = connection.db != nullptr ? sqlite3_errmsg(connection.db) : sqlite3_errstr(code);
    throw ArchiveError(path + ": cannot open the archive: " + message);
  }
  sqlite3_busy_timeout(connection.db, static_cast<int>(options.busy_timeout.count()));
  std::unique_ptr<ArchiveStore> store(new ArchiveStore(path, connection.release()));

  if (fresh) {
    // Another process may be making it at the same moment: whoever takes the write lock first
    // makes the tables, and the other finds them made.
    store->execute("BEGIN IMMEDIATE");
    const auto abandon = [&](const std::string& message) {
      sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw ArchiveError(message);
    };
    const std::int64_t objects = query_integer(store->db_, "SELECT count(*) FROM sqlite_schema", code);
    if (code != SQLITE_OK) abandon(not_archive(path, sqlite3_errmsg(store->db_)));
    if (objects == 0) {
      store->execute(("PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID)).c_str());
      store->execute(SCHEMA_SQL);
      store->execute(("PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION)).c_str());
    } else {
      const std::int64_t application_id = query_integer(store->db_, "PRAGMA application_id", code);
      const std::int64_t version = query_integer(store->db_, "PRAGMA user_version", code);
      if (application_id != ARCHIVE_APPLICATION_ID) abandon(not_archive(path, "an SQLite database of another program"));
      if (version > ARCHIVE_SCHEMA_VERSION) abandon(newer_schema(path, version));
    }
    store->execute("COMMIT");
  }

  // Only now, with the file known to be an archive, may its journal mode change.
  store->execute("PRAGMA journal_mode = WAL");
  store->execute("PRAGMA synchronous = NORMAL");

  store->insert_media_ = store->prepare(
      "INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
      " ON CONFLICT (media_folder, file_name) DO UPDATE SET label = excluded.label,"
      " address = excluded.address, post_id = excluded.post_id, bytes = excluded.bytes, time = excluded.time");
  store->select_names_ = store->prepare("SELECT file_name FROM media WHERE media_folder = ?1");
  store->insert_stop_ = store->prepare("INSERT INTO stops (label, cursor, time) VALUES (?1, ?2, ?3)");
  store->delete_stop_ = store->prepare("DELETE FROM stops WHERE id = ?1");
  store->delete_stops_ = store->prepare("DELETE FROM stops WHERE label = ?1");
  store->select_stops_ =
      store->prepare("SELECT id, cursor, time FROM stops WHERE label = ?1 ORDER BY time DESC, id DESC");
  store->upsert_request_ = store->prepare(
      "INSERT INTO requests (label, media_folder, last_run_time, last_outcome, reached_end)"
      " VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT (label) DO UPDATE SET media_folder = excluded.media_folder,"
      " last_run_time = excluded.last_run_time, last_outcome = excluded.last_outcome,"
      " reached_end = max(reached_end, excluded.reached_end)");
  return store;
}

ArchiveStore::ArchiveStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

ArchiveStore::~ArchiveStore() {
  for (sqlite3_stmt* statement : {insert_media_, select_names_, insert_stop_, delete_stop_, delete_stops_,
                                  select_stops_, upsert_request_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

void ArchiveStore::fail(const std::string& what) {
  const std::string message = path_ + ": " + what + sqlite3_errmsg(db_);
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  throw ArchiveError(message);
}

sqlite3_stmt* ArchiveStore::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) fail("");
  return statement;
}

void ArchiveStore::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
}

std::unordered_set<std::string> ArchiveStore::recorded_names(const std::string& media_folder) {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> names;
  Use use{select_names_};
  bind_text(select_names_, 1, media_folder);
  int code;
  while ((code = sqlite3_step(select_names_)) == SQLITE_ROW) names.insert(column_text(select_names_, 0));
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return names;
}

std::vector<ArchiveStop> ArchiveStore::stops(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::vector<ArchiveStop> found;
  Use use{select_stops_};
  bind_text(select_stops_, 1, label);
  int code;
  while ((code = sqlite3_step(select_stops_)) == SQLITE_ROW) {
    found.push_back({sqlite3_column_int64(select_stops_, 0), label, column_text(select_stops_, 1),
                     sqlite3_column_int64(select_stops_, 2)});
  }
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return found;
}

std::vector<ArchiveInfoRow> ArchiveStore::info() {
  static constexpr const char* SQL = R"(
WITH labels (label) AS (SELECT label FROM requests UNION SELECT label FROM media UNION SELECT label FROM stops),
     m AS (SELECT label, count(*) AS n, coalesce(sum(bytes), 0) AS b, max(media_folder) AS folder
           FROM media GROUP BY label),
     s AS (SELECT label, count(*) AS n, min(time) AS oldest FROM stops GROUP BY label)
SELECT l.label, coalesce(r.media_folder, m.folder, ''), coalesce(m.n, 0), coalesce(m.b, 0),
       r.last_run_time, coalesce(r.last_outcome, ''), coalesce(s.n, 0), s.oldest, coalesce(r.reached_end, 0)
FROM labels AS l
LEFT JOIN requests AS r ON r.label = l.label
LEFT JOIN m ON m.label = l.label
LEFT JOIN s ON s.label = l.label
ORDER BY l.label)";
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, SQL, -1, &statement, nullptr) != SQLITE_OK) fail("cannot read the archive: ");
  std::vector<ArchiveInfoRow> rows;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    ArchiveInfoRow row;
    row.label = column_text(statement, 0);
    row.media_folder = column_text(statement, 1);
    row.media_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 2));
    row.media_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 3));
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) row.last_run_time = sqlite3_column_int64(statement, 4);
    row.last_outcome = column_text(statement, 5);
    row.stops_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 6));
    if (sqlite3_column_type(statement, 7) != SQLITE_NULL) row.oldest_stop_time = sqlite3_column_int64(statement, 7);
    row.reached_end = sqlite3_column_int64(statement, 8) != 0;
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return rows;
}

std::string ArchiveStore::integrity_check() {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
    fail("cannot read the archive: ");
  }
  std::string result;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (!result.empty()) result += "\n";
    result += column_text(statement, 0);
  }
  sqlite3_finalize(statement);
  return result;
}

void ArchiveStore::add_media(const std::vector<MediaRecord>& records) {
  std::lock_guard lock(mutex_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
  for (const MediaRecord& record : records) {
    Use use{insert_media_};
    bind_text(insert_media_, 1, record.label);
    bind_text(insert_media_, 2, record.media_folder);
    bind_text(insert_media_, 3, record.file_name);
    bind_text(insert_media_, 4, record.address);
    bind_text(insert_media_, 5, record.post_id);
    sqlite3_bind_int64(insert_media_, 6, static_cast<sqlite3_int64>(record.bytes));
    sqlite3_bind_int64(insert_media_, 7, record.time);
    if (sqlite3_step(insert_media_) != SQLITE_DONE) fail("");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
}

std::int64_t ArchiveStore::add_stop(const std::string& label, const std::string& cursor, std::int64_t time) {
  std::lock_guard lock(mutex_);
  Use use{insert_stop_};
  bind_text(insert_stop_, 1, label);
  bind_text(insert_stop_, 2, cursor);
  sqlite3_bind_int64(insert_stop_, 3, time);
  if (sqlite3_step(insert_stop_) != SQLITE_DONE) fail("");
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t ArchiveStore::replace_stop(std::int64_t id, const std::string& label, const std::string& cursor,
                                       std::int64_t time) {
  std::lock_guard lock(mutex_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
  {
    Use use{delete_stop_};
    sqlite3_bind_int64(delete_stop_, 1, id);
    if (sqlite3_step(delete_stop_) != SQLITE_DONE) fail("");
  }
  {
    Use use{insert_stop_};
    bind_text(insert_stop_, 1, label);
    bind_text(insert_stop_, 2, cursor);
    sqlite3_bind_int64(insert_stop_, 3, time);
    if (sqlite3_step(insert_stop_) != SQLITE_DONE) fail("");
  }
  const std::int64_t added = sqlite3_last_insert_rowid(db_);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
  return added;
}

void ArchiveStore::forget_stop(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Use use{delete_stop_};
  sqlite3_bind_int64(delete_stop_, 1, id);
  if (sqlite3_step(delete_stop_) != SQLITE_DONE) fail("");
}

void ArchiveStore::forget_stops(const std::string& label) {
  std::lock_guard lock(mutex_);
  Use use{delete_stops_};
  bind_text(delete_stops_, 1, label);
  if (sqlite3_step(delete_stops_) != SQLITE_DONE) fail("");
}

void ArchiveStore::record_run(const std::string& label, const std::string& media_folder, std::int64_t time,
                              const std::string& outcome, bool reached_end) {
  std::lock_guard lock(mutex_);
  Use use{upsert_request_};
  bind_text(upsert_request_, 1, label);
  bind_text(upsert_request_, 2, media_folder);
  sqlite3_bind_int64(upsert_request_, 3, time);
  bind_text(upsert_request_, 4, outcome);
  sqlite3_bind_int(upsert_request_, 5, reached_end ? 1 : 0);
  if (sqlite3_step(upsert_request_) != SQLITE_DONE) fail("");
}

Recorder::Recorder(ArchiveStore& store, Report report, std::chrono::milliseconds period)
    : store_(store), report_(std::move(report)), period_(period), writer_([this] { run(); }) {}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Recorder::add(MediaRecord record) {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    first_pending_ = std::chrono::steady_clock::now();
    // The writer may be waiting with no deadline; now it has one.
    wake_.notify_one();
  }
  pending_.push_back(std::move(record));
  ++added_;
}

void Recorder::flush() {
  {
    std::lock_guard lock(mutex_);
    flush_asked_ = true;
  }
  wake_.notify_one();
}

void Recorder::sync() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = added_;
  flush_asked_ = true;
  wake_.notify_one();
  settled_.wait(lock, [&] { return written_ + dropped_ >= target; });
}

bool Recorder::wait_settled(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, limit, [&] { return written_ + dropped_ >= count; });
}

std::uint64_t Recorder::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::uint64_t Recorder::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t Recorder::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

void Recorder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto due = [&] {
      return stopping_ || flush_asked_ ||
             (!pending_.empty() && std::chrono::steady_clock::now() >= first_pending_ + period_);
    };
    while (!due()) {
      if (pending_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, first_pending_ + period_);
      }
    }
    flush_asked_ = false;
    std::vector<MediaRecord> batch;
    batch.swap(pending_);
    if (batch.empty()) {
      if (stopping_) return;
      continue;
    }

    // The database is written without the lock, so that `add` never waits for it.
    lock.unlock();
    std::string problem;
    try {
      store_.add_media(batch);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (!problem.empty() && !failed_.exchange(true) && report_) {
      report_("gagfetch: " + problem + "; " + std::to_string(batch.size()) + " media not recorded");
    }
    lock.lock();
    (problem.empty() ? written_ : dropped_) += batch.size();
    ++batches_;
    settled_.notify_all();
  }
}

}  // namespace gagfetch
