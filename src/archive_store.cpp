/*
 * Keeps the archive in an SQLite file. It checks that a file is an archive before SQLite opens it,
 * makes a new one whole beside its path and links it in, and brings version 1 files up to version
 * 2. It gives the reads and transactional writes of media, pending media, posts, stops and runs.
 * An ArchiveStore prepares its statements once, and its methods that read or write rows hold its
 * mutex. An SQLite failure goes through fail, which rolls back and, for a corrupt file, marks the
 * store damaged so that later writes are refused. A Recorder owns a writer thread that applies
 * ledger events in batches and counts what was written or dropped, so callers can wait for it.
 */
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

// The two tables version 2 added, for the upgrade too.
constexpr const char* PENDING_AND_POSTS_SQL = R"(
CREATE TABLE pending (
  id           INTEGER PRIMARY KEY,
  label        TEXT    NOT NULL,
  media_folder TEXT    NOT NULL,
  file_name    TEXT    NOT NULL,
  address      TEXT    NOT NULL,
  post_id      TEXT    NOT NULL,
  first_listed INTEGER NOT NULL,
  attempts     INTEGER NOT NULL,
  last_failure TEXT    NOT NULL,
  UNIQUE (label, media_folder, address)
);
CREATE TABLE posts (
  post_id  TEXT PRIMARY KEY,
  title    TEXT    NOT NULL,
  created  INTEGER,
  tags     TEXT    NOT NULL,
  page_url TEXT    NOT NULL
);
)";


// Version 2's first three tables. media holds one row per file of a folder, whichever label saved
// it last; a stop has no unique key, so a request may have several, found through the index in
// time order. requests has no last_run_start column here: open adds it to every file that lacks
// it, fresh ones included.
constexpr const char* TABLES_SQL = R"(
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
  label         TEXT    NOT NULL,
  media_folder  TEXT    NOT NULL,
  last_run_time INTEGER NOT NULL,
  last_outcome  TEXT    NOT NULL,
  reached_end   INTEGER NOT NULL,
  PRIMARY KEY (label, media_folder)
);
CREATE TABLE stops (
  id           INTEGER PRIMARY KEY,
  label        TEXT    NOT NULL,
  media_folder TEXT    NOT NULL,
  cursor       TEXT    NOT NULL,
  time         INTEGER NOT NULL
);
CREATE INDEX stops_by_request ON stops (label, media_folder, time);
)";

// Version 1 to version 2, in the transaction that opens the archive for writing: the two new
// tables, and requests and stops keyed by label and media folder. A version 1 stop belongs to the
// folder of its label's last run (its label had one folder then, or its last one counted).
constexpr const char* UPGRADE_REST_SQL = R"(
CREATE TABLE requests_2 (
  label         TEXT    NOT NULL,
  media_folder  TEXT    NOT NULL,
  last_run_time INTEGER NOT NULL,
  last_outcome  TEXT    NOT NULL,
  reached_end   INTEGER NOT NULL,
  PRIMARY KEY (label, media_folder)
);
INSERT INTO requests_2 (label, media_folder, last_run_time, last_outcome, reached_end)
  SELECT label, media_folder, last_run_time, last_outcome, reached_end FROM requests;
CREATE TABLE stops_2 (
  id           INTEGER PRIMARY KEY,
  label        TEXT    NOT NULL,
  media_folder TEXT    NOT NULL,
  cursor       TEXT    NOT NULL,
  time         INTEGER NOT NULL
);
INSERT INTO stops_2 (id, label, media_folder, cursor, time)
  SELECT s.id, s.label,
         coalesce((SELECT r.media_folder FROM requests AS r WHERE r.label = s.label),
                  (SELECT max(m.media_folder) FROM media AS m WHERE m.label = s.label), ''),
         s.cursor, s.time
  FROM stops AS s;
DROP TABLE stops;
DROP TABLE requests;
ALTER TABLE requests_2 RENAME TO requests;
ALTER TABLE stops_2 RENAME TO stops;
CREATE INDEX stops_by_request ON stops (label, media_folder, time);
PRAGMA user_version = 2;
)";

// Made in one transaction together with the application_id and the version, so that a file
// either is a whole archive or has nothing of one.
std::string schema_sql() { return std::string(TABLES_SQL) + PENDING_AND_POSTS_SQL; }
// Run by open inside its write transaction, so a failure in any statement rolls back the whole
// upgrade, user_version included.
std::string upgrade_1_to_2_sql() { return std::string(PENDING_AND_POSTS_SQL) + UPGRADE_REST_SQL; }

// The tables each version has.
constexpr const char* TABLES_1[] = {"media", "requests", "stops"};
// check_tables requires TABLES_1 for any version below 2, 0 included.
constexpr const char* TABLES_2[] = {"media", "requests", "stops", "pending", "posts"};

std::string not_archive(const std::string& path, const std::string& reason) {
  return path + ": not a gagfetch archive: " + reason;
}

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  // Example: bytes 0x10 0x00 with count 2 give 0x1000, that is 4096.
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Closes a connection that open() has not handed on.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  // Hands the connection over; the destructor then has nothing to close.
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
    // Bindings are cleared because bind_text binds with SQLITE_STATIC, which points at the
    // caller's string without copying it. Clearing them leaves no pointer to a string that may be
    // gone by the statement's next use.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  // The length is passed, so text with embedded NUL bytes is bound whole. The string must stay
  // alive until the statement is stepped and reset.
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* statement, int index) {
  const auto* text = sqlite3_column_text(statement, index);
  if (text == nullptr) return {};
  // A NULL column gives "". The length comes from sqlite3_column_bytes, read after the text as
  // SQLite asks, so embedded NUL bytes are kept.
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, index));
}

bool is_not_a_database(int code) {
  // Masks an extended result code down to its primary code, so that the extended variants of
  // SQLITE_CORRUPT count too.
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The folder that holds `path`, where SQLite puts its -wal and -shm files beside it.
std::string folder_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  // Example: "archive.db" has an empty parent, so the folder is ".".
  return parent.empty() ? std::string(".") : parent.string();
}

// Checks that the archive and its folder can be written before anything is read or made, so
// that a run never starts only to find it cannot record.
void check_writable(const std::string& path, bool exists) {
  // A file that does not exist yet needs only its folder to be writable.
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    throw ArchiveError(path + ": cannot write the archive: " + std::strerror(errno));
  }
  const std::string folder = folder_of(path);
  // Write and search permission on the folder are what the temporary archive, the link, and
  // SQLite's -wal and -shm files there need.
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
  // Reads until it has 100 bytes, reaches end of file or hits an error; a read interrupted by a
  // signal is retried.
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Example: a 60-byte file is refused here, before its header is looked at.
  if (got < sizeof header) {
    throw ArchiveError(not_archive(path, "too short for an SQLite database (" + std::to_string(got) + " bytes)"));
  }
  // Sixteen bytes: the literal's fifteen characters and its closing NUL.
  if (std::memcmp(header, "SQLite format 3", 16) != 0) {
    throw ArchiveError(not_archive(path, "not an SQLite database"));
  }
  const std::uint32_t application_id = big_endian(header + 68, 4);
  // Compared as an unsigned 32-bit value, and shown as a signed one in the message.
  if (application_id != static_cast<std::uint32_t>(ARCHIVE_APPLICATION_ID)) {
    throw ArchiveError(not_archive(path, "an SQLite database of another program (application_id " +
                                             std::to_string(static_cast<std::int32_t>(application_id)) + ")"));
  }
  std::uint64_t page_size = big_endian(header + 16, 2);
  // A stored 1 is read as 65536, which the two bytes of the field cannot hold.
  if (page_size == 1) page_size = 65536;
  const std::uint64_t page_count = big_endian(header + 28, 4);
  // The page count is to be trusted only while the change counter matches the version stamp.
  const bool count_valid = big_endian(header + 24, 4) == big_endian(header + 92, 4);
  // While another process writes it, a checkpoint may have written the header before the pages
  // that make the file as long as it says: a file with its write-ahead log beside it is live.
  struct stat wal {};
  const bool live = ::stat((path + "-wal").c_str(), &wal) == 0;
  // Example: page size 4096 and 10 pages need 40960 bytes, so a 32768-byte file with no -wal is
  // refused as truncated. A page count of 0, a stale count or a live log skips the check.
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
  // Sets code for the caller: SQLITE_OK after a row, or after no row with the value then 0, and
  // otherwise the failing code. The statement is finalised either way, a null one too.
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

// Whether the requests table keeps when each request's last run started: archives written before
// the gallery marked what a run added do not.
bool has_run_start(sqlite3* db, int& code) {
  return query_integer(db, "SELECT count(*) FROM pragma_table_info('requests') WHERE name = 'last_run_start'", code) > 0;
}

// "{path}: the archive is damaged: {message}".
std::string damaged_line(const std::string& path, const std::string& message) {
  return path + ": the archive is damaged: " + message;
}

std::string leftover_line(const std::string& path, const std::string& leftover) {
  return path + ": no archive there, but " + leftover + " is left of one; move it away before a new archive is made there";
}

// Checks that a file of schema `version` has that version's tables.
void check_tables(const std::string& path, sqlite3* db, std::int64_t version) {
  std::vector<const char*> tables(std::begin(TABLES_1), std::end(TABLES_1));
  if (version >= 2) tables.assign(std::begin(TABLES_2), std::end(TABLES_2));
  for (const char* table : tables) {
    // The names come only from TABLES_1 and TABLES_2, so building them into the SQL text takes in
    // no outside input.
    const std::string sql =
        std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '") + table + "'";
    int code = SQLITE_OK;
    const std::int64_t found = query_integer(db, sql.c_str(), code);
    if (code != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db);
      // A corrupt file, or one SQLite does not take for a database, is reported as not an archive;
      // any other failure as one that could not be opened.
      if (is_not_a_database(code)) throw ArchiveError(not_archive(path, message));
      throw ArchiveError(path + ": cannot open the archive: " + message);
    }
    // The first missing table ends the check.
    if (found == 0) throw ArchiveError(not_archive(path, std::string("it has no table ") + table));
  }
}

// Looks inside a file whose header is an archive's, on a connection that cannot write: the
// schema version and the tables. Gives the version.
std::int64_t check_contents(const std::string& path, const ArchiveOptions& options) {
  Connection connection;
  int code = sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // db may be null when open failed before making a connection; the message then comes from the
  // code alone.
  const auto failure = [&](int failed) {
    const std::string message = connection.db != nullptr ? sqlite3_errmsg(connection.db) : sqlite3_errstr(failed);
    if (is_not_a_database(failed)) return ArchiveError(not_archive(path, message));
    return ArchiveError(path + ": cannot open the archive: " + message);
  };
  if (code != SQLITE_OK) throw failure(code);
  // The busy timeout lets a query wait up to options.busy_timeout for another process's lock
  // instead of failing at once.
  sqlite3_busy_timeout(connection.db, static_cast<int>(options.busy_timeout.count()));

  const std::int64_t version = query_integer(connection.db, "PRAGMA user_version", code);
  if (code != SQLITE_OK) throw failure(code);
  if (version > ARCHIVE_SCHEMA_VERSION) throw ArchiveError(newer_schema(path, version));
  check_tables(path, connection.db, version);
  return version;
}

// The -wal or -shm file a vanished archive left at `path`, if any. Another process may be
// making the archive at this moment, its log already beside it: only with no archive at `path`
// once the leftover is seen is it a leftover.
std::optional<std::string> leftover_of_vanished(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat status {};
    // lstat, so a -wal or -shm that is a symlink, dangling or not, counts as present.
    if (::lstat((path + suffix).c_str(), &status) != 0) continue;
    // If the archive is there, or stat fails with anything but ENOENT, there is no leftover, and
    // no further suffix is looked at.
    if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
    // Example: with no file at path and path-wal present, the answer is path-wal; -shm is looked
    // at only when there is no -wal.
    return path + suffix;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t archive_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string archive_time_text(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm parts{};
  // gmtime_r gives UTC, matching the Z the format ends with. For a four-digit year the text is 20
  // characters, well within the 32-byte buffer.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string archive_listing_state(const ArchiveInfoRow& row) {
  // Pending stops are shown before pending media, and either before reached_end; a row with stops
  // but no oldest time shows time 0.
  if (row.stops_count > 0) {
    return std::to_string(row.stops_count) + " stops pending (oldest " +
           archive_time_text(row.oldest_stop_time.value_or(0)) + ")";
  }
  if (row.pending_count > 0) return std::to_string(row.pending_count) + " media pending";
  return row.reached_end ? "complete" : "never reached the end";
}

namespace {

// Makes a new archive whole under a name of its own beside `path` and links it into place, so
// that a process opening `path` at the same moment never sees it half made. When another
// process linked its archive first, that one is used and this one is dropped.
void make_archive(const std::string& path) {
  unsigned char random[8] = {};
  // Eight random bytes make sixteen hex characters. If getrandom gives fewer, the time xor the
  // process id is used instead, and O_EXCL below still refuses a name already taken.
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
  // O_EXCL makes the open fail rather than reuse an existing file of this name, even another
  // process's temporary.
  if (fd < 0) throw ArchiveError(path + ": cannot make the archive: " + std::strerror(errno));
  ::close(fd);
  // Removes the temporary name and whatever SQLite left beside it. After a successful link the
  // archive lives on under path, so dropping the temporary name removes no data.
  const auto drop = [&] {
    ::unlink(temporary.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((temporary + suffix).c_str());
  };
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code == SQLITE_OK) {
    // Born in WAL mode: a switch later needs the file to itself, which a process opening it at
    // the same moment would not give, and SQLite answers that at once with "database is locked".
    const std::string made = "PRAGMA journal_mode = WAL; BEGIN; PRAGMA application_id = " +
                             std::to_string(ARCHIVE_APPLICATION_ID) + ";" + schema_sql() +
                             "; PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION) + "; COMMIT;";
    code = sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr);
  }
  // The message is read before sqlite3_close ends the connection it comes from; closing a null db
  // does nothing.
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  sqlite3_close(db);
  if (code != SQLITE_OK) {
    drop();
    throw ArchiveError(path + ": cannot make the archive: " + message);
  }
  // A vanished archive's -wal may have come meanwhile: never link a new file beside it.
  if (const auto leftover = leftover_of_vanished(path)) {
    drop();
    throw ArchiveError(leftover_line(path, *leftover));
  }
  // link, unlike rename, never replaces an existing file. EEXIST means another process linked its
  // archive first: that one is kept, and this temporary is dropped below.
  if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    const int error = errno;
    drop();
    throw ArchiveError(path + ": cannot make the archive: " + std::strerror(error));
  }
  drop();
}

// The statements of a store, prepared once.
struct Statements {
  // Pairs each SQL text with a pointer to the member it is prepared into, so that prepare_all
  // fills all of them in one loop.
  const char* sql;
  sqlite3_stmt* ArchiveStore::*member;
};

}  // namespace

std::unique_ptr<ArchiveStore> ArchiveStore::open(const std::string& path, ArchiveOptions options) {
  struct stat status {};
  bool exists = false;
  if (::stat(path.c_str(), &status) == 0) {
    exists = true;
    // A directory, device or other non-regular entry at path is refused before anything is made.
    if (!S_ISREG(status.st_mode)) throw ArchiveError(not_archive(path, "not a regular file"));
  } else if (errno != ENOENT) {
    // Any stat failure other than ENOENT, such as a permission error on the way, stops the open.
    throw ArchiveError(path + ": cannot open the archive: " + std::strerror(errno));
  }
  // Runs before the file is made, so a folder that cannot be written gets nothing made in it.
  check_writable(path, exists);

  if (!exists) {
    // SQLite would take the rows of a vanished archive's write-ahead log into a new file.
    if (const auto leftover = leftover_of_vanished(path)) throw ArchiveError(leftover_line(path, *leftover));
    // make_archive may find another process's archive already linked; the stat after it gets
    // whichever file is now at path.
    make_archive(path);
    if (::stat(path.c_str(), &status) != 0) throw ArchiveError(path + ": cannot open the archive: " + std::strerror(errno));
  }
  // An empty file is taken for an archive not made yet, as SQLite itself takes it.
  const bool fresh = status.st_size == 0;
  if (!fresh) {
    check_header(path, static_cast<std::uint64_t>(status.st_size));
    // check_contents' version is not kept. It is read again inside the write transaction below,
    // where no other writer can change it.
    check_contents(path, options);
  }

  Connection connection;
  int code = sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = connection.db != nullptr ? sqlite3_errmsg(connection.db) : sqlite3_errstr(code);
    throw ArchiveError(path + ": cannot open the archive: " + message);
  }
  sqlite3_busy_timeout(connection.db, static_cast<int>(options.busy_timeout.count()));
  // release hands the connection to the store, whose destructor closes it from now on, including
  // on a throw below.
  std::unique_ptr<ArchiveStore> store(new ArchiveStore(path, connection.release()));
  // Device and inode are kept for still_in_place.
  store->device_ = static_cast<std::uint64_t>(status.st_dev);
  store->inode_ = static_cast<std::uint64_t>(status.st_ino);

  // Whoever takes the write lock first makes the tables of a fresh file or brings an old one up
  // to date; a process opening it at the same moment finds that done.
  store->begin();
  // For another program's file or a newer version, the transaction is rolled back before the
  // throw, so nothing in the file changes.
  const auto abandon = [&](const std::string& message) {
    sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw ArchiveError(message);
  };
  // Counted after BEGIN IMMEDIATE has taken the write lock, so no other process can make or
  // upgrade the tables between this count and the writes below. 0 objects means a fresh or empty
  // file.
  const std::int64_t objects = query_integer(store->db_, "SELECT count(*) FROM sqlite_schema", code);
  if (code != SQLITE_OK) store->fail("cannot open the archive: ");
  if (objects == 0) {
    store->execute(("PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID)).c_str());
    store->execute(schema_sql().c_str());
    store->execute(("PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION)).c_str());
  } else {
    const std::int64_t application_id = query_integer(store->db_, "PRAGMA application_id", code);
    const std::int64_t version = query_integer(store->db_, "PRAGMA user_version", code);
    if (application_id != ARCHIVE_APPLICATION_ID) abandon(not_archive(path, "an SQLite database of another program"));
    if (version > ARCHIVE_SCHEMA_VERSION) abandon(newer_schema(path, version));
    // Any version below 2 goes through the version 1 upgrade.
    if (version < 2) store->execute(upgrade_1_to_2_sql().c_str());
  }
  // A column added within version 2, so that older programs still read and write the file: they
  // name the columns they insert, and the new one is NULL for their runs.
  const bool run_start = has_run_start(store->db_, code);
  if (code != SQLITE_OK) store->fail("cannot open the archive: ");
  // Added when missing, on a fresh file too, since TABLES_SQL does not make it.
  if (!run_start) store->execute("ALTER TABLE requests ADD COLUMN last_run_start INTEGER");
  store->commit();

  // Only now, with the file known to be an archive, may its journal mode change.
  store->execute("PRAGMA journal_mode = WAL");
  // In WAL mode, NORMAL syncs at checkpoints rather than at every commit.
  store->execute("PRAGMA synchronous = NORMAL");
  // True now whatever the file had, as the column was added above when needed.
  store->run_start_kept_ = true;
  store->prepare_all();
  return store;
}

std::unique_ptr<ArchiveStore> ArchiveStore::open_read_only(const std::string& path, ArchiveOptions options) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw ArchiveError(path + ": cannot open the archive: " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) throw ArchiveError(not_archive(path, "not a regular file"));
  // Unlike open, which makes an archive in an empty file, a read may make nothing, so an empty
  // file is refused.
  if (status.st_size == 0) throw ArchiveError(not_archive(path, "an empty file"));
  check_header(path, static_cast<std::uint64_t>(status.st_size));
  // Without a write-ahead log beside it the file holds everything, and nothing need be made to
  // read it: opened as immutable, SQLite makes no -shm and reads on a read-only mount. With one, a
  // writer may be at work, and the log must be read too.
  struct stat wal {};
  const bool live = ::stat((path + "-wal").c_str(), &wal) == 0;
  std::string uri = "file:";
  // Percent-encodes the characters a URI filename would read as an escape, a query or a fragment.
  // Example: "a#1.db" becomes "file:a%231.db".
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char HEX[] = "0123456789ABCDEF";
      uri += '%';
      uri += HEX[static_cast<unsigned char>(c) >> 4];
      uri += HEX[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  // immutable=1 lets SQLite skip locking and the -shm file. That is right only while no writer is
  // at work, hence only without a -wal.
  uri += live ? "?mode=ro" : "?mode=ro&immutable=1";
  Connection connection;
  const int code = sqlite3_open_v2(uri.c_str(), &connection.db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = connection.db != nullptr ? sqlite3_errmsg(connection.db) : sqlite3_errstr(code);
    throw ArchiveError(path + ": cannot open the archive: " + message);
  }
  sqlite3_busy_timeout(connection.db, static_cast<int>(options.busy_timeout.count()));
  int status_code = SQLITE_OK;
  const std::int64_t application_id = query_integer(connection.db, "PRAGMA application_id", status_code);
  const std::int64_t version = query_integer(connection.db, "PRAGMA user_version", status_code);
  if (status_code != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(connection.db);
    // A corrupt file shows here as damage, with the flag set as fail sets it.
    if (is_not_a_database(status_code)) throw ArchiveError(damaged_line(path, message), true);
    throw ArchiveError(path + ": cannot read the archive: " + message);
  }
  if (application_id != ARCHIVE_APPLICATION_ID) throw ArchiveError(not_archive(path, "an SQLite database of another program"));
  if (version > ARCHIVE_SCHEMA_VERSION) throw ArchiveError(newer_schema(path, version));
  check_tables(path, connection.db, version);
  std::unique_ptr<ArchiveStore> store(new ArchiveStore(path, connection.release()));
  // read_only_ makes prepare_all skip the request upsert, so record_run is refused.
  store->read_only_ = true;
  store->schema_version_ = version;
  // Taken from the file itself: a file from older runs may lack last_run_start, and info then
  // shows none.
  store->run_start_kept_ = has_run_start(store->db_, status_code);
  if (status_code != SQLITE_OK) throw ArchiveError(path + ": cannot read the archive: " + sqlite3_errmsg(store->db_));
  // Preparing writes nothing; version 1 has not the tables the statements name.
  if (version >= 2) store->prepare_all();
  store->device_ = static_cast<std::uint64_t>(status.st_dev);
  store->inode_ = static_cast<std::uint64_t>(status.st_ino);
  return store;
}

ArchiveStore::ArchiveStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

void ArchiveStore::prepare_all() {
  // One entry per statement. insert_media_ replaces the row of the same folder and file name,
  // whoever saved it, and select_names_ adds a flag that is 1 when the row's label is the
  // request's. insert_pending_ ignores a medium already pending, keeping its first_listed,
  // attempts and last failure, and select_stops_ gives stops newest first, ties by newest id.
  static const Statements STATEMENTS[] = {
      {"INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
       " ON CONFLICT (media_folder, file_name) DO UPDATE SET label = excluded.label,"
       " address = excluded.address, post_id = excluded.post_id, bytes = excluded.bytes, time = excluded.time",
       &ArchiveStore::insert_media_},
      {"SELECT file_name, label = ?1 FROM media WHERE media_folder = ?2", &ArchiveStore::select_names_},
      {"SELECT file_name, address, post_id, bytes, time FROM media WHERE label = ?1 AND media_folder = ?2"
       " ORDER BY time, id",
       &ArchiveStore::select_media_},
      {"INSERT INTO pending (label, media_folder, file_name, address, post_id, first_listed, attempts, last_failure)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, '') ON CONFLICT DO NOTHING",
       &ArchiveStore::insert_pending_},
      {"DELETE FROM pending WHERE label = ?1 AND media_folder = ?2 AND address = ?3", &ArchiveStore::delete_pending_},
      {"UPDATE pending SET attempts = attempts + 1, last_failure = ?4"
       " WHERE label = ?1 AND media_folder = ?2 AND address = ?3",
       &ArchiveStore::fail_pending_},
      {"SELECT file_name, address, post_id, first_listed, attempts, last_failure FROM pending"
       " WHERE label = ?1 AND media_folder = ?2 ORDER BY first_listed, id",
       &ArchiveStore::select_pending_},
      {"SELECT count(*) FROM pending WHERE label = ?1 AND media_folder = ?2", &ArchiveStore::count_pending_},
      {"INSERT INTO posts (post_id, title, created, tags, page_url) VALUES (?1, ?2, ?3, ?4, ?5)"
       " ON CONFLICT (post_id) DO UPDATE SET title = excluded.title, created = excluded.created,"
       " tags = excluded.tags, page_url = excluded.page_url",
       &ArchiveStore::upsert_post_},
      {"INSERT INTO stops (label, media_folder, cursor, time) VALUES (?1, ?2, ?3, ?4)", &ArchiveStore::insert_stop_},
      {"UPDATE stops SET cursor = ?2 WHERE id = ?1", &ArchiveStore::move_stop_},
      {"DELETE FROM stops WHERE id = ?1", &ArchiveStore::delete_stop_},
      {"DELETE FROM stops WHERE label = ?1 AND media_folder = ?2", &ArchiveStore::delete_stops_},
      {"SELECT id, cursor, time FROM stops WHERE label = ?1 AND media_folder = ?2 ORDER BY time DESC, id DESC",
       &ArchiveStore::select_stops_},
  };
  // this->*member names the member each entry points to, which is assigned the prepared statement.
  for (const Statements& statement : STATEMENTS) this->*statement.member = prepare(statement.sql);
  // Nothing is written through a store opened to read, whose file may lack the newest column.
  if (read_only_) return;
  // max keeps reached_end at 1 once any run has reached the end; a later run that stops early does
  // not clear it.
  upsert_request_ = prepare(
      "INSERT INTO requests (label, media_folder, last_run_time, last_outcome, reached_end, last_run_start)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
      " ON CONFLICT (label, media_folder) DO UPDATE SET last_run_time = excluded.last_run_time,"
      " last_outcome = excluded.last_outcome, reached_end = max(reached_end, excluded.reached_end),"
      " last_run_start = excluded.last_run_start");
}

ArchiveStore::~ArchiveStore() {
  // Every member is finalised, prepared or not, since sqlite3_finalize on null does nothing.
  for (sqlite3_stmt* statement :
       {insert_media_, select_names_, select_media_, insert_pending_, delete_pending_, fail_pending_, select_pending_,
        count_pending_, upsert_post_, insert_stop_, move_stop_, delete_stop_, delete_stops_, select_stops_,
        upsert_request_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

void ArchiveStore::fail(const std::string& what) {
  // Code and message are read first, because the ROLLBACK below would replace them.
  const int code = sqlite3_extended_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  // Autocommit off means a transaction is open; rolling it back releases the write lock before the
  // throw.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (is_not_a_database(code)) {
    // Only the first damage message is kept, and refuse_if_damaged and damaged go by it from then
    // on.
    if (damage_.empty()) damage_ = message;
    throw ArchiveError(damaged_line(path_, message), true);
  }
  throw ArchiveError(path_ + ": " + what + message);
}

sqlite3_stmt* ArchiveStore::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is kept and used again.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) fail("");
  return statement;
}

void ArchiveStore::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
}

void ArchiveStore::refuse_if_damaged() const {
  // A damaged file is not written again: what it would hold could not be trusted.
  if (!damage_.empty()) throw ArchiveError(damaged_line(path_, damage_), true);
}

void ArchiveStore::begin() {
  refuse_if_damaged();
  // IMMEDIATE takes the write lock at the start. A busy database then shows at the BEGIN, after
  // the busy timeout, and not halfway through the writes.
  execute("BEGIN IMMEDIATE");
}

void ArchiveStore::commit() { execute("COMMIT"); }

void ArchiveStore::step_done(sqlite3_stmt* statement) {
  // Used only for statements that give no rows: anything but SQLITE_DONE is a failure.
  if (sqlite3_step(statement) != SQLITE_DONE) fail("");
}

void ArchiveStore::read_rows(sqlite3_stmt* statement, const RequestKey& key,
                             const std::function<void(sqlite3_stmt*)>& row) {
  // A version 1 archive opened to read is only shown, never used for a run.
  if (statement == nullptr) throw ArchiveError(path_ + ": cannot read the archive: its schema version 1 is only shown");
  // Declared before the bindings, so the statement is reset and cleared even when row throws.
  Use use{statement};
  bind_text(statement, 1, key.label);
  bind_text(statement, 2, key.media_folder);
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  // After the rows, anything but SQLITE_DONE is a read error, reported as damage when the file is
  // corrupt.
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
}

bool ArchiveStore::damaged() const {
  std::lock_guard lock(mutex_);
  return !damage_.empty();
}

// True only while path still names the file that was opened, with the same device and inode. A
// file moved away, removed or replaced gives false.
bool ArchiveStore::still_in_place() const {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == device_ && static_cast<std::uint64_t>(status.st_ino) == inode_;
}

RecordedNames ArchiveStore::recorded_names(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  RecordedNames names;
  // all gets every name in the folder from any label, and own only those whose row's label is this
  // request's.
  read_rows(select_names_, key, [&](sqlite3_stmt* row) {
    std::string name = column_text(row, 0);
    if (sqlite3_column_int(row, 1) != 0) names.own.insert(name);
    names.all.insert(std::move(name));
  });
  return names;
}

std::vector<MediaRecord> ArchiveStore::media_of(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  std::vector<MediaRecord> found;
  read_rows(select_media_, key, [&](sqlite3_stmt* row) {
    found.push_back(MediaRecord{key.label, key.media_folder, column_text(row, 0), column_text(row, 1),
                                column_text(row, 2), static_cast<std::uint64_t>(sqlite3_column_int64(row, 3)),
                                sqlite3_column_int64(row, 4)});
  });
  return found;
}

std::vector<PendingMedium> ArchiveStore::pending(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  std::vector<PendingMedium> found;
  // A version 1 file has no pending table, so reading it gives nothing instead of an error.
  if (read_only_ && schema_version_ < 2) return found;
  read_rows(select_pending_, key, [&](sqlite3_stmt* row) {
    found.push_back(PendingMedium{column_text(row, 0), column_text(row, 1), column_text(row, 2),
                                  sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4), column_text(row, 5)});
  });
  return found;
}

std::uint64_t ArchiveStore::pending_count(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  // Null only in a store whose statements were never prepared: a version 1 file opened to read.
  if (count_pending_ == nullptr) return 0;
  Use use{count_pending_};
  bind_text(count_pending_, 1, key.label);
  bind_text(count_pending_, 2, key.media_folder);
  if (sqlite3_step(count_pending_) != SQLITE_ROW) fail("cannot read the archive: ");
  return static_cast<std::uint64_t>(sqlite3_column_int64(count_pending_, 0));
}

std::vector<ArchiveStop> ArchiveStore::stops(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  std::vector<ArchiveStop> found;
  read_rows(select_stops_, key, [&](sqlite3_stmt* row) {
    found.push_back({sqlite3_column_int64(row, 0), column_text(row, 1), sqlite3_column_int64(row, 2)});
  });
  return found;
}

std::vector<ArchiveInfoRow> ArchiveStore::info() {
  // Version 1 kept one folder per label in requests and none in stops; it had no ledger.
  // Version 1 kept no ledger, and stops by label alone: a stop belongs to the folder of its
  // label's last run, as the upgrade gives it.
  static constexpr const char* SQL_1 = R"(
WITH st AS (SELECT label, coalesce((SELECT r.media_folder FROM requests AS r WHERE r.label = stops.label),
                                   (SELECT max(m.media_folder) FROM media AS m WHERE m.label = stops.label), '')
                          AS media_folder, time FROM stops),
     keys (label, media_folder) AS (SELECT label, media_folder FROM requests UNION SELECT label, media_folder FROM media
                                   UNION SELECT label, media_folder FROM st),
     m AS (SELECT label, media_folder, count(*) AS n, coalesce(sum(bytes), 0) AS b FROM media GROUP BY label, media_folder),
     s AS (SELECT label, media_folder, count(*) AS n, min(time) AS oldest FROM st GROUP BY label, media_folder)
SELECT k.label, k.media_folder, coalesce(m.n, 0), coalesce(m.b, 0), 0, 0, '',
       r.last_run_time, coalesce(r.last_outcome, ''), coalesce(s.n, 0), s.oldest, coalesce(r.reached_end, 0), NULL
FROM keys AS k
LEFT JOIN requests AS r ON r.label = k.label AND r.media_folder = k.media_folder
LEFT JOIN m ON m.label = k.label AND m.media_folder = k.media_folder
LEFT JOIN s ON s.label = k.label AND s.media_folder = k.media_folder
ORDER BY k.label, k.media_folder)";
  static constexpr const char* SQL_2 = R"(
WITH keys (label, media_folder) AS (SELECT label, media_folder FROM requests UNION SELECT label, media_folder FROM media
                                   UNION SELECT label, media_folder FROM stops UNION SELECT label, media_folder FROM pending),
     m AS (SELECT label, media_folder, count(*) AS n, coalesce(sum(bytes), 0) AS b FROM media GROUP BY label, media_folder),
     p AS (SELECT label, media_folder, count(*) AS n, sum(attempts > 0) AS f FROM pending GROUP BY label, media_folder),
     s AS (SELECT label, media_folder, count(*) AS n, min(time) AS oldest FROM stops GROUP BY label, media_folder)
SELECT k.label, k.media_folder, coalesce(m.n, 0), coalesce(m.b, 0), coalesce(p.n, 0), coalesce(p.f, 0),
       coalesce((SELECT last_failure FROM pending AS q WHERE q.label = k.label AND q.media_folder = k.media_folder
                 AND q.attempts > 0 ORDER BY q.id DESC LIMIT 1), ''),
       r.last_run_time, coalesce(r.last_outcome, ''), coalesce(s.n, 0), s.oldest, coalesce(r.reached_end, 0), @START@
FROM keys AS k
LEFT JOIN requests AS r ON r.label = k.label AND r.media_folder = k.media_folder
LEFT JOIN m ON m.label = k.label AND m.media_folder = k.media_folder
LEFT JOIN p ON p.label = k.label AND p.media_folder = k.media_folder
LEFT JOIN s ON s.label = k.label AND s.media_folder = k.media_folder
ORDER BY k.label, k.media_folder)";
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  // SQL_1 serves only a version 1 file opened to read; open upgrades every file it writes to
  // version 2.
  std::string sql = read_only_ && schema_version_ < 2 ? SQL_1 : SQL_2;
  // Archives written before runs kept their start know none.
  if (const auto at = sql.find("@START@"); at != std::string::npos) {
    // 7 is the length of "@START@". SQL_1 holds no placeholder and runs as it is.
    sql.replace(at, 7, run_start_kept_ ? "r.last_run_start" : "NULL");
  }
  // Prepared for this one call and finalised below, since its text depends on the file.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail("cannot read the archive: ");
  std::vector<ArchiveInfoRow> rows;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    ArchiveInfoRow row;
    row.label = column_text(statement, 0);
    row.media_folder = column_text(statement, 1);
    row.media_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 2));
    row.media_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 3));
    row.pending_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 4));
    row.failed_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 5));
    row.last_failure = column_text(statement, 6);
    // Columns 7, 10 and 12 may be NULL for a request with no run, no stops or no known start;
    // their optionals then stay empty.
    if (sqlite3_column_type(statement, 7) != SQLITE_NULL) row.last_run_time = sqlite3_column_int64(statement, 7);
    row.last_outcome = column_text(statement, 8);
    row.stops_count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 9));
    if (sqlite3_column_type(statement, 10) != SQLITE_NULL) row.oldest_stop_time = sqlite3_column_int64(statement, 10);
    row.reached_end = sqlite3_column_int64(statement, 11) != 0;
    if (sqlite3_column_type(statement, 12) != SQLITE_NULL) row.last_run_start = sqlite3_column_int64(statement, 12);
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return rows;
}

std::vector<PostFacts> ArchiveStore::posts_of(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  std::vector<PostFacts> found;
  if (read_only_ && schema_version_ < 2) return found;
  sqlite3_stmt* statement = nullptr;
  // Only the posts of this request's recorded or pending media. A post id used by several of its
  // media is given once.
  if (sqlite3_prepare_v2(db_,
                         "SELECT post_id, title, created, tags, page_url FROM posts WHERE post_id IN"
                         " (SELECT post_id FROM media WHERE label = ?1 AND media_folder = ?2"
                         " UNION SELECT post_id FROM pending WHERE label = ?1 AND media_folder = ?2)",
                         -1, &statement, nullptr) != SQLITE_OK) {
    fail("cannot read the archive: ");
  }
  bind_text(statement, 1, key.label);
  bind_text(statement, 2, key.media_folder);
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    PostFacts post;
    post.post_id = column_text(statement, 0);
    post.title = column_text(statement, 1);
    if (sqlite3_column_type(statement, 2) != SQLITE_NULL) post.created = sqlite3_column_int64(statement, 2);
    post.tags = column_text(statement, 3);
    post.page_url = column_text(statement, 4);
    found.push_back(std::move(post));
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return found;
}

std::vector<PostFacts> ArchiveStore::posts(const std::vector<std::string>& post_ids) {
  std::lock_guard lock(mutex_);
  std::vector<PostFacts> found;
  if (read_only_ && schema_version_ < 2) return found;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT title, created, tags, page_url FROM posts WHERE post_id = ?1", -1, &statement,
                         nullptr) != SQLITE_OK) {
    fail("cannot read the archive: ");
  }
  int code = SQLITE_DONE;
  for (const std::string& id : post_ids) {
    // Reset before each id so that the statement can be stepped again. A missing id gives no row
    // and is skipped.
    sqlite3_reset(statement);
    bind_text(statement, 1, id);
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
      PostFacts post;
      post.post_id = id;
      post.title = column_text(statement, 0);
      if (sqlite3_column_type(statement, 1) != SQLITE_NULL) post.created = sqlite3_column_int64(statement, 1);
      post.tags = column_text(statement, 2);
      post.page_url = column_text(statement, 3);
      found.push_back(std::move(post));
      // A found row counts as done, so only a real error ends the loop and reaches fail.
      code = SQLITE_DONE;
    }
    if (code != SQLITE_DONE) break;
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return found;
}

std::string ArchiveStore::quick_check() {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &statement, nullptr) != SQLITE_OK) {
    fail("cannot read the archive: ");
  }
  std::string result;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    // Joins every row the check gives with newlines; a sound file gives the single row "ok".
    if (!result.empty()) result += "\n";
    result += column_text(statement, 0);
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) fail("cannot read the archive: ");
  return result;
}

void ArchiveStore::insert_media(const MediaRecord& record) {
  // No lock here: insert_media is called only from add_media and apply, which hold the mutex and
  // the transaction.
  Use use{insert_media_};
  bind_text(insert_media_, 1, record.label);
  bind_text(insert_media_, 2, record.media_folder);
  bind_text(insert_media_, 3, record.file_name);
  bind_text(insert_media_, 4, record.address);
  bind_text(insert_media_, 5, record.post_id);
  // bytes goes in as a signed 64-bit integer, the form SQLite keeps.
  sqlite3_bind_int64(insert_media_, 6, static_cast<sqlite3_int64>(record.bytes));
  sqlite3_bind_int64(insert_media_, 7, record.time);
  step_done(insert_media_);
}

void ArchiveStore::delete_pending(const MediaRecord& record) {
  Use use{delete_pending_};
  bind_text(delete_pending_, 1, record.label);
  bind_text(delete_pending_, 2, record.media_folder);
  bind_text(delete_pending_, 3, record.address);
  step_done(delete_pending_);
}

void ArchiveStore::add_media(const std::vector<MediaRecord>& records) {
  std::lock_guard lock(mutex_);
  // All records go in one transaction, so a failure rolls back the ones already inserted.
  begin();
  for (const MediaRecord& record : records) insert_media(record);
  commit();
}

void ArchiveStore::apply(const std::vector<LedgerEvent>& events) {
  std::lock_guard lock(mutex_);
  // One transaction per batch, so a failure anywhere records none of it; the Recorder then counts
  // the whole batch as dropped.
  begin();
  for (const LedgerEvent& event : events) {
    switch (event.kind) {
      case LedgerEvent::Kind::Saved:
        // Saved: the media row is made or replaced, and the medium is no longer pending.
        insert_media(event.record);
        delete_pending(event.record);
        break;
      case LedgerEvent::Kind::Settled:
        // Settled removes the pending row, and makes a media row only when the saver learned the
        // file's size.
        if (event.learn) insert_media(event.record);
        delete_pending(event.record);
        break;
      case LedgerEvent::Kind::Failed: {
        Use use{fail_pending_};
        bind_text(fail_pending_, 1, event.record.label);
        bind_text(fail_pending_, 2, event.record.media_folder);
        bind_text(fail_pending_, 3, event.record.address);
        bind_text(fail_pending_, 4, event.failure);
        // For an address with no pending row the update changes nothing, and that is not an error.
        step_done(fail_pending_);
        break;
      }
    }
  }
  commit();
}

std::optional<std::int64_t> ArchiveStore::write_page(const RequestKey& key, const PageRecord& page) {
  std::lock_guard lock(mutex_);
  begin();
  for (const PendingMedium& medium : page.media) {
    Use use{insert_pending_};
    bind_text(insert_pending_, 1, key.label);
    bind_text(insert_pending_, 2, key.media_folder);
    bind_text(insert_pending_, 3, medium.file_name);
    bind_text(insert_pending_, 4, medium.address);
    bind_text(insert_pending_, 5, medium.post_id);
    sqlite3_bind_int64(insert_pending_, 6, medium.first_listed);
    step_done(insert_pending_);
  }
  for (const PostFacts& post : page.posts) {
    Use use{upsert_post_};
    bind_text(upsert_post_, 1, post.post_id);
    bind_text(upsert_post_, 2, post.title);
    // A post that gave no time is stored as NULL and read back as an empty optional.
    if (post.created) {
      sqlite3_bind_int64(upsert_post_, 3, *post.created);
    } else {
      sqlite3_bind_null(upsert_post_, 3);
    }
    bind_text(upsert_post_, 4, post.tags);
    bind_text(upsert_post_, 5, post.page_url);
    step_done(upsert_post_);
  }
  for (const std::int64_t id : page.entered) {
    // The run's own stop is skipped here; what happens to it depends on next, below.
    if (page.own_stop && id == *page.own_stop) continue;
    Use use{delete_stop_};
    sqlite3_bind_int64(delete_stop_, 1, id);
    step_done(delete_stop_);
  }
  std::optional<std::int64_t> own = page.own_stop;
  // Example: own_stop 7 and next "c2" move stop 7 to c2 and give 7 back. If another run already
  // deleted stop 7, the update changes no row, and the next block inserts a new stop instead.
  if (page.next && own) {
    Use use{move_stop_};
    sqlite3_bind_int64(move_stop_, 1, *own);
    bind_text(move_stop_, 2, *page.next);
    step_done(move_stop_);
    if (sqlite3_changes(db_) == 0) own.reset();  // forgotten meanwhile (another run reached the end)
  }
  // The new stop keeps the run's time, not the moment of the write.
  if (page.next && !own) {
    Use use{insert_stop_};
    bind_text(insert_stop_, 1, key.label);
    bind_text(insert_stop_, 2, key.media_folder);
    bind_text(insert_stop_, 3, *page.next);
    sqlite3_bind_int64(insert_stop_, 4, page.run_time);
    step_done(insert_stop_);
    own = sqlite3_last_insert_rowid(db_);
  }
  // At the end of the list the run's stop is deleted, and none is given back.
  if (!page.next && own) {
    Use use{delete_stop_};
    sqlite3_bind_int64(delete_stop_, 1, *own);
    step_done(delete_stop_);
    own.reset();
  }
  commit();
  return own;
}

std::int64_t ArchiveStore::add_stop(const RequestKey& key, const std::string& cursor, std::int64_t time) {
  std::lock_guard lock(mutex_);
  // Outside any explicit transaction, so the statement commits by itself.
  refuse_if_damaged();
  Use use{insert_stop_};
  bind_text(insert_stop_, 1, key.label);
  bind_text(insert_stop_, 2, key.media_folder);
  bind_text(insert_stop_, 3, cursor);
  sqlite3_bind_int64(insert_stop_, 4, time);
  step_done(insert_stop_);
  return sqlite3_last_insert_rowid(db_);
}

void ArchiveStore::forget_stop(std::int64_t id) {
  std::lock_guard lock(mutex_);
  refuse_if_damaged();
  Use use{delete_stop_};
  sqlite3_bind_int64(delete_stop_, 1, id);
  step_done(delete_stop_);
}

void ArchiveStore::forget_stops(const RequestKey& key) {
  std::lock_guard lock(mutex_);
  refuse_if_damaged();
  Use use{delete_stops_};
  bind_text(delete_stops_, 1, key.label);
  bind_text(delete_stops_, 2, key.media_folder);
  step_done(delete_stops_);
}

void ArchiveStore::record_run(const RequestKey& key, std::int64_t time, const std::string& outcome, bool reached_end,
                              std::optional<std::int64_t> started) {
  std::lock_guard lock(mutex_);
  refuse_if_damaged();
  // Null in a store opened to read, which prepare_all leaves without it.
  if (upsert_request_ == nullptr) throw ArchiveError(path_ + ": the archive was opened only to read");
  Use use{upsert_request_};
  bind_text(upsert_request_, 1, key.label);
  bind_text(upsert_request_, 2, key.media_folder);
  sqlite3_bind_int64(upsert_request_, 3, time);
  bind_text(upsert_request_, 4, outcome);
  sqlite3_bind_int(upsert_request_, 5, reached_end ? 1 : 0);
  if (started) {
    sqlite3_bind_int64(upsert_request_, 6, *started);
  } else {
    // A run whose start is not known stores NULL, as older programs' runs do.
    sqlite3_bind_null(upsert_request_, 6);
  }
  step_done(upsert_request_);
}

// The writer thread starts running run() as the Recorder is constructed.
Recorder::Recorder(ArchiveStore& store, Report report, std::chrono::milliseconds period, BeforeBatch before_batch)
    : store_(store),
      report_(std::move(report)),
      period_(period),
      before_batch_(std::move(before_batch)),
      writer_([this] { run(); }) {}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the writer cannot miss it between testing due() and waiting.
    stopping_ = true;
  }
  wake_.notify_one();
  // join waits for the writer to finish what is pending: stopping makes due() true, the last batch
  // is applied, and the next, empty batch returns. Example: 3 events pending at destruction are
  // written or dropped before the destructor returns.
  writer_.join();
}

void Recorder::add(LedgerEvent event) {
  std::lock_guard lock(mutex_);
  // The first event of an empty queue starts the period after which the batch is due.
  if (pending_.empty()) {
    first_pending_ = std::chrono::steady_clock::now();
    // The writer may be waiting with no deadline; now it has one.
    wake_.notify_one();
  }
  pending_.push_back(std::move(event));
  // added_ counts every event ever added; sync waits for written_ plus dropped_ to reach it.
  ++added_;
}

bool Recorder::guard(const std::function<void()>& write) {
  try {
    write();
    return true;
  } catch (const ArchiveError& e) {
    // Only ArchiveError is caught; anything else the write throws goes on to the caller.
    report(e, "");
    return false;
  }
}

void Recorder::report(const ArchiveError& error, const std::string& consequence) {
  // exchange means only the first failure in the Recorder's life is reported. Later ones are
  // silent, whether or not a report function was given.
  if (failed_.exchange(true) || !report_) return;
  // A batch keeps the line it always had; any other write that fails, or a damaged file, is
  // an error of its own.
  if (error.damaged() || consequence.empty()) {
    report_("gagfetch: error: " + std::string(error.what()));
  } else {
    // A failed batch without damage gets "gagfetch: " and the error with its consequence, without
    // "error:".
    report_("gagfetch: " + std::string(error.what()) + consequence);
  }
}

void Recorder::flush() {
  {
    std::lock_guard lock(mutex_);
    // Asks the writer for a batch now without waiting for it; sync is the call that waits.
    flush_asked_ = true;
  }
  wake_.notify_one();
}

void Recorder::sync() {
  std::unique_lock lock(mutex_);
  // Events added after this call are not waited for.
  const std::uint64_t target = added_;
  flush_asked_ = true;
  wake_.notify_one();
  // Dropped events count too, so sync also returns after a failed batch.
  settled_.wait(lock, [&] { return written_ + dropped_ >= target; });
}

bool Recorder::wait_settled(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Gives false when limit passes before count events have been written or dropped.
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
    // Rechecks due() after every wake, spurious ones included. With nothing pending it waits
    // without a deadline, and otherwise until the first event's period has passed.
    while (!due()) {
      if (pending_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, first_pending_ + period_);
      }
    }
    // Cleared before the swap, so a flush asked while this batch is being written gives another
    // pass.
    flush_asked_ = false;
    std::vector<LedgerEvent> batch;
    batch.swap(pending_);
    // A flush with nothing pending only loops, and a stop with nothing pending ends the thread.
    if (batch.empty()) {
      if (stopping_) return;
      continue;
    }

    // The database is written without the lock, so that `add` never waits for it.
    lock.unlock();
    bool written = true;
    try {
      // before_batch_ may change the events' kinds before they are applied, as record_only_durable
      // does.
      if (before_batch_) before_batch_(batch);
      store_.apply(batch);
    } catch (const ArchiveError& e) {
      written = false;
      // Only ArchiveError is caught: the batch then counts as dropped, and the report names its
      // size.
      report(e, "; " + std::to_string(batch.size()) + " media not recorded");
    }
    lock.lock();
    (written ? written_ : dropped_) += batch.size();
    ++batches_;
    // Wakes every waiter in sync and wait_settled to recheck its count.
    settled_.notify_all();
  }
}

}  // namespace gagfetch
