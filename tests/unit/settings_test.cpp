#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "config_file.h"
#include "errors.h"
#include "version.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for every test, removed afterwards; the test may also chdir into it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("gagfetch-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  std::string write(const std::string& name, const std::string& content) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

 private:
  fs::path path_;
};

// Changes the working folder for one test and goes back afterwards.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

struct Line {
  std::string key;
  std::string text;
};

// One line per required key, in the order of the record.
const std::vector<Line> kCompleteLines = {
    {"headers", R"(headers = {"User-Agent": "agent", "Accept": "*/*"})"},
    {"appId", R"(appId = "app")"},
    {"auth_key", R"(auth_key = "key")"},
    {"root_folder", R"(root_folder = "/data/media")"},
    {"removed_folder_suffix", R"(removed_folder_suffix = "removed")"},
    {"should_save", "should_save = True"},
    {"get_image_only", "get_image_only = False"},
    {"get_image_with_video", "get_image_with_video = True"},
    {"max_save_workers", "max_save_workers = 4"},
    {"pause_find", "pause_find = False"},
    {"overwrite", "overwrite = True"},
    {"sleeptime", "sleeptime = 0.5"},
    {"PHPSESSID", R"(PHPSESSID = "php")"},
    {"session", R"(session = "sess")"},
    {"token", R"(token = "someone")"},
    {"gag_type", R"(gag_type = "USER_POSTS")"},
    {"gag_subtype", R"(gag_subtype = "HOT")"},
};
constexpr int kCompleteLineCount = 17;

std::string config_without(const std::vector<std::string>& left_out = {}) {
  std::string text;
  for (const Line& line : kCompleteLines) {
    if (std::find(left_out.begin(), left_out.end(), line.key) == left_out.end()) text += line.text + "\n";
  }
  return text;
}

// The status of the ExitProgram that `run` throws, or nothing when it returns.
std::optional<int> exit_status(const std::function<void()>& run) {
  try {
    run();
  } catch (const ExitProgram& exit) {
    return exit.status;
  }
  return std::nullopt;
}

class SettingsFile : public ::testing::Test {
 protected:
  Settings read(const std::string& content) {
    return settings::read_config_file(dir_.write("config.txt", content));
  }

  // The complete file with `extra` after it, so that `extra` overrides what it assigns.
  Settings read_with(const std::string& extra) { return read(config_without() + extra); }

  std::string error_of(const std::string& content, std::string* path = nullptr) {
    std::string file = dir_.write("config.txt", content);
    if (path) *path = file;
    try {
      settings::read_config_file(file);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(no error)";
  }

  // As error_of, for any failure of the reading (a name that is no member is a LookupError).
  std::string failure_of(const std::string& content, std::string* path = nullptr) {
    std::string file = dir_.write("config.txt", content);
    if (path) *path = file;
    try {
      settings::read_config_file(file);
    } catch (const Error& error) {
      return error.what();
    }
    return "(no error)";
  }

  TempDir dir_;
};

TEST_F(SettingsFile, ReadsEveryKeyOfACompleteFile) {
  Settings s = read(config_without());
  EXPECT_EQ(s.headers, (std::vector<Header>{{"User-Agent", "agent"}, {"Accept", "*/*"}}));
  EXPECT_EQ(s.appId, "app");
  EXPECT_EQ(s.auth_key, "key");
  EXPECT_EQ(s.root_folder, "/data/media");
  EXPECT_EQ(s.removed_folder_suffix, "removed");
  EXPECT_TRUE(s.should_save);
  EXPECT_FALSE(s.get_image_only);
  EXPECT_TRUE(s.get_image_with_video);
  EXPECT_EQ(s.max_save_workers, 4);
  EXPECT_FALSE(s.pause_find);
  EXPECT_TRUE(s.overwrite);
  EXPECT_DOUBLE_EQ(s.sleeptime, 0.5);
  EXPECT_EQ(s.PHPSESSID, "php");
  EXPECT_EQ(s.session, "sess");
  EXPECT_EQ(s.token, "someone");
  EXPECT_EQ(s.gag_type, "USER_POSTS");
  EXPECT_EQ(s.gag_subtype, "HOT");
}

TEST_F(SettingsFile, ReadsQuotedTexts) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {R"("double")", "double"},
      {R"('single')", "single"},
      {R"("")", ""},
      {R"('say "hi"')", R"(say "hi")"},
      {R"("it's")", "it's"},
      {R"('it\'s')", "it's"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"("a\\b")", R"(a\b)"},
      {R"("a\nb\tc")", "a\nb\tc"},
      {R"("C:\data\q")", R"(C:\data\q)"},
      {R"("\x41\u00e9\101")", "A\xC3\xA9" "A"},
      {R"("# not a comment")", "# not a comment"},
      {R"('x = "y" # z')", R"(x = "y" # z)"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {R"("spaced"    # comment after the value)", "spaced"},
      {"\"tab\"\t ", "tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(read_with("appId = " + c.written + "\n").appId, c.expected);
  }
}

TEST_F(SettingsFile, ReadsTruthValuesAndNumbers) {
  EXPECT_FALSE(read_with("should_save = False\n").should_save);
  EXPECT_TRUE(read_with("pause_find = True\n").pause_find);

  const std::pair<std::string, long long> wholes[] = {{"0", 0}, {"12", 12}, {"-3", -3}, {"007", 7}};
  for (const auto& [written, expected] : wholes) {
    SCOPED_TRACE(written);
    // Without saving, the savers' settings are not held to their bounds.
    EXPECT_EQ(read_with("should_save = False\nmax_save_workers = " + written + "\n").max_save_workers, expected);
  }

  const std::pair<std::string, double> numbers[] = {
      {"0.5", 0.5}, {"-1.25", -1.25}, {"2.", 2.0},   {".5", 0.5},
      {"3", 3.0},   {"-2", -2.0},     {"1e-3", 0.001}, {"0", 0.0}};
  for (const auto& [written, expected] : numbers) {
    SCOPED_TRACE(written);
    EXPECT_DOUBLE_EQ(read_with("should_save = False\nsleeptime = " + written + "\n").sleeptime, expected);
  }
}

TEST_F(SettingsFile, ReadsMappingsOverSeveralLines) {
  Settings s = read_with(
      "headers = {  # the list requests' headers\n"
      "    'Accept': 'application/json',\n"
      "\n"
      "    # a comment inside\n"
      "    \"X-Note\" : \"a # b, c}\"  ,\n"
      "    \"Accept\": \"*/*\",\n"
      "}\n");
  // A repeated name keeps its first place and takes its last value.
  EXPECT_EQ(s.headers, (std::vector<Header>{{"Accept", "*/*"}, {"X-Note", "a # b, c}"}}));

  EXPECT_TRUE(read_with("headers = {}\n").headers.empty());
  EXPECT_TRUE(read_with("headers = {\n\n}\n").headers.empty());
}

TEST_F(SettingsFile, ToleratesLayoutCommentsRepeatsAndOtherNames) {
  std::string content = "\xEF\xBB\xBF# settings\r\n\r\n";
  for (const Line& line : kCompleteLines) content += line.text + "   \r\n\n   \n";
  content +=
      "token = \"first\"\n"
      "other_name = {'a': 1, 'b': True}  # not a key: ignored\n"
      "Token = 'case matters'\n"
      "x1 = -4.5\n"
      "token = \"last\"   # the last one counts\n"
      "# trailing comment without a line break";
  Settings s = read(content);
  EXPECT_EQ(s.token, "last");
  EXPECT_EQ(s.gag_subtype, "HOT");
}

TEST_F(SettingsFile, NamesFileAndLineOfWhatItCannotRead) {
  const int next = kCompleteLineCount + 1;  // the first line after the complete file
  struct Case {
    std::string appended;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"token = \"abc\n", next, "unterminated quoted text"},
      {"token = 'abc\\'\n", next, "unterminated quoted text"},
      {"this is not an assignment\n", next, "expected '=' after 'this'"},
      {"\n\n= 5\n", next + 2, "expected an assignment of the form name = value"},
      {"token = \"a\" \"b\"\n", next, "unexpected text after the value"},
      {"token =\n", next, "missing value after '='"},
      {"token = abc\n", next, "cannot read the value 'abc' of 'token'; texts need quotes, e.g. token = \"cats\""},
      {"  token = \"x\"\n", next, "unexpected indent"},
      {"\nheaders = {\n  'a': 'b',\n", next + 1, "'{' was never closed"},
      {"headers = {'a': 'b'\ntoken = 'x'\n", next, "'{' was never closed"},
      {"headers = {'a' 'b'}\n", next, "expected ':' after the name of a pair"},
      {"headers = {'a': 'b' 'c': 'd'}\n", next, "expected ',' or '}' after a pair of the mapping"},
      {"token = \"\xFF\"\n", next, "not valid UTF-8 text"},
      {"max_save_workers = 99999999999999999999\n", next, "number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    std::string error = error_of(config_without() + c.appended, &path);
    EXPECT_EQ(error, path + ":" + std::to_string(c.line) + ": " + c.message);
  }
}

TEST_F(SettingsFile, TheFilesOwnTokenMustNameARequestAtItsLine) {
  struct Case {
    std::string written;
    std::string why;
  };
  const Case cases[] = {
      {R"("")", "the token is empty"},
      {R"("  ")", "the token is blank"},
      {R"(".")", "the token is \".\""},
      {R"("..")", "the token is \"..\""},
      {R"("a:b")", "the token holds \":\""},
      {R"("a\nb")", "the token holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string path;
    // The token's line, with the kinds that take one; DEFAULT takes none and reads any.
    const std::string content = config_without({"token"}) + "\ntoken = " + c.written + "\n";
    const std::string error = error_of(content, &path);
    EXPECT_EQ(error, path + ":" + std::to_string(kCompleteLineCount + 1) + ": 'token' cannot name a request: " + c.why);
    EXPECT_NO_THROW(read(content + "gag_type = 'DEFAULT'\n"));
    // Requests given besides the file run instead of its own, which then need no token.
    settings::Configuration configuration = settings::read_keys(path, content);
    EXPECT_NO_THROW(settings::check_record(configuration, true));
    EXPECT_THROW(settings::check_record(configuration, false), ConfigError);
  }
}

TEST_F(SettingsFile, NamesTheLineOfAValueOfTheWrongKind) {
  const int next = kCompleteLineCount + 1;
  struct Case {
    std::string appended;
    std::string message;
  };
  const Case cases[] = {
      {"token = 5\n", "'token' must be a quoted text"},
      {"should_save = 'True'\n", "'should_save' must be True or False"},
      {"should_save = 1\n", "'should_save' must be True or False"},
      {"max_save_workers = 1.5\n", "'max_save_workers' must be a whole number"},
      {"max_save_workers = True\n", "'max_save_workers' must be a whole number"},
      {"sleeptime = '1'\n", "'sleeptime' must be a number"},
      {"headers = 'a'\n", "'headers' must be a mapping of quoted texts"},
      {"headers = {'a': 1}\n", "'headers' must be a mapping of quoted texts"},
      {"connect_timeout = 0\n", "'connect_timeout' must be a number from 0.001 to 1000000"},
      {"read_timeout = -1.5\n", "'read_timeout' must be a number from 0.001 to 1000000"},
      {"read_timeout = 'x'\n", "'read_timeout' must be a number from 0.001 to 1000000"},
      {"site_host = False\n", "'site_host' must be a quoted text"},
      {"reuse_connections = 'True'\n", "'reuse_connections' must be True or False"},
      {"stop_after_saved = -1\n", "'stop_after_saved' must be a whole number from 0 to 1000000000"},
      {"stop_after_saved = 2.5\n", "'stop_after_saved' must be a whole number from 0 to 1000000000"},
      {"write_metadata = 'yes'\n", "'write_metadata' must be True or False"},
      {"sync_files = 0\n", "'sync_files' must be True or False"},
      {"file_times = 1\n", "'file_times' must be a quoted text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    // The wrong value stands after a correct one: the error names the later, deciding line.
    std::string error = error_of(config_without() + "\n" + c.appended, &path);
    EXPECT_EQ(error, path + ":" + std::to_string(next + 1) + ": " + c.message);
  }
}

// A time limit under a millisecond would be no limit at all to libcurl, and a huge one overflows
// the clock; both are refused where they are written.
TEST_F(SettingsFile, TimeLimitsLieBetweenAMillisecondAndAMillionSeconds) {
  for (const char* key : {"connect_timeout", "read_timeout"}) {
    for (const char* refused : {"1e10", "1000000.5", "0.0009", "0.0005", "0.0001", "0"}) {
      SCOPED_TRACE(std::string(key) + " = " + refused);
      std::string path;
      std::string error = error_of(config_without() + key + " = " + refused + "\n", &path);
      EXPECT_EQ(error, path + ":" + std::to_string(kCompleteLineCount + 1) + ": '" + key +
                           "' must be a number from 0.001 to 1000000");
    }
  }
  const std::pair<std::string, double> allowed[] = {{"0.001", 0.001}, {"1e-3", 0.001}, {"1000000", 1e6}, {"1e6", 1e6}};
  for (const auto& [written, expected] : allowed) {
    SCOPED_TRACE(written);
    Settings s = read_with("connect_timeout = " + written + "\nread_timeout = " + written + "\n");
    EXPECT_DOUBLE_EQ(s.connect_timeout, expected);
    EXPECT_DOUBLE_EQ(s.read_timeout, expected);
  }
}

// Credentials and header values are as good as passwords: an error about them names the key and
// the line, never what was written.
TEST_F(SettingsFile, NeverShowsCredentialsOrHeaderValues) {
  const int next = kCompleteLineCount + 1;
  struct Case {
    std::string appended;
    int line;
    std::string key;
  };
  const Case cases[] = {
      {"auth_key = s3cr3t\n", next, "auth_key"},
      {"PHPSESSID = s3cr3t\n", next, "PHPSESSID"},
      {"session = s3cr3t\n", next, "session"},
      {"headers = {'Cookie': s3cr3t}\n", next, "headers"},
      {"headers = {\n  'Accept': '*/*',\n  'Cookie': s3cr3t,\n}\n", next + 2, "headers"},
      {"headers = s3cr3t\n", next, "headers"},
      // A misspelt credential is no known key, and its value is kept back all the same.
      {"auth_kee = s3cr3t\n", next, "auth_kee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    std::string error = error_of(config_without() + c.appended, &path);
    EXPECT_TRUE(error.starts_with(path + ":" + std::to_string(c.line) + ": ")) << error;
    EXPECT_NE(error.find("'" + c.key + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
}

// The usual slips get a message that says what to write instead.
TEST_F(SettingsFile, HintsAtWhatToWrite) {
  const std::string quotes = "texts need quotes, e.g. token = \"cats\"";
  const std::string truth = "use True or False";
  const std::string path_hint = "write the path with / or double the backslashes";
  struct Case {
    std::string appended;
    std::string message;
  };
  const Case cases[] = {
      {"gag_type = TAG\n", "cannot read the value 'TAG' of 'gag_type'; " + quotes},
      {"token = cats\n", "cannot read the value 'cats' of 'token'; " + quotes},
      {"should_save = false\n", "cannot read the value 'false' of 'should_save'; " + truth},
      {"should_save = yes\n", "cannot read the value 'yes' of 'should_save'; " + truth},
      {"pause_find = Maybe\n", "cannot read the value 'Maybe' of 'pause_find'; " + truth},
      {"max_save_workers = four\n",
       "cannot read the value 'four' of 'max_save_workers'; write the number in digits"},
      {"headers = none\n", "cannot read the value of 'headers'; write a mapping, e.g. headers = {\"Accept\": \"*/*\"}"},
      {"headers = {'Accept': json}\n", "cannot read a value in 'headers'; " + quotes},
      // Names that are no key: the word decides.
      {"verbose = true\n", "cannot read the value of 'verbose'; " + truth},
      {"verbose = loud\n", "cannot read the value of 'verbose'; " + quotes},
      {R"(root_folder = "C:\Users\jo\memes")" "\n", "truncated \\U escape; " + path_hint},
      {R"(root_folder = "C:\x2")" "\n", "truncated \\x escape; " + path_hint},
      {R"(root_folder = "\U00110000")" "\n", "invalid \\U escape; " + path_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    std::string error = error_of(config_without() + c.appended, &path);
    EXPECT_EQ(error, path + ":" + std::to_string(kCompleteLineCount + 1) + ": " + c.message);
  }
}

// Names that are no key and keys given twice do not stop the reading; each is told once, with
// its line, and the closest key when one is near.
TEST_F(SettingsFile, WarnsOfUnknownNamesAndRepeatedKeys) {
  const int next = kCompleteLineCount + 1;
  struct Case {
    std::string appended;
    std::string warning;  // after "{path}:{next}: "
  };
  const Case cases[] = {
      {"max_workers = 4\n", "unknown key 'max_workers' is ignored; did you mean 'max_save_workers'?"},
      {"Token = 'x'\n", "unknown key 'Token' is ignored; did you mean 'token'?"},
      {"sleep_time = 1\n", "unknown key 'sleep_time' is ignored; did you mean 'sleeptime'?"},
      {"gagtype = 'TAG'\n", "unknown key 'gagtype' is ignored; did you mean 'gag_type'?"},
      {"readtimeout = 3\n", "unknown key 'readtimeout' is ignored; did you mean 'read_timeout'?"},
      {"session_id = 's3cr3t'\n", "unknown key 'session_id' is ignored; did you mean 'session'?"},
      {"workers = 2\n", "unknown key 'workers' is ignored; did you mean 'max_save_workers'?"},
      {"verbose = True\n", "unknown key 'verbose' is ignored"},
      {"x = {'a': 1}\n", "unknown key 'x' is ignored"},
      {"token = 's3cr3t'\n", "'token' is given again (also on line 15); the last one counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::vector<std::string> warnings;
    const std::string path = dir_.write("config.txt", config_without() + c.appended);
    Settings s = settings::read_config_file(path, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(warnings, std::vector<std::string>{path + ":" + std::to_string(next) + ": " + c.warning});
    EXPECT_EQ(warnings.front().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(s.max_save_workers, 4);
  }
  EXPECT_EQ(read_with("token = 'again'\n").token, "again");

  // A third assignment names the one before it; an unknown name given twice is told twice.
  std::vector<std::string> warnings;
  const std::string path = dir_.write("config.txt", config_without() + "token = 'b'\ntoken = 'c'\nx = 1\nx = 2\n");
  Settings s = settings::read_config_file(path, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(s.token, "c");
  const std::string at = path + ":";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          at + std::to_string(next) + ": 'token' is given again (also on line 15); the last one counts",
                          at + std::to_string(next + 1) + ": 'token' is given again (also on line " +
                              std::to_string(next) + "); the last one counts",
                          at + std::to_string(next + 2) + ": unknown key 'x' is ignored",
                          at + std::to_string(next + 3) + ": unknown key 'x' is ignored",
                      }));
}

// Whatever keys the table holds, a name one letter short of a key, or in other case, points
// to that key.
TEST_F(SettingsFile, AnyKeyIsFoundFromASlip) {
  for (std::string_view key_view : settings::key_names()) {
    const std::string key(key_view);
    std::string shorter = key;
    shorter.erase(shorter.size() / 2, 1);
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string& slip : {shorter, upper}) {
      if (slip == key) continue;
      SCOPED_TRACE(slip);
      std::vector<std::string> warnings;
      const std::string path = dir_.write("config.txt", config_without() + slip + " = 1\n");
      settings::read_config_file(path, [&](const std::string& w) { warnings.push_back(w); });
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].ends_with("did you mean '" + key + "'?")) << warnings[0];
    }
  }
}

// Every key is documented where the user looks for it.
TEST(SettingsKeys, EveryKeyIsInTheManualPageAndTheExample) {
  auto text_of = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string source = GAGFETCH_SOURCE_DIR;
  const std::string manual = text_of(source + "/doc/gagfetch.1");
  const std::string example = text_of(source + "/config.example.txt");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(example.empty());
  for (std::string_view key : settings::key_names()) {
    SCOPED_TRACE(key);
    const std::string name(key);
    EXPECT_TRUE(manual.find(".B " + name + "\n") != std::string::npos ||
                manual.find(".BR " + name + " ") != std::string::npos)
        << "no entry for the key in doc/gagfetch.1";
    EXPECT_NE(example.find("\n" + name + " = "), std::string::npos) << "no line for the key in config.example.txt";
  }
}

TEST_F(SettingsFile, NamesTheFirstMissingKeyInTheOrderOfTheRecord) {
  struct Case {
    std::vector<std::string> left_out;
    std::string named;
  };
  const Case cases[] = {
      {{"sleeptime"}, "sleeptime"},
      {{"token", "headers"}, "headers"},
      {{"gag_subtype"}, "gag_subtype"},
      {{"PHPSESSID", "session"}, "PHPSESSID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::string path;
    std::string error = error_of(config_without(c.left_out), &path);
    EXPECT_EQ(error, path + ": missing key '" + c.named + "'");
  }
  std::string path;
  std::string error = error_of("", &path);
  EXPECT_EQ(error, path + ": missing key 'headers'");
}

TEST_F(SettingsFile, OptionalKeysHaveDefaultsAndCanBeSet) {
  Settings defaults = read(config_without());
  EXPECT_EQ(defaults.site_host, "9gag.com");
  EXPECT_EQ(defaults.comment_host, "comment.9gag.com");
  EXPECT_EQ(defaults.ca_file, "");
  EXPECT_DOUBLE_EQ(defaults.connect_timeout, 30);
  EXPECT_DOUBLE_EQ(defaults.read_timeout, 120);
  EXPECT_FALSE(defaults.reuse_connections);
  EXPECT_EQ(defaults.stop_after_saved, 0);
  EXPECT_FALSE(defaults.write_metadata);
  EXPECT_TRUE(defaults.sync_files);
  EXPECT_EQ(defaults.file_times, "download");

  Settings set = read_with(
      "site_host = '127.0.0.1:8443'\n"
      "comment_host = \"127.0.0.1:8444\"\n"
      "ca_file = '/tmp/ca.pem'\n"
      "connect_timeout = 2\n"
      "read_timeout = 0.25\n"
      "reuse_connections = True\n"
      "stop_after_saved = 20\n"
      "write_metadata = True\n"
      "sync_files = False\n"
      "file_times = 'post'\n");
  EXPECT_EQ(set.site_host, "127.0.0.1:8443");
  EXPECT_EQ(set.comment_host, "127.0.0.1:8444");
  EXPECT_EQ(set.ca_file, "/tmp/ca.pem");
  EXPECT_DOUBLE_EQ(set.connect_timeout, 2);
  EXPECT_DOUBLE_EQ(set.read_timeout, 0.25);
  EXPECT_TRUE(set.reuse_connections);
  EXPECT_EQ(set.stop_after_saved, 20);
  EXPECT_TRUE(set.write_metadata);
  EXPECT_FALSE(set.sync_files);
  EXPECT_EQ(set.file_times, "post");
  EXPECT_EQ(read_with("file_times = \"download\"\n").file_times, "download");
}

TEST_F(SettingsFile, ProxyAndRateLimitTakeTheirFormsAndDefaultToNone) {
  const Settings defaults = read(config_without());
  EXPECT_EQ(defaults.proxy, "");
  EXPECT_EQ(defaults.limit_rate, 0);

  const struct {
    std::string line;
    std::string proxy;
    long long rate;
  } cases[] = {
      {"proxy = \"http://proxy.test:3128\"\nlimit_rate = 0\n", "http://proxy.test:3128", 0},
      {"proxy = \"HTTPS://jo:pw@proxy.test\"\nlimit_rate = 1000\n", "HTTPS://jo:pw@proxy.test", 1000},
      {"proxy = \"socks5://[::1]:1080\"\nlimit_rate = \"512k\"\n", "socks5://[::1]:1080", 512 * 1024},
      {"proxy = \"socks5h://p.test\"\nlimit_rate = \"16M\"\n", "socks5h://p.test", 16LL << 20},
      {"proxy = \"\"\nlimit_rate = \"2m\"\n", "", 2LL << 20},
      {"limit_rate = \"3K\"\n", "", 3 * 1024},
      {"limit_rate = \"1G\"\n", "", 1LL << 30},
      {"limit_rate = \"1024G\"\n", "", 1LL << 40},
      {"limit_rate = \"77\"\n", "", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Settings set = read_with(c.line);
    EXPECT_EQ(set.proxy, c.proxy);
    EXPECT_EQ(set.limit_rate, c.rate);
  }
}

TEST_F(SettingsFile, BadProxiesAndRatesAreRefusedAtTheirLineWithoutThePassword) {
  const std::string rate = "'limit_rate' must be 0 (no limit) or bytes per second";
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"proxy = \"ftp://jo:s3cr3t@p.test\"", "'proxy' must start with http://, https://, socks5:// or socks5h://"},
      {"proxy = \"p.test:3128\"", "'proxy' must start with"},
      {"proxy = \"http://jo:s3cr3t@\"", "'proxy' names no host"},
      {"proxy = \"http://jo:s3cr3t@:80/\"", "'proxy' names no host"},
      {"proxy = \"http://[]:80\"", "'proxy' names no host"},
      {"proxy = \"http://jo:s3cr3t@p.test\\t\"", "'proxy' holds a line break or a control character"},
      {"proxy = \"http://jo:s3cr3t@p.test\\x7f\"", "'proxy' holds a line break or a control character"},
      {"proxy = \"http://jo:s3cr3t@p.test\\r\"", "'proxy' holds a line break or a NUL character"},
      {"proxy = http://jo:s3cr3t@p.test", "cannot read the value of 'proxy'"},
      {"limit_rate = -1", rate},
      {"limit_rate = 1.5", rate},
      {"limit_rate = \"16X\"", rate},
      {"limit_rate = \"16 M\"", rate},
      {"limit_rate = \"-2k\"", rate},
      {"limit_rate = \"M\"", rate},
      {"limit_rate = \"\"", rate},
      {"limit_rate = \"1025G\"", rate},
      {"limit_rate = \"99999999999999999999999\"", rate},
      {"limit_rate = True", rate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string path;
    const std::string before = config_without();
    const std::string error = error_of(before + c.line + "\n", &path);
    const std::string at = path + ":" + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ": ";
    EXPECT_EQ(error.substr(0, at.size() + c.message.size()), at + c.message) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
}

// Only a regular file of at most 16 MiB is read: a device such as /dev/zero would fill the
// memory and a pipe would block for ever.
TEST_F(SettingsFile, OnlyARegularFileOfAtMost16MiBIsRead) {
  const std::string folder = (dir_.path() / "folder").string();
  fs::create_directory(folder);
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = (dir_.path() / "large.txt").string();
  std::ofstream(large).close();
  fs::resize_file(large, (16u << 20) + 1);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {folder, folder + ": Is a directory"},
      {fifo, fifo + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {large, large + ": larger than 16 MiB, not a configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      settings::read_config_file(c.path);
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }

  // 16 MiB itself is read: its zero bytes are no assignment.
  fs::resize_file(large, 16u << 20);
  EXPECT_THROW(settings::read_config_file(large), ConfigError);
}

TEST(SettingsHeaders, SetHeaderReplacesEveryCaseOfTheNameAtTheFirstPlaceOrAppends) {
  struct Case {
    std::vector<Header> before;
    std::vector<Header> after;
  };
  const Case cases[] = {
      {{}, {{"Cookie", "v"}}},
      {{{"Accept", "a"}}, {{"Accept", "a"}, {"Cookie", "v"}}},
      {{{"cookie", "old"}, {"Accept", "a"}}, {{"Cookie", "v"}, {"Accept", "a"}}},
      {{{"Accept", "a"}, {"COOKIE", "1"}, {"X", "x"}, {"cookie", "2"}},
       {{"Accept", "a"}, {"Cookie", "v"}, {"X", "x"}}},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers = c.before;
    set_header(headers, "Cookie", "v");
    EXPECT_EQ(headers, c.after);
  }
}

// The savers' settings hold only for a run that saves; out of bounds they are refused at their
// line, whatever the kind of the number.
TEST_F(SettingsFile, SaversSettingsAreBoundedWhenSaving) {
  const std::string workers = "'max_save_workers' must be a whole number from 1 to 256 when should_save is True";
  const std::string pause = "'sleeptime' must be a number from 0 to 86400 when should_save is True";
  struct Case {
    std::string appended;
    std::string message;  // empty: read
  };
  const Case cases[] = {
      {"max_save_workers = 0\n", workers},  {"max_save_workers = -2\n", workers},
      {"max_save_workers = 257\n", workers}, {"max_save_workers = 1\n", ""},
      {"max_save_workers = 256\n", ""},     {"sleeptime = -1\n", pause},
      {"sleeptime = -0.5\n", pause},        {"sleeptime = 86400.5\n", pause},
      {"sleeptime = 1e10\n", pause},        {"sleeptime = 1e19\n", pause},
      {"sleeptime = 0\n", ""},              {"sleeptime = 86400\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    const std::string error = failure_of(config_without() + "\n" + c.appended, &path);
    EXPECT_EQ(error, c.message.empty() ? "(no error)"
                                       : path + ":" + std::to_string(kCompleteLineCount + 2) + ": " + c.message);
    // A listing never starts a saver: the same values are read.
    EXPECT_EQ(failure_of(config_without() + "should_save = False\n" + c.appended), "(no error)");
  }
}

TEST_F(SettingsFile, KindNamesAreCheckedAtTheirLineWithTheNameMeant) {
  const std::string kinds = "POST_COMMENTS, USER_POSTS, USER_LIKES, USER_COMMENTS, USER_SAVED, TAG, INTEREST, DEFAULT";
  const std::string subkinds = "HOT, FRESH, HOME, TOP, TRENDING";
  struct Case {
    std::string appended;
    std::string message;
  };
  const Case cases[] = {
      {"gag_type = \"user_likes\"\n",
       "gag_type \"user_likes\" is not one of " + kinds + "; did you mean USER_LIKES?"},
      {"gag_type = \"uposts\"\n", "gag_type \"uposts\" is not one of " + kinds + "; did you mean USER_POSTS?"},
      {"gag_type = \"nothing\"\n", "gag_type \"nothing\" is not one of " + kinds},
      {"gag_type = \"\\x1b[2J\"\n", "gag_type \"\\x1B[2J\" is not one of " + kinds},
      {"gag_subtype = \"hot\"\n", "gag_subtype \"hot\" is not one of " + subkinds + "; did you mean HOT?"},
      {"gag_subtype = \"Trending\"\n",
       "gag_subtype \"Trending\" is not one of " + subkinds + "; did you mean TRENDING?"},
      {"file_times = \"Post\"\n", "file_times \"Post\" is not one of download, post; did you mean post?"},
      {"file_times = \"mtime\"\n", "file_times \"mtime\" is not one of download, post"},
      {"file_times = \"\"\n", "file_times \"\" is not one of download, post"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    const std::string file = dir_.write("config.txt", config_without() + c.appended);
    try {
      settings::read_config_file(file);
      ADD_FAILURE() << "no error";
    } catch (const LookupError& error) {
      EXPECT_EQ(std::string(error.what()), file + ":" + std::to_string(kCompleteLineCount + 1) + ": " + c.message);
    }
  }
}

// A line break or a NUL in a header would end it early or forge another one: refused where it
// is written, without showing what was written.
TEST_F(SettingsFile, HeadersWithLineBreaksOrNulAreRefusedAtTheirLine) {
  const std::string name = "a header name in 'headers' ";
  const std::string value = "a header value in 'headers' ";
  const std::string broken = "holds a line break or a NUL character";
  struct Case {
    std::string appended;
    int line;  // counted from the first appended line
    std::string message;
  };
  const Case cases[] = {
      {R"(headers = {"X-Key": "s3cr3t\r\nX-Forged: 1"})", 0, value + broken},
      {R"(headers = {"X-Key": "s3cr3t\n"})", 0, value + broken},
      {R"(headers = {"X-Key": "s3cr3t\0"})", 0, value + broken},
      {R"(headers = {"X-Key": "s3cr3t\x00"})", 0, value + broken},
      {R"(headers = {"X-Key\r": "s3cr3t"})", 0, name + broken},
      {R"(headers = {"": "s3cr3t"})", 0, name + "is empty"},
      {"headers = {\n  'Accept': '*/*',\n  'X-Key': 's3cr3t\\r',\n}", 2, value + broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::string path;
    const std::string error = failure_of(config_without() + c.appended + "\n", &path);
    EXPECT_EQ(error, path + ":" + std::to_string(kCompleteLineCount + 1 + c.line) + ": " + c.message);
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
}

// "C:\new\test" gives a newline and a tab: every path key says which escape made a control
// character, and r"..." keeps the backslashes.
TEST_F(SettingsFile, PathsWithControlCharactersFromEscapesAreTold) {
  const std::string hint = "; write the path with / or as r\"...\"";
  struct Case {
    std::string appended;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {R"(root_folder = "C:\new\test")", "root_folder holds a control character made by the escape \\n" + hint},
      {R"(root_folder = "D:\temp")", "root_folder holds a control character made by the escape \\t" + hint},
      {R"(ca_file = "/etc/\x07ca.pem")", "ca_file holds a control character made by the escape \\x07" + hint},
      {R"(removed_folder_suffix = "gone\0")",
       "removed_folder_suffix holds a control character made by the escape \\0" + hint},
      {R"(root_folder = "\u0085x")", "root_folder holds a control character made by the escape \\u0085" + hint},
      {R"(root_folder = r"C:\new\test")", ""},
      {R"(root_folder = "C:\\new\\test")", ""},
      {R"(root_folder = "C:/new/test")", ""},
      {R"(appId = "a\nb")", ""},  // no path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    std::vector<std::string> warnings;
    const std::string key = c.appended.substr(0, c.appended.find(' '));
    const std::string path = dir_.write("config.txt", config_without({key}) + c.appended + "\n");
    settings::read_config_file(path, [&](const std::string& w) { warnings.push_back(w); });
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    } else {
      const int line = key == "ca_file" ? kCompleteLineCount + 1 : kCompleteLineCount;
      EXPECT_EQ(warnings, std::vector<std::string>{path + ":" + std::to_string(line) + ": " + c.warning});
    }
  }
}

TEST_F(SettingsFile, RawTextsKeepEveryBackslash) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(r"C:\new\test")", R"(C:\new\test)"},
      {R"(R'C:\Users\jo')", R"(C:\Users\jo)"},
      {R"(r"say \"hi\"")", R"(say \"hi\")"},
      {R"(r"")", ""},
      {R"(r'# kept')", "# kept"},
  };
  for (const auto& [written, expected] : cases) {
    SCOPED_TRACE(written);
    EXPECT_EQ(read_with("root_folder = " + written + "\n").root_folder, expected);
  }
  EXPECT_EQ(read_with("headers = {r'X-Path': r'C:\\x'}\n").headers, (std::vector<Header>{{"X-Path", "C:\\x"}}));
  std::string path;
  const std::string error = failure_of(config_without() + "token = r\"abc\\\"\n", &path);
  EXPECT_EQ(error, path + ":" + std::to_string(kCompleteLineCount + 1) + ": unterminated quoted text");
}

// A file of a million unknown names costs a moment: 20 warnings are told, the rest counted.
TEST_F(SettingsFile, TellsAtMostTwentyWarningsAndCountsTheRest) {
  struct Case {
    int unknown;
    int repeated;
    std::size_t told;
    std::string last;  // empty: no count line
  };
  const Case cases[] = {
      {20, 0, 20, ""},
      {21, 0, 21, "... and 1 more"},
      {25, 0, 21, "... and 5 more"},
      {15, 10, 21, "... and 5 more"},
      {100000, 0, 21, "... and 99980 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unknown) + " + " + std::to_string(c.repeated));
    std::string content = config_without();
    for (int i = 0; i < c.unknown; ++i) content += "unknown_" + std::to_string(i) + " = 1\n";
    for (int i = 0; i < c.repeated; ++i) content += "token = 'x'\n";
    std::vector<std::string> warnings;
    const std::string path = dir_.write("config.txt", content);
    settings::read_config_file(path, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_EQ(warnings.size(), c.told);
    EXPECT_EQ(warnings.front(), path + ":" + std::to_string(kCompleteLineCount + 1) + ": unknown key 'unknown_0' is ignored");
    if (c.last.empty()) {
      EXPECT_TRUE(warnings.back().ends_with("is ignored")) << warnings.back();
    } else {
      EXPECT_EQ(warnings.back(), c.last);
    }
  }
}

// No key is near a name much longer than every key, however much of a key it holds.
TEST(SettingsKeys, TheNearestKeySearchSkipsNamesMuchLongerThanAnyKey) {
  struct Case {
    std::string name;
    std::optional<std::string_view> meant;
  };
  const Case cases[] = {
      {"max_workers", "max_save_workers"},
      {"my_max_save_workers", "max_save_workers"},
      {"the_number_of_max_save_workers", "max_save_workers"},
      {std::string(30, 'x') + "max_save_workers", std::nullopt},
      {std::string(100000, 'x') + "session", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(settings::closest_key(c.name), c.meant);
  }
}

// -o KEY=VALUE after the file: the file's own value syntax, else the text as given for a key
// that takes text; the place of the value becomes "-o KEY".
class SettingsOverride : public SettingsFile {
 protected:
  settings::Configuration file(const std::string& content = config_without()) {
    const std::string path = dir_.write("config.txt", content);
    return settings::read_keys(path, content);
  }

  // The message of the failure of setting `assignment` and then checking the record.
  std::string failure_of_override(const std::string& assignment) {
    settings::Configuration configuration = file();
    try {
      settings::override_key(configuration, assignment);
      settings::check_values(configuration);
    } catch (const Error& error) {
      return error.what();
    }
    return "(no error)";
  }
};

TEST_F(SettingsOverride, SetsAKeyFromTheFilesSyntaxOrTheTextAsGiven) {
  using Check = std::function<void(const Settings&)>;
  struct Case {
    std::string assignment;
    Check check;
  };
  const Case cases[] = {
      {"token=jo", [](const Settings& s) { EXPECT_EQ(s.token, "jo"); }},
      {"token=\"jo\"", [](const Settings& s) { EXPECT_EQ(s.token, "jo"); }},
      {"token='two words'", [](const Settings& s) { EXPECT_EQ(s.token, "two words"); }},
      {"token=two words", [](const Settings& s) { EXPECT_EQ(s.token, "two words"); }},
      {"token=123", [](const Settings& s) { EXPECT_EQ(s.token, "123"); }},
      {"token=", [](const Settings& s) { EXPECT_EQ(s.token, ""); }},
      {"token=a=b", [](const Settings& s) { EXPECT_EQ(s.token, "a=b"); }},
      {"root_folder=/srv/9gag", [](const Settings& s) { EXPECT_EQ(s.root_folder, "/srv/9gag"); }},
      {"root_folder=C:\\new", [](const Settings& s) { EXPECT_EQ(s.root_folder, "C:\\new"); }},
      {"auth_key=s3cr3t", [](const Settings& s) { EXPECT_EQ(s.auth_key, "s3cr3t"); }},
      {"max_save_workers=8", [](const Settings& s) { EXPECT_EQ(s.max_save_workers, 8); }},
      {"sleeptime=0.25", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.sleeptime, 0.25); }},
      {"should_save=False", [](const Settings& s) { EXPECT_FALSE(s.should_save); }},
      {"headers={'A': 'b', 'C': 'd'}",
       [](const Settings& s) { EXPECT_EQ(s.headers, (std::vector<Header>{{"A", "b"}, {"C", "d"}})); }},
      {"gag_type=TAG", [](const Settings& s) { EXPECT_EQ(s.gag_type, "TAG"); }},
      {"retries=3  # a comment", [](const Settings& s) { EXPECT_EQ(s.retries, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    settings::Configuration configuration = file();
    settings::override_key(configuration, c.assignment);
    settings::check_values(configuration);
    c.check(configuration.record);
    const std::string key = c.assignment.substr(0, c.assignment.find('='));
    EXPECT_EQ(configuration.where(key), "-o " + key);
  }
}

TEST_F(SettingsOverride, ErrorsNameTheOptionAndNeverASecret) {
  struct Case {
    std::string assignment;
    std::string message;
  };
  const Case cases[] = {
      {"s3cr3t", "-o: expected KEY=VALUE, such as -o token=cats"},
      {"bogus=1", "-o bogus: unknown key 'bogus'"},
      {"max_workers=s3cr3t", "-o max_workers: unknown key 'max_workers'; did you mean 'max_save_workers'?"},
      {"max_save_workers=four", "-o max_save_workers: cannot read the value 'four' of 'max_save_workers'; "
                                "write the number in digits"},
      {"max_save_workers=1.5", "-o max_save_workers: 'max_save_workers' must be a whole number"},
      {"max_save_workers=0",
       "-o max_save_workers: 'max_save_workers' must be a whole number from 1 to 256 when should_save is True"},
      {"sleeptime=-1", "-o sleeptime: 'sleeptime' must be a number from 0 to 86400 when should_save is True"},
      {"should_save=yes", "-o should_save: cannot read the value 'yes' of 'should_save'; use True or False"},
      {"connect_timeout=0", "-o connect_timeout: 'connect_timeout' must be a number from 0.001 to 1000000"},
      {"gag_type=user_likes", "-o gag_type: gag_type \"user_likes\" is not one of POST_COMMENTS, USER_POSTS, "
                              "USER_LIKES, USER_COMMENTS, USER_SAVED, TAG, INTEREST, DEFAULT; did you mean USER_LIKES?"},
      {"file_times=now", "-o file_times: file_times \"now\" is not one of download, post"},
      {"headers=s3cr3t", "-o headers: cannot read the value of 'headers'; "
                         "write a mapping, e.g. headers = {\"Accept\": \"*/*\"}"},
      {"headers={'Cookie': s3cr3t}", "-o headers: cannot read a value in 'headers'; "
                                     "texts need quotes, e.g. token = \"cats\""},
      {"headers={'Cookie': 's3cr3t\\r\\n'}",
       "-o headers: a header value in 'headers' holds a line break or a NUL character"},
      {"headers={'Cookie': 's3cr3t'", "-o headers: '{' was never closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    const std::string error = failure_of_override(c.assignment);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(SettingsOverride, PathsFromEscapesAreToldAsOptions) {
  settings::Configuration configuration = file();
  std::vector<std::string> warnings;
  settings::override_key(configuration, R"(root_folder="C:\new")",
                         [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(warnings, std::vector<std::string>{"-o root_folder: root_folder holds a control character made by the "
                                               "escape \\n; write the path with / or as r\"...\""});
}

// A key that -o gives need not be in the file; and the keys of the request can be left to the
// command line.
TEST_F(SettingsOverride, RequiredKeysAreCheckedOnTheirOwn) {
  settings::Configuration configuration = file(config_without({"token", "gag_type", "gag_subtype"}));
  EXPECT_EQ(settings::missing_keys(configuration), (std::vector<std::string_view>{"token", "gag_type", "gag_subtype"}));
  EXPECT_NO_THROW(settings::check_required(configuration, {"token", "gag_type", "gag_subtype"}));
  EXPECT_NO_THROW(settings::check_values(configuration));
  try {
    settings::check_required(configuration, {"gag_type", "gag_subtype"});
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), configuration.path + ": missing key 'token'");
  }

  settings::override_key(configuration, "token=jo");
  settings::override_key(configuration, "gag_type=USER_POSTS");
  settings::override_key(configuration, "gag_subtype=HOT");
  EXPECT_EQ(settings::missing_keys(configuration), std::vector<std::string_view>{});
  EXPECT_NO_THROW(settings::check_required(configuration));
  EXPECT_EQ(configuration.record.token, "jo");
  EXPECT_EQ(configuration.where("root_folder"), configuration.path + ":4");
}

// Standard input and a pipe from the shell are read as a file is, within the same bound.
TEST(SettingsSource, APipeIsReadWithinTheBound) {
  struct Case {
    std::size_t bytes;
    bool read;
  };
  const Case cases[] = {{0, true}, {100, true}, {16u << 20, true}, {(16u << 20) + 1, false}};
  // A writer cut off by the refusal gets EPIPE instead of the signal.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The writer may block on a full pipe until the reading takes from it.
    std::thread writer([&] {
      const std::string chunk(65536, 'x');
      std::size_t left = c.bytes;
      while (left > 0) {
        const ssize_t put = ::write(ends[1], chunk.data(), std::min(left, chunk.size()));
        if (put <= 0) break;
        left -= static_cast<std::size_t>(put);
      }
      ::close(ends[1]);
    });
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    try {
      const config_file::Source source = config_file::load(path);
      EXPECT_TRUE(c.read);
      EXPECT_EQ(source.text.size(), c.bytes);
      EXPECT_TRUE(source.once);
    } catch (const FileError& error) {
      EXPECT_FALSE(c.read);
      EXPECT_EQ(std::string(error.what()), path + ": larger than 16 MiB, not a configuration file");
    }
    ::close(ends[0]);  // a writer still writing then fails and ends
    writer.join();
  }
  std::signal(SIGPIPE, previous);
}

class SettingsCommandLine : public ::testing::Test {
 protected:
  SettingsCommandLine() : inner_(dir_.path() / "a" / "b") { fs::create_directories(inner_); }

  // Parses `args` (without the program name) from inside the folder a/b of a fresh folder.
  std::string path_from(std::vector<std::string> args) {
    WorkingFolder cwd(inner_);
    args.insert(args.begin(), "gagfetch");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return settings::config_path_from_args(static_cast<int>(argv.size()), argv.data());
  }

  TempDir dir_;
  fs::path inner_;
};

TEST_F(SettingsCommandLine, MakesThePathAbsoluteAndNormal) {
  WorkingFolder cwd(inner_);
  const std::string b = fs::current_path().string();  // as the system spells it
  const std::string a = fs::current_path().parent_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, b + "/config.txt"},
      {{"-c", "x.txt"}, b + "/x.txt"},
      {{"-c", "../x.txt"}, a + "/x.txt"},
      {{"-c", "sub//./deeper/../y.txt"}, b + "/sub/y.txt"},
      {{"-c", "dir/"}, b + "/dir"},
      {{"-c", "~/x.txt"}, b + "/~/x.txt"},
      {{"-c", "/etc/../tmp//z.txt"}, "/tmp/z.txt"},
      {{"-c", "a.txt", "-c", "b.txt"}, b + "/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(path_from(c.args), c.expected);
  }
}

TEST_F(SettingsCommandLine, HelpGoesToStandardOutputAndEndsWithStatusZero) {
  const std::string help = settings::help_text();
  EXPECT_EQ(help.substr(0, help.find('\n')), "usage: gagfetch [-h] [-c C] [--version] [-o KEY=VALUE]... [-i FILE]... [-q] [--log-file FILE] [--report FILE] [--archive FILE] [--archive-info] [--gallery DIR] [--refetch-missing] [REQUEST]...");
  EXPECT_NE(help.find("-h, --help         show this help message and exit\n"), std::string::npos) << help;
  const std::string c_line = "-c C               Path of the config file (can be relative or absolute)\n";
  EXPECT_NE(help.find(c_line), std::string::npos) << help;
  EXPECT_NE(help.find("--version          show the program's version and exit\n"), std::string::npos) << help;
  EXPECT_NE(help.find("--archive FILE     the archive database to use (beats the archive key)\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("--archive-info     print one line per request of the archive and exit\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("--refetch-missing  fetch again, without listing, the recorded media of the requests whose files "
                      "are gone\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Without -c, gagfetch reads config.txt in the current folder.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("man gagfetch"), std::string::npos) << help;

  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status = exit_status([&] { path_from({"-c", "x.txt", flag}); });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, help);
    EXPECT_EQ(err, "");
  }
}

TEST_F(SettingsCommandLine, OtherArgumentsEndWithStatusTwoAndAnErrorOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--foo"}, "unrecognized arguments: --foo"},
      {{"-c", "x.txt", "--foo", "--bogus"}, "unrecognized arguments: --foo --bogus"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"-c"}, "argument -c: expected one argument"},
      // The first reader of standard input would leave the other nothing.
      {{"-c", "-", "-i", "-"}, "standard input can be read only once: give - once, to -c or to -i"},
      {{"-i", "-", "-i", "a.txt", "-i", "-"}, "standard input can be read only once: give - once, to -c or to -i"},
      // A request it could never take, even when the run only tells its version.
      {{"--version", "foo"},
       "argument 1: cannot read the request \"foo\": not a request; write KIND:TOKEN, a sub-kind alone (hot, fresh, "
       "home, top, trending) or an address of 9gag.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status = exit_status([&] { path_from(c.args); });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "usage: gagfetch [-h] [-c C] [--version] [-o KEY=VALUE]... [-i FILE]... [-q] [--log-file FILE] [--report FILE] [--archive FILE] [--archive-info] [--gallery DIR] [--refetch-missing] [REQUEST]...\ngagfetch: error: " + c.error + "\n");
  }
}

TEST_F(SettingsCommandLine, VersionGoesToStandardOutputAndEndsWithStatusZero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-c", "x.txt", "--version"}}) {
    SCOPED_TRACE(args.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status = exit_status([&] { path_from(args); });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string("gagfetch ") + kVersion + "\n");
    EXPECT_EQ(err, "");
  }
}

class SettingsReading : public ::testing::Test {
 protected:
  std::optional<int> reading(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"gagfetch"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return exit_status([&] { settings::reading(static_cast<int>(argv.size()), argv.data()); });
  }

  TempDir dir_;
};

TEST_F(SettingsReading, AMissingFileIsReportedWithTheHelpAndStatusOne) {
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string dangling = (dir_.path() / "dangling.txt").string();
  fs::create_symlink(dir_.path() / "nowhere.txt", dangling);
  for (const std::string& path : {missing, dangling}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    std::optional<int> status = reading({"-c", path});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Config path \"" + path + "\" does not exist, exiting!\n" + settings::help_text());
  }
}

TEST_F(SettingsReading, ReplacesTheCurrentRecordWholeAndRereadsWithTheSameCommandLine) {
  const std::string path = dir_.write("conf.txt", config_without() + "token = 'first'\n");
  settings::mutable_current().headers.emplace_back("Cookie", "stale");
  settings::mutable_current().site_host = "stale";

  ASSERT_EQ(reading({"-c", path}), std::nullopt);
  EXPECT_EQ(settings::current().token, "first");
  EXPECT_EQ(settings::current().headers, (std::vector<Header>{{"User-Agent", "agent"}, {"Accept", "*/*"}}));
  EXPECT_EQ(settings::current().site_host, "9gag.com");

  dir_.write("conf.txt", config_without() + "token = 'second'\n");
  settings::reading();
  EXPECT_EQ(settings::current().token, "second");
}

TEST_F(SettingsReading, PrintsEachWarningOnceAndKnowsWhereEachKeyCameFrom) {
  const std::string path = dir_.write("conf.txt", config_without() + "max_workers = 2\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(reading({"-c", path}), std::nullopt);
  settings::reading();  // the run's own reading finds the same
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "gagfetch: warning: " + path + ":" + std::to_string(kCompleteLineCount + 1) +
                     ": unknown key 'max_workers' is ignored; did you mean 'max_save_workers'?\n");
  EXPECT_EQ(settings::where("root_folder"), path + ":4");
  EXPECT_EQ(settings::where("site_host"), path);
}

TEST(SettingsSession, IsNeverInteractive) { EXPECT_FALSE(settings::is_interactive_session()); }

}  // namespace
}  // namespace gagfetch
