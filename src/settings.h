// The command line, the configuration file and the settings record read from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gagfetch {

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
};

// Sets header `name` (compared without regard to case) to `value`, replacing every header of
// that name, or appends it when there is none.
void set_header(std::vector<Header>& headers, const std::string& name, const std::string& value);

// Thrown where the program must end with `status` after printing what it had to say
// (`-h`, a command-line error, a missing configuration file). main() returns the status.
struct ExitProgram {
  int status;
};

namespace settings {

// Always false: this build has no interactive host.
bool is_interactive_session();

// Parses the command line. `-h`/`--help` prints the help on standard output and throws
// ExitProgram{0}; any other argument, or `-c` without a value, prints the usage line and the
// error on standard error and throws ExitProgram{2}; else `--version` prints
// "gagfetch {version}" on standard output and throws ExitProgram{0}. Gives the `-c` value made
// absolute and normalised against the current folder (default "config.txt"; the last `-c`
// counts).
std::string config_path_from_args(int argc, const char* const* argv);

// The help text, as `-h` prints it.
std::string help_text();

// Takes what the reading can go past but the user should hear of, as "{path}:{line}: {message}".
using WarningSink = std::function<void(const std::string& message)>;

// Reads a configuration file into a new record. Throws ConfigError naming the file and line
// ("{path}:{line}: {message}") for a line it cannot read or a value of the wrong kind (with a
// hint at what to write), naming the first missing key in the order of the record
// ("{path}: missing key 'sleeptime'"), and FileError for a file that cannot be read or is not
// a regular file of at most 16 MiB. Names that are no key and keys given twice go to `warn`
// as the reading meets them. No message shows the value of `headers`, `auth_key`,
// `PHPSESSID` or `session`.
Settings read_config_file(const std::string& path, const WarningSink& warn = {});

// The configuration keys, in the order of the record (required keys first).
std::vector<std::string_view> key_names();

// Where the current record took `key` from: "{path}:{line}", or the path alone when the file
// does not hold the key.
std::string where(std::string_view key);

// Writes "gagfetch: warning: {message}" on standard error, once per process for each message.
void print_warning(const std::string& message);

// The reading: remembers argc/argv for reading(), chooses the path, prints
// "Config path "{path}" does not exist, exiting!" and the help and throws ExitProgram{1} when
// nothing is there, else reads the file (its warnings through print_warning) and replaces the
// current record whole.
void reading(int argc, const char* const* argv);
void reading();  // again, with the command line last given to reading(argc, argv)

// The current record. Written by the main thread before any worker starts, only read after.
const Settings& current();
Settings& mutable_current();

}  // namespace settings
}  // namespace gagfetch
