// The command line, and the process's reading of its configuration: which file, its messages on
// the console, and the record every run reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys.h"
#include "request_args.h"

namespace gagfetch {

// Thrown where the program must end with `status` after printing what it had to say
// (`-h`, a command-line error, a missing configuration file). main() returns the status.
struct ExitProgram {
  int status;
};

namespace settings {

// Always false: this build has no interactive host.
bool is_interactive_session();

// What the command line asks for, as given.
// What the command line says of the archive: `--archive FILE`, which beats the `archive` key,
// `--archive-info` and `--gallery DIR`.
struct ArchiveArgs {
  std::optional<std::string> path;
  bool info = false;
  std::optional<std::string> gallery;  // build or refresh the gallery in this folder, and exit
  // What asks only to read the archive, with no request: `--archive-info`, `--gallery`.
  bool reads_only() const { return info || gallery.has_value(); }
  bool refetch_missing = false;  // fetch again the recorded media gone from their folders
};

struct CommandLine {
  std::string config_path;                 // made absolute and normal, or "-" for standard input
  std::vector<std::string> overrides;      // each -o KEY=VALUE, in order
  std::vector<std::string> request_files;  // each -i FILE, in order ("-": standard input)
  std::vector<std::string> requests;       // the REQUEST arguments, in order
  bool quiet = false;                      // -q
  std::string log_file;                    // --log-file, empty when not given
  std::optional<std::string> report;       // --report FILE ("-": standard output)
  ArchiveArgs archive;                     // --archive FILE, --archive-info, --gallery DIR
};

// The environment variables whose values, when set and not empty, replace the secrets of the
// file: {variable, key}.
inline constexpr std::pair<const char*, const char*> SECRET_VARIABLES[] = {
    {"GAGFETCH_AUTH_KEY", "auth_key"}, {"GAGFETCH_PHPSESSID", "PHPSESSID"}, {"GAGFETCH_SESSION", "session"}};

// Parses the command line as config_path_from_args() does, giving all of it.
CommandLine parse_command_line(int argc, const char* const* argv);

// Parses the command line. `-h`/`--help` prints the help on standard output and throws
// ExitProgram{0}; any other argument, or `-c` without a value, prints the usage line and the
// error on standard error and throws ExitProgram{2}; else `--version` prints
// "gagfetch {version}" on standard output and throws ExitProgram{0}. When standard output
// cannot take the help or the version, an error line goes to standard error and the status is
// 1. Gives the `-c` value made absolute and normalised against the current folder (default
// "config.txt"; the last `-c` counts), or "-" for standard input.
std::string config_path_from_args(int argc, const char* const* argv);

// The help text, as `-h` prints it.
std::string help_text();

// Where the current record took `key` from: "{path}:{line}", or the path alone when the file
// does not hold the key.
std::string where(std::string_view key);

// Writes "gagfetch: warning: {message}" on standard error, once per process for each message.
void print_warning(const std::string& message);

// Puts the environment's secrets, then the -o assignments, over what the file gave: -o beats
// the environment, which beats the file. `environment` looks a variable up (nothing when it is
// not set); an empty value counts as not set.
void apply_overrides(Configuration& configuration, const CommandLine& line,
                     const std::function<std::optional<std::string>(const char*)>& environment,
                     const WarningSink& warn = {});

// The login keys that a cookies file may fill, each with the name of its cookie.
inline constexpr std::string_view LOGIN_COOKIES[] = {"PHPSESSID", "session"};

// When `cookies_file` is set, reads that file (a regular file or a pipe of at most 16 MiB,
// refused otherwise with FileError "{path}: {why}", as the configuration file is) and puts the
// cookies PHPSESSID and session that it holds for the site host into the keys of those names
// that are still empty after the file, the environment and -o: a key that holds a value beats
// the cookies file. `now` (Unix seconds) judges the expiry of the cookies. The file's warnings
// ("{path}:{line}: {message}", see cookies_file::find) go to `warn`; no message shows a value.
// A path "-" names a file of that name, not standard input.
void take_login_cookies(Configuration& configuration, std::int64_t now, const WarningSink& warn = {});

// Checks the record whole. Without a request given the file must name one; with one,
// `gag_type`, `token` and `gag_subtype` may be left out.
void check_record(const Configuration& configuration, bool requests_given);

// The reading: remembers argc/argv for reading(), chooses the path, prints
// "Config path "{path}" does not exist, exiting!" and the help and throws ExitProgram{1} when
// nothing is there, else reads the file (its warnings through print_warning), checks it whole
// and replaces the current record. Standard input and a pipe are read once; a later reading
// takes what the first one read.
void reading(int argc, const char* const* argv);
void reading();  // again, with the command line last given to reading(argc, argv)

// The command line last given to reading(argc, argv).
const CommandLine& command_line();

// The requests the command line and its request files give, in order, each label once; empty
// when none was given. Read by reading(argc, argv) only.
const std::vector<WrittenRequest>& requests();

// The current record. Written by the main thread before any worker starts, only read after.
const Settings& current();
Settings& mutable_current();

// The archive flags of the command line last given to reading(argc, argv). With
// `--archive-info` or `--gallery`, `--archive FILE` and no `-c`, the reading reads no configuration file: the
// current record is the defaults with `archive` set.
const ArchiveArgs& archive_args();

}  // namespace settings
}  // namespace gagfetch
