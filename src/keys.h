// The settings record and the one table of its keys: how each is read, its default, its bounds
// and what its messages may show. Every check of a configured value lives here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gagfetch {

// The values of `file_times`: each saved file keeps the time it was written, or is given the
// time its post was made.
inline constexpr std::string_view FILE_TIMES_DOWNLOAD = "download";
inline constexpr std::string_view FILE_TIMES_POST = "post";

// One header of the list requests, in the order of the configuration file.
using Header = std::pair<std::string, std::string>;

// The settings record. The first 17 fields are required keys of the configuration file with
// no default; the others are optional and carry the defaults shown.
struct Settings {
  std::vector<Header> headers;
  std::string appId;
  std::string auth_key;
  std::string root_folder;
  std::string removed_folder_suffix;
  bool should_save = false;
  bool get_image_only = false;
  bool get_image_with_video = false;
  long long max_save_workers = 0;
  bool pause_find = false;
  bool overwrite = false;
  double sleeptime = 0;
  std::string PHPSESSID;
  std::string session;
  std::string token;
  std::string gag_type;
  std::string gag_subtype;

  std::string site_host = "9gag.com";
  std::string comment_host = "comment.9gag.com";
  std::string ca_file;  // empty: the platform's trust store
  double connect_timeout = 30;
  double read_timeout = 120;
  long long retries = 0;  // further attempts of a list request or download that failed transiently
  bool progress = true;   // a status line on standard error, when that is a terminal
  // Each saver keeps its connection to a media host for its next address there, instead of
  // one new connection per address.
  bool reuse_connections = false;
  // Keeping an archive current (saving only): end the listing after this many addresses in a
  // row whose names are already saved (0: never), and write each post's object beside its media.
  long long stop_after_saved = 0;
  bool write_metadata = false;
  // Each media and metadata file is on the disk, data and name, before it counts as saved:
  // fdatasync before its rename, and an fsync of its folder before the archive records it and
  // before the run ends. False trades that for speed.
  bool sync_files = true;
  // The archive database that records what was saved and where listings stopped ("": none).
  std::string archive;
  // The gallery of the archive refreshed after each run that saved something ("": none).
  std::string gallery;
  // A cookies file (Netscape format) whose cookies for the site fill PHPSESSID and session when
  // they are empty ("": none).
  std::string cookies_file;
  // Every list request and download goes through this proxy ("": list requests follow the
  // environment's proxy variables, downloads go straight to their hosts).
  std::string proxy;
  // Bytes per second that all downloads of the process share (0: no limit).
  long long limit_rate = 0;
  // The modification and access time of each saved media and metadata file: FILE_TIMES_DOWNLOAD
  // (when it was written) or FILE_TIMES_POST (when its post was made, when the service said).
  std::string file_times = std::string(FILE_TIMES_DOWNLOAD);
};

// Sets header `name` (compared without regard to case) to `value`, replacing every header of
// that name, or appends it when there is none.
void set_header(std::vector<Header>& headers, const std::string& name, const std::string& value);

namespace settings {

// Takes what the reading can go past but the user should hear of, as "{where}: {message}".
using WarningSink = std::function<void(const std::string& message)>;

// A record and where each of its values came from: "{path}:{line}" for a line of the file,
// "-o {key}" for one set afterwards. A key that nothing gave keeps its default.
struct Configuration {
  Settings record;
  std::string path;  // the file's name in messages
  std::map<std::string, std::string, std::less<>> places;

  bool given(std::string_view key) const;
  // The place of `key`, or the path alone when nothing gave it.
  std::string where(std::string_view key) const;
};

// Reads the text of the file `path` into a record. Throws ConfigError "{path}:{line}: {message}"
// for a line it cannot read or a value of the wrong kind or out of its bounds (with a hint at
// what to write). Names that are no key, keys given twice and paths that an escape gave a
// control character go to `warn` as the reading meets them, at most 20 of them and then
// "... and {n} more". Required keys and the checks across keys are left to the calls below.
// No message shows the value of `headers`, `auth_key`, `PHPSESSID` or `session`.
Configuration read_keys(const std::string& path, std::string_view text, const WarningSink& warn = {});

// Sets one key from "KEY=VALUE" after the file was read. VALUE is read as the file writes a
// value; when that fails and the key takes text, the text as given is taken. Errors name
// "-o KEY" where the file's name "{path}:{line}", and never show a secret.
void override_key(Configuration& configuration, std::string_view assignment, const WarningSink& warn = {});

// Sets the text key `key` to `text` as it is, with `origin` as its place in messages (the name
// of an environment variable, say): the checks of the key's kind apply, the value syntax does
// not. Throws ConfigError like override_key, never showing a secret.
void set_text_key(Configuration& configuration, std::string_view key, const std::string& text,
                  const std::string& origin, const WarningSink& warn = {});

// The required keys that nothing gave, in the order of the record.
std::vector<std::string_view> missing_keys(const Configuration& configuration);

// Throws ConfigError "{path}: missing key '{key}'" for the first required key that nothing
// gave, leaving out the keys in `not_required`.
void check_required(const Configuration& configuration, const std::vector<std::string_view>& not_required = {});

// The checks that look at more than one key or at a list of names: the bounds that hold only
// when saving (`max_save_workers` 1 to 256, `sleeptime` 0 to 86,400 s) and the member names
// of `gag_type`, `gag_subtype` and `file_times`. Throws ConfigError or LookupError "{where}: {message}".
void check_values(const Configuration& configuration);

// The file's own request, run when no request is given otherwise: its `token` must be one that
// a request could be written with, unless its kind takes none (DEFAULT). Throws ConfigError
// "{where}: 'token' cannot name a request: {why}".
void check_file_token(const Configuration& configuration);

// Reads a configuration file (see config_file::load) with every check above. Throws FileError
// for a file that cannot be read or is no configuration file.
Settings read_config_file(const std::string& path, const WarningSink& warn = {});

// The configuration keys, in the order of the record (required keys first).
std::vector<std::string_view> key_names();

// The key that an unknown name most likely meant, if any. Names much longer than every key
// are not compared at all.
std::optional<std::string_view> closest_key(std::string_view name);

}  // namespace settings
}  // namespace gagfetch
