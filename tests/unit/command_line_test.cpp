// The command line's options, and how the environment and -o go over the file.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "errors.h"
#include "keys.h"

namespace gagfetch {
namespace {

// Tests the command-line front end. The parser turns an argument list into per-option lists kept
// in their given order, and the help text is checked for each form. apply_overrides lays
// environment values and then -o options over a configuration read from file text by read_keys.
// The environment comes in as a lookup function, so no test reads or sets a real variable.
// check_record runs after the overrides, so -o can supply keys the file lacks.
settings::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "gagfetch");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // The pointers point into args, so they stay valid only while this function runs.
  return settings::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Options and requests interleave freely. Repeated -o and -i each add to their own list in order,
// and every bare word, whatever its form, lands in requests.
TEST(CommandLineOptions, EachOptionKeepsItsValuesInOrder) {
  const settings::CommandLine line =
      parse({"-o", "token=a b", "hot", "-i", "-", "-q", "-o", "sleeptime=0", "--log-file", "x.log", "-i", "r.txt",
             "tag:cats", "https://9gag.com/u/jo"});
  EXPECT_EQ(line.overrides, (std::vector<std::string>{"token=a b", "sleeptime=0"}));
  EXPECT_EQ(line.request_files, (std::vector<std::string>{"-", "r.txt"}));
  EXPECT_EQ(line.requests, (std::vector<std::string>{"hot", "tag:cats", "https://9gag.com/u/jo"}));
  EXPECT_TRUE(line.quiet);
  EXPECT_EQ(line.log_file, "x.log");
}

TEST(CommandLineOptions, NothingGivenKeepsTodaysRun) {
  const settings::CommandLine line = parse({});
  EXPECT_TRUE(line.overrides.empty());
  EXPECT_TRUE(line.request_files.empty());
  EXPECT_TRUE(line.requests.empty());
  EXPECT_FALSE(line.quiet);
  EXPECT_EQ(line.log_file, "");
}

// Each option appears last with no value after it, which must end the program with status 2, an
// error on stderr and nothing on stdout.
TEST(CommandLineOptions, AnOptionWithoutItsValueIsAnArgumentError) {
  for (const char* option : {"-o", "-i", "--log-file"}) {
    SCOPED_TRACE(option);
    // Both streams are captured, so the message can be looked for in stderr and stdout can be
    // shown empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status;
    try {
      parse({option});
    } catch (const ExitProgram& exit) {
      status = exit.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(std::string("gagfetch: error: argument ") + option + ": expected one argument\n"),
              std::string::npos)
        << err;
  }
}

TEST(CommandLineOptions, TheHelpShowsEveryForm) {
  const std::string help = settings::help_text();
  EXPECT_EQ(help.substr(0, help.find('\n')),
            "usage: gagfetch [-h] [-c C] [--version] [-o KEY=VALUE]... [-i FILE]... [-q] [--log-file FILE] "
            "[--report FILE] [--archive FILE] [--archive-info] [--gallery DIR] [--refetch-missing] [REQUEST]...");
  // Two spaces on each side match a form as listed in its own column, not as a word inside some
  // description.
  for (const char* shown : {"  -o KEY=VALUE  ", "  -i FILE  ", "  -q  ", "  --log-file FILE  ", "  --report FILE  ",
                            "  --refetch-missing  ", "  REQUEST  "}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
  }
}

// A configuration with every required key, as a file would give it.
settings::Configuration full_file() {
  // The text holds every required key, token included, so each case starts from values that come
  // from the file.
  return settings::read_keys("c.txt",
                             "headers = {}\nappId = \"a\"\nauth_key = \"filekey\"\nroot_folder = \"r\"\n"
                             "removed_folder_suffix = \"removed\"\nshould_save = False\nget_image_only = False\n"
                             "get_image_with_video = False\nmax_save_workers = 1\npause_find = False\n"
                             "overwrite = False\nsleeptime = 0\nPHPSESSID = \"filephp\"\nsession = \"filesess\"\n"
                             "token = \"jo\"\ngag_type = \"USER_POSTS\"\ngag_subtype = \"HOT\"\n");
}

TEST(CommandLineOverrides, OptionBeatsEnvironmentWhichBeatsTheFile) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> overrides;
    std::string auth_key, phpsessid, session;
  };
  // Each row gives the environment, the -o list, then the expected auth_key, PHPSESSID and
  // session. An empty environment value leaves the file's value in place. In the fifth row, -o
  // beats the environment for auth_key and session, while PHPSESSID stays the file's.
  const Case cases[] = {
      {{}, {}, "filekey", "filephp", "filesess"},
      {{{"GAGFETCH_AUTH_KEY", "envkey"}}, {}, "envkey", "filephp", "filesess"},
      {{{"GAGFETCH_AUTH_KEY", ""}, {"GAGFETCH_SESSION", ""}}, {}, "filekey", "filephp", "filesess"},
      {{{"GAGFETCH_PHPSESSID", "envphp"}, {"GAGFETCH_SESSION", "envsess"}}, {}, "filekey", "envphp", "envsess"},
      {{{"GAGFETCH_AUTH_KEY", "envkey"}, {"GAGFETCH_SESSION", "envsess"}},
       {"auth_key=optkey", "session=\"optsess\""},
       "optkey",
       "filephp",
       "optsess"},
      // Taken as it is: quotes and all.
      {{{"GAGFETCH_AUTH_KEY", "\"q\""}}, {}, "\"q\"", "filephp", "filesess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_key + " " + c.phpsessid + " " + c.session);
    settings::Configuration configuration = full_file();
    settings::CommandLine line;
    line.overrides = c.overrides;
    // An unset name returns nullopt, which is how the lookup tells it apart from one set to the
    // empty string.
    settings::apply_overrides(configuration, line, [&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(configuration.record.auth_key, c.auth_key);
    EXPECT_EQ(configuration.record.PHPSESSID, c.phpsessid);
    EXPECT_EQ(configuration.record.session, c.session);
  }
}

TEST(CommandLineOverrides, ASecretFromTheEnvironmentIsCheckedAndNeverShown) {
  settings::Configuration configuration = full_file();
  try {
    settings::apply_overrides(configuration, {}, [](const char* name) -> std::optional<std::string> {
      // A line break followed by a second header line must be refused as a cookie value.
      if (std::string(name) == "GAGFETCH_PHPSESSID") return "s3cr3t\r\nX-Evil: s3cr3t";
      return std::nullopt;
    });
    ADD_FAILURE() << "a line break in a cookie was taken";
  } catch (const Error& error) {
    const std::string message = error.what();
    // rfind from position 0 checks that the message begins with the variable's name, and the next
    // check requires that the value's text appears nowhere in it.
    EXPECT_EQ(message.rfind("GAGFETCH_PHPSESSID", 0), 0u) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
}

TEST(CommandLineOverrides, RequestsGivenMakeTheFilesRequestOptional) {
  // This file lacks token, gag_type and gag_subtype.
  settings::Configuration configuration = settings::read_keys(
      "c.txt",
      "headers = {}\nappId = \"a\"\nauth_key = \"k\"\nroot_folder = \"r\"\nremoved_folder_suffix = \"removed\"\n"
      "should_save = False\nget_image_only = False\nget_image_with_video = False\nmax_save_workers = 1\n"
      "pause_find = False\noverwrite = False\nsleeptime = 0\nPHPSESSID = \"p\"\nsession = \"s\"\n");
  // The second argument says whether requests were given. With true, the missing token is let
  // pass, and with false it is reported against the file's name.
  EXPECT_NO_THROW(settings::check_record(configuration, true));
  try {
    settings::check_record(configuration, false);
    ADD_FAILURE() << "a file without a request was taken without one given";
  } catch (const ConfigError& error) {
    EXPECT_STREQ(error.what(), "c.txt: missing key 'token'");
  }
  // -o may supply what the file lacks.
  settings::CommandLine line;
  line.overrides = {"gag_type=TAG", "token=cats", "gag_subtype=FRESH"};
  settings::apply_overrides(configuration, line, [](const char*) { return std::optional<std::string>(); });
  EXPECT_NO_THROW(settings::check_record(configuration, false));
  EXPECT_EQ(configuration.record.token, "cats");
  // where names the source of a key's value, here the -o option rather than the file.
  EXPECT_EQ(configuration.where("token"), "-o token");
}

}  // namespace
}  // namespace gagfetch
