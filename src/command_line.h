// The command line, and the process's reading of its configuration: which file, its messages on
// the console, and the record every run reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keys.h"

namespace gagfetch {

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
// "gagfetch {version}" on standard output and throws ExitProgram{0}. When standard output
// cannot take the help or the version, an error line goes to standard error and the status is
// 1. Gives the `-c` value made absolute and normalised against the current folder (default
// "config.txt"; the last `-c` counts), or "-" for standard input.
std::string config_path_from_args(int argc, const char* const* argv);

// What the command line says of the archive: `--archive FILE`, which beats the `archive` key,
// and `--archive-info`.
struct ArchiveArgs {
  std::optional<std::string> path;
  bool info = false;
};
// The same, also filling `archive`.
std::string config_path_from_args(int argc, const char* const* argv, ArchiveArgs& archive);

// The help text, as `-h` prints it.
std::string help_text();

// Where the current record took `key` from: "{path}:{line}", or the path alone when the file
// does not hold the key.
std::string where(std::string_view key);

// Writes "gagfetch: warning: {message}" on standard error, once per process for each message.
void print_warning(const std::string& message);

// The reading: remembers argc/argv for reading(), chooses the path, prints
// "Config path "{path}" does not exist, exiting!" and the help and throws ExitProgram{1} when
// nothing is there, else reads the file (its warnings through print_warning), checks it whole
// and replaces the current record. Standard input and a pipe are read once; a later reading
// takes what the first one read.
void reading(int argc, const char* const* argv);
void reading();  // again, with the command line last given to reading(argc, argv)
// The archive flags of the command line last given to reading(argc, argv). With
// `--archive-info`, `--archive FILE` and no `-c`, the reading reads no configuration file: the
// current record is the defaults with `archive` set.
const ArchiveArgs& archive_args();

// The current record. Written by the main thread before any worker starts, only read after.
const Settings& current();
Settings& mutable_current();

}  // namespace settings
}  // namespace gagfetch
