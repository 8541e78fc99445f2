// The command line, its help, and the process's readings of the configuration.
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "config_file.h"
#include "cookies_file.h"
#include "request_args.h"
#include "terminal.h"
#include "version.h"

namespace gagfetch::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "gagfetch";
constexpr const char* kDefaultConfigPath = "config.txt";
constexpr const char* kStandardInput = "-";

// The option list. Both the parser and the help are made from it, so they cannot disagree.
void define_options(CLI::App& app, CommandLine& line, bool& show_version) {
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_option("-c", line.config_path, "Path of the config file (can be relative or absolute)")
      ->type_name("C")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--version", show_version, "show the program's version and exit");
  app.add_option("-o", line.overrides, "set a configuration key after the file is read; may be repeated")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_option("-i", line.request_files, "read requests from FILE, one a line (- for standard input); may be repeated")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_flag("-q", line.quiet, "quiet: nothing on standard output; warnings, errors and failures on standard error");
  app.add_option("--log-file", line.log_file, "append every line, with its local time, to FILE")->type_name("FILE");
  app.add_option("--report", line.report,
                 "at the end, write what the run did as JSON to FILE (- for standard output, which then holds "
                 "only it)")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--archive", line.archive.path, "the archive database to use (beats the archive key)")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--archive-info", line.archive.info, "print one line per request of the archive and exit");
  app.add_option("--gallery", line.archive.gallery,
                 "build or refresh the HTML gallery of the archive in DIR and exit (no network)")
      ->type_name("DIR")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--refetch-missing", line.archive.refetch_missing,
               "fetch again, without listing, the recorded media of the requests whose files are gone");
  app.add_option("REQUEST", line.requests,
                 "what to save, such as tag:cats, user_likes:NAME, hot or a site address; "
                 "without one, the file's request");
  // Unknown arguments are collected rather than thrown so that the error can list all of them.
  app.allow_extras();
}

bool takes_value(const CLI::Option& option) {
  return option.nonpositional() && option.get_items_expected_max() > 0;
}

// Options given any number of times, and the REQUEST arguments.
bool repeatable(const CLI::Option& option) { return option.get_expected_max() > 1; }

std::vector<std::string> option_names(const CLI::Option& option) {
  std::vector<std::string> names;
  if (!option.nonpositional()) return {option.get_name()};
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
    if (repeatable(*option)) line.append("...");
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
  CommandLine line;
  std::string once_path;
  std::optional<config_file::Source> once;
  // The same for the cookies file.
  std::string once_cookies_path;
  std::optional<config_file::Source> once_cookies;
  // The requests of the command line and its request files, read by the first reading only:
  // a request file may be standard input.
  std::optional<std::vector<WrittenRequest>> requests;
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

config_file::Source cookies_source_at(const std::string& path) {
  Remembered& memory = remembered();
  if (memory.once_cookies && memory.once_cookies_path == path) return *memory.once_cookies;
  // Standard input may be the configuration itself, and is no place for cookies anyway.
  config_file::Source source = config_file::load(path == kStandardInput ? "./-" : path,
                                                 config_file::Reading{"a cookies file", kStandardInput});
  if (source.once) {
    memory.once_cookies_path = path;
    memory.once_cookies = source;
  }
  return source;
}

std::string usage_text() {
  CLI::App app{"", kProgramName};
  CommandLine unused_line;
  bool unused_flag = false;
  define_options(app, unused_line, unused_flag);
  return usage_line(app);
}

// The requests of the command line, then those of each request file, each label once. A
// REQUEST argument that cannot be read is a command-line error (status 2); a line of a file,
// or a file that cannot be read, ends the program with status 1.
std::vector<WrittenRequest> requests_of(const CommandLine& line, const Configuration& configuration) {
  std::vector<WrittenRequest> requests;
  const std::string& site_host = configuration.record.site_host;
  for (std::size_t i = 0; i < line.requests.size(); ++i) {
    try {
      requests.push_back(read_request(line.requests[i], site_host));
    } catch (const RequestError& error) {
      write_errors(usage_text() + request_error_line("argument " + std::to_string(i + 1), error.text(), error.why()) +
                   "\n");
      throw ExitProgram{2};
    }
  }
  for (const std::string& file : line.request_files) {
    try {
      for (WrittenRequest& request : read_request_file(file, site_host)) requests.push_back(std::move(request));
    } catch (const RequestError& error) {
      write_errors(request_error_line(error) + "\n");
      throw ExitProgram{1};
    }
  }
  std::optional<GAG_SUBTYPE> file_default;
  if (configuration.given("gag_subtype")) file_default = gag_subtype_from_name(configuration.record.gag_subtype);
  return unique_requests(requests, file_default);
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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

  CommandLine line;
  if (is_interactive_session()) {
    line.config_path = absolute_normalised(kDefaultConfigPath);
    if (!fs::exists(line.config_path)) {
      // The read below fails on the missing file and that failure goes to the host.
      write_output("Config path \"" + line.config_path + "\" does not exist, cannot continue!");
    }
  } else {
    line = parse_command_line(static_cast<int>(args.size()), argv.data());
    // The archive alone is all `--archive-info` and `--gallery` need when the flag names it.
    if (line.archive.reads_only() && line.archive.path && !config_path_given(args)) {
      current_configuration() = Configuration{};
      current_configuration().record.archive = *line.archive.path;
      remembered().line = std::move(line);
      return;
    }
    std::error_code ignored;
    if (line.config_path != kStandardInput && !fs::exists(line.config_path, ignored)) {
      const std::string missing = "Config path \"" + line.config_path + "\" does not exist, exiting!";
      // A quiet run writes nothing on standard output; this must still reach someone.
      if (terminal::quiet()) {
        write_errors(std::string(kProgramName) + ": error: " + missing + "\n");
      } else {
        write_output(missing + "\n" + help_text());
      }
      throw ExitProgram{1};
    }
  }
  const config_file::Source source = source_at(line.config_path);
  Configuration configuration = read_keys(source.name, source.text, print_warning);
  apply_overrides(configuration, line, process_environment, print_warning);
  // The flag beats the key.
  if (line.archive.path) configuration.record.archive = *line.archive.path;
  Remembered& memory = remembered();
  // The archive's lines and its gallery need no request, nor the keys of one.
  if (line.archive.reads_only()) {
    memory.line = std::move(line);
    current_configuration() = std::move(configuration);
    return;
  }
  if (!memory.requests) memory.requests = requests_of(line, configuration);
  check_record(configuration, !memory.requests->empty());
  // The errors of the configuration itself come first; the cookies file is read once it holds.
  take_login_cookies(configuration, static_cast<std::int64_t>(std::time(nullptr)), print_warning);
  memory.line = std::move(line);
  current_configuration() = std::move(configuration);
}

}  // namespace

bool is_interactive_session() { return false; }

CommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"", kProgramName};
  CommandLine line;
  line.config_path = kDefaultConfigPath;
  bool show_version = false;
  define_options(app, line, show_version);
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
  // Whichever came first would take all of standard input and leave the other nothing.
  const auto stdin_readers = std::count(line.request_files.begin(), line.request_files.end(), kStandardInput) +
                             (line.config_path == kStandardInput ? 1 : 0);
  if (stdin_readers > 1) {
    command_line_error(app, "standard input can be read only once: give - once, to -c or to -i");
  }
  if (show_version) {
    // The version is all such a run does, but a request it could never take is still an error.
    for (std::size_t i = 0; i < line.requests.size(); ++i) {
      try {
        read_request(line.requests[i]);
      } catch (const RequestError& error) {
        // An address may name the configured host, which is not read here.
        if (line.requests[i].find("://") == std::string::npos) {
          const std::string prefix = std::string(kProgramName) + ": error: ";
          command_line_error(app, request_error_line("argument " + std::to_string(i + 1), error.text(), error.why())
                                      .substr(prefix.size()));
        }
      }
    }
    finish_with_output(std::string(kProgramName) + " " + kVersion + "\n");
  }
  if (line.config_path != kStandardInput) line.config_path = absolute_normalised(line.config_path);
  return line;
}

std::string config_path_from_args(int argc, const char* const* argv) {
  return parse_command_line(argc, argv).config_path;
}

void apply_overrides(Configuration& configuration, const CommandLine& line,
                     const std::function<std::optional<std::string>(const char*)>& environment,
                     const WarningSink& warn) {
  for (const auto& [variable, key] : SECRET_VARIABLES) {
    const std::optional<std::string> value = environment(variable);
    if (value && !value->empty()) set_text_key(configuration, key, *value, variable, warn);
  }
  for (const std::string& assignment : line.overrides) override_key(configuration, assignment, warn);
}

void take_login_cookies(Configuration& configuration, std::int64_t now, const WarningSink& warn) {
  Settings& record = configuration.record;
  if (record.cookies_file.empty()) return;
  std::vector<std::string_view> wanted;
  auto field_of = [&record](std::string_view name) -> std::string& {
    return name == "PHPSESSID" ? record.PHPSESSID : record.session;
  };
  for (std::string_view name : LOGIN_COOKIES) {
    if (field_of(name).empty()) wanted.push_back(name);
  }
  // The file is read even when both keys hold a value: a path that leads nowhere is told
  // whatever the keys say.
  const config_file::Source source = cookies_source_at(record.cookies_file);
  const cookies_file::Found found =
      cookies_file::find(record.cookies_file, source.text, record.site_host, wanted, now, warn);
  for (const auto& [name, value] : found) field_of(name) = value;
}

void check_record(const Configuration& configuration, bool requests_given) {
  if (requests_given) {
    check_required(configuration, {"gag_type", "token", "gag_subtype"});
  } else {
    check_required(configuration);
  }
  check_values(configuration);
  if (!requests_given) check_file_token(configuration);
}

std::string help_text() {
  CLI::App app{"", kProgramName};
  CommandLine unused_line;
  bool unused_flag = false;
  define_options(app, unused_line, unused_flag);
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
  remembered().once_cookies.reset();
  remembered().requests.reset();
  read_into_current(remembered().args);
}

void reading() { read_into_current(remembered().args); }

const CommandLine& command_line() { return remembered().line; }

const std::vector<WrittenRequest>& requests() {
  static const std::vector<WrittenRequest> none;
  return remembered().requests ? *remembered().requests : none;
}

const Settings& current() { return mutable_current(); }

Settings& mutable_current() { return current_configuration().record; }

const ArchiveArgs& archive_args() { return remembered().line.archive; }

}  // namespace gagfetch::settings
