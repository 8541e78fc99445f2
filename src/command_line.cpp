// The command line, its help, and the process's readings of the configuration.
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "config_file.h"
#include "terminal.h"
#include "version.h"

namespace gagfetch::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "gagfetch";
constexpr const char* kDefaultConfigPath = "config.txt";
constexpr const char* kStandardInput = "-";

// The option list. Both the parser and the help are made from it, so they cannot disagree.
void define_options(CLI::App& app, std::string& config_path, bool& show_version, ArchiveArgs& archive) {
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_option("-c", config_path, "Path of the config file (can be relative or absolute)")
      ->type_name("C")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--version", show_version, "show the program's version and exit");
  app.add_option("--archive", archive.path, "the archive database to use (beats the archive key)")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--archive-info", archive.info, "print one line per request of the archive and exit");
  // Unknown arguments are collected rather than thrown so that the error can list all of them.
  app.allow_extras();
}

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

std::vector<std::string> option_names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

std::string usage_line(const CLI::App& app) {
  std::string line = std::string("usage: ") + kProgramName;
  for (const CLI::Option* option : app.get_options()) {
    line.append(" [").append(option_names(*option).front());
    if (takes_value(*option)) line.append(" ").append(option->get_type_name());
    line.append("]");
  }
  return line + "\n";
}

std::string help_of(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const CLI::Option* option : app.get_options()) {
    std::string shown;
    for (const std::string& name : option_names(*option)) {
      if (!shown.empty()) shown += ", ";
      shown += name;
      if (takes_value(*option)) shown.append(" ").append(option->get_type_name());
    }
    width = std::max(width, shown.size());
    rows.emplace_back(shown, option->get_description());
  }
  std::string text = usage_line(app) + "\noptions:\n";
  for (const auto& [shown, description] : rows) {
    text.append("  ").append(shown).append(width - shown.size() + 2, ' ').append(description).append("\n");
  }
  text.append("\nWithout -c, gagfetch reads ").append(kDefaultConfigPath).append(" in the current folder.\n");
  text.append("The configuration keys, request kinds and exit statuses: man gagfetch\n");
  return text;
}

void write_errors(const std::string& text) { terminal::write_error(text); }

[[noreturn]] void command_line_error(const CLI::App& app, const std::string& message) {
  write_errors(usage_line(app) + kProgramName + ": error: " + message + "\n");
  throw ExitProgram{2};
}

// Writes whole lines on standard output; false when they could not be written.
bool write_output(std::string_view lines) {
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  return terminal::write_line(stdout, lines);
}

// The help and the version are all a run of -h or --version does: when standard output cannot
// take them (a full disk, a closed pipe), the status says so.
[[noreturn]] void finish_with_output(std::string_view lines) {
  if (write_output(lines)) throw ExitProgram{0};
  const int error = errno;
  write_errors(std::string(kProgramName) + ": error: cannot write to standard output: " +
               (error != 0 ? std::generic_category().message(error) : std::string("write failed")) + "\n");
  throw ExitProgram{1};
}

// Absolute against the current folder and lexically normalised; links are left alone and "~"
// is an ordinary name.
std::string absolute_normalised(const std::string& value) {
  fs::path path = value.empty() ? fs::current_path() : fs::absolute(fs::path(value));
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The command line of the latest reading(argc, argv), for the readings that follow, and what
// was read from a source that can be read only once.
struct Remembered {
  std::vector<std::string> args{kProgramName};
  ArchiveArgs archive;
  std::string once_path;
  std::optional<config_file::Source> once;
};

Remembered& remembered() {
  static Remembered instance;
  return instance;
}

Configuration& current_configuration() {
  static Configuration configuration;
  return configuration;
}

config_file::Source source_at(const std::string& path) {
  Remembered& memory = remembered();
  if (memory.once && memory.once_path == path) return *memory.once;
  config_file::Source source = config_file::load(path);
  if (source.once) {
    memory.once_path = path;
    memory.once = source;
  }
  return source;
}

// Whether the command line names a configuration file.
bool config_path_given(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "-c" || (arg.starts_with("-c") && arg.size() > 2)) return true;
  }
  return false;
}

void read_into_current(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  std::string config_path;
  if (is_interactive_session()) {
    config_path = absolute_normalised(kDefaultConfigPath);
    if (!fs::exists(config_path)) {
      // The read below fails on the missing file and that failure goes to the host.
      write_output("Config path \"" + config_path + "\" does not exist, cannot continue!");
    }
  } else {
    config_path = config_path_from_args(static_cast<int>(args.size()), argv.data(), remembered().archive);
    const ArchiveArgs& archive = remembered().archive;
    // The archive alone is all `--archive-info` needs when the flag names it.
    if (archive.info && archive.path && !config_path_given(args)) {
      current_configuration() = Configuration{};
      current_configuration().record.archive = *archive.path;
      return;
    }
    std::error_code ignored;
    if (config_path != kStandardInput && !fs::exists(config_path, ignored)) {
      write_output("Config path \"" + config_path + "\" does not exist, exiting!\n" + help_text());
      throw ExitProgram{1};
    }
  }
  const config_file::Source source = source_at(config_path);
  Configuration configuration = read_keys(source.name, source.text, print_warning);
  check_required(configuration);
  check_values(configuration);
  // The flag beats the key.
  if (remembered().archive.path) configuration.record.archive = *remembered().archive.path;
  current_configuration() = std::move(configuration);
}

}  // namespace

bool is_interactive_session() { return false; }

std::string config_path_from_args(int argc, const char* const* argv) {
  ArchiveArgs unused;
  return config_path_from_args(argc, argv, unused);
}

std::string config_path_from_args(int argc, const char* const* argv, ArchiveArgs& archive) {
  CLI::App app{"", kProgramName};
  std::string config_path = kDefaultConfigPath;
  bool show_version = false;
  archive = ArchiveArgs{};
  define_options(app, config_path, show_version, archive);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    finish_with_output(help_of(app));
  } catch (const CLI::ArgumentMismatch& error) {
    // CLI11 says "-c: 1 required C missing"; the option's name is what comes before the colon.
    std::string message = error.what();
    command_line_error(app, "argument " + message.substr(0, message.find(':')) + ": expected one argument");
  } catch (const CLI::ParseError& error) {
    command_line_error(app, error.what());
  }

  std::vector<std::string> extras = app.remaining();
  // "--" only ends the options; it is no argument of its own.
  if (auto marker = std::find(extras.begin(), extras.end(), "--"); marker != extras.end()) {
    extras.erase(marker);
  }
  if (!extras.empty()) {
    std::string listed;
    for (const std::string& extra : extras) listed += (listed.empty() ? "" : " ") + extra;
    command_line_error(app, "unrecognized arguments: " + listed);
  }
  if (show_version) finish_with_output(std::string(kProgramName) + " " + kVersion + "\n");
  if (config_path == kStandardInput) return config_path;
  return absolute_normalised(config_path);
}

std::string help_text() {
  CLI::App app{"", kProgramName};
  std::string unused_path;
  bool unused_flag = false;
  ArchiveArgs unused_archive;
  define_options(app, unused_path, unused_flag, unused_archive);
  return help_of(app);
}

std::string where(std::string_view key) { return current_configuration().where(key); }

void print_warning(const std::string& message) {
  // Every reading of the same file finds the same things; each is told once.
  static std::set<std::string> printed;
  if (!printed.insert(message).second) return;
  write_errors(std::string(kProgramName) + ": warning: " + message + "\n");
}

void reading(int argc, const char* const* argv) {
  remembered().args.assign(argv, argv + argc);
  remembered().once.reset();
  read_into_current(remembered().args);
}

void reading() { read_into_current(remembered().args); }

const ArchiveArgs& archive_args() { return remembered().archive; }

const Settings& current() { return mutable_current(); }

Settings& mutable_current() { return current_configuration().record; }

}  // namespace gagfetch::settings
