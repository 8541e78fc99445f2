#include "cookies_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "errors.h"
#include "keys.h"
#include "test_support.h"

namespace gagfetch {
namespace {

using cookies_file::Found;

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
const std::vector<std::string_view> kLoginNames{"PHPSESSID", "session"};

std::string line(const std::string& domain, const std::string& subdomains, const std::string& expiry,
                 const std::string& name, const std::string& value) {
  return domain + "\t" + subdomains + "\t/\tTRUE\t" + expiry + "\t" + name + "\t" + value + "\n";
}

struct Reading {
  Found found;
  std::vector<std::string> warnings;
};

Reading read(const std::string& text, const std::string& site_host = "9gag.com",
             const std::vector<std::string_view>& names = kLoginNames) {
  Reading reading;
  reading.found = cookies_file::find("c.txt", text, site_host, names, kNow,
                                     [&](const std::string& w) { reading.warnings.push_back(w); });
  return reading;
}

TEST(CookiesFile, ReadsTheLinesOfTheFormat) {
  struct Case {
    const char* label;
    std::string text;
    std::string site_host;
    Found found;
    std::vector<std::string> warnings;
  };
  const std::string far = "1800000000";
  const Case cases[] = {
      {"a cookie of the host", line("9gag.com", "FALSE", far, "PHPSESSID", "p1"), "9gag.com", {{"PHPSESSID", "p1"}}, {}},
      {"both cookies, a header line and comments",
       "# Netscape HTTP Cookie File\n# https://curl.se/docs/http-cookies.html\n\n" +
           line("9gag.com", "FALSE", far, "PHPSESSID", "p1") + "   \n" + line("9gag.com", "FALSE", far, "session", "s1"),
       "9gag.com",
       {{"PHPSESSID", "p1"}, {"session", "s1"}},
       {}},
      {"#HttpOnly_ takes the domain after it",
       "#HttpOnly_" + line(".9gag.com", "TRUE", far, "session", "s1"), "9gag.com", {{"session", "s1"}}, {}},
      {"a commented cookie line", "# " + line("9gag.com", "FALSE", far, "session", "s1"), "9gag.com", {}, {}},
      {"a session cookie (expiry 0)", line("9gag.com", "FALSE", "0", "session", "s1"), "9gag.com", {{"session", "s1"}}, {}},
      {"an expired cookie",
       "\n" + line(".9gag.com", "TRUE", "1600000000", "PHPSESSID", "old"),
       "9gag.com",
       {},
       {"c.txt:2: cookie 'PHPSESSID' of .9gag.com expired on 2020-09-13 12:26:40 UTC; it is not used"}},
      {"an expired cookie of #HttpOnly_ names the domain without the prefix",
       "#HttpOnly_" + line("9gag.com", "FALSE", "1", "session", "old"),
       "9gag.com",
       {},
       {"c.txt:1: cookie 'session' of 9gag.com expired on 1970-01-01 00:00:01 UTC; it is not used"}},
      {"expired cookies of other sites and names are not told",
       line("other.com", "FALSE", "1", "session", "x") + line("9gag.com", "FALSE", "1", "token", "x"), "9gag.com",
       {}, {}},
      {"one second before now is expired, now itself is not",
       line("9gag.com", "FALSE", std::to_string(kNow - 1), "session", "a") +
           line("9gag.com", "FALSE", std::to_string(kNow), "PHPSESSID", "b"),
       "9gag.com",
       {{"PHPSESSID", "b"}},
       {"c.txt:1: cookie 'session' of 9gag.com expired on 2023-11-14 22:13:19 UTC; it is not used"}},
      {"a fraction of a second in the expiry", line("9gag.com", "FALSE", "1800000000.25", "session", "s"), "9gag.com",
       {{"session", "s"}}, {}},
      {"CRLF line ends", "# header\r\n\r\n9gag.com\tFALSE\t/\tTRUE\t0\tPHPSESSID\tp1\r\n9gag.com\tFALSE\t/\tTRUE\t0\tsession\ts1\r\n",
       "9gag.com", {{"PHPSESSID", "p1"}, {"session", "s1"}}, {}},
      {"no line break at the end", "9gag.com\tFALSE\t/\tTRUE\t0\tsession\ts1", "9gag.com", {{"session", "s1"}}, {}},
      {"a byte order mark", "\xEF\xBB\xBF" + line("9gag.com", "FALSE", far, "session", "s1"), "9gag.com",
       {{"session", "s1"}}, {}},
      {"an empty value is a value", line("9gag.com", "FALSE", far, "session", ""), "9gag.com", {{"session", ""}}, {}},
      {"wrong field counts are skipped, the rest is read",
       "9gag.com FALSE / TRUE 0 session spaces\n9gag.com\tFALSE\t/\tTRUE\t0\tsession\n" +
           line("9gag.com", "FALSE", far, "PHPSESSID", "p1") + "9gag.com\tFALSE\t/\tTRUE\t0\tsession\ts\textra\n",
       "9gag.com",
       {{"PHPSESSID", "p1"}},
       {"c.txt:1: not a cookie line: 1 field where 7 separated by tabs are expected; the line is skipped",
        "c.txt:2: not a cookie line: 6 fields where 7 separated by tabs are expected; the line is skipped",
        "c.txt:4: not a cookie line: 8 fields where 7 separated by tabs are expected; the line is skipped"}},
      {"an expiry that is no number",
       line("9gag.com", "FALSE", "soon", "session", "s") + line("9gag.com", "FALSE", "", "session", "s"), "9gag.com",
       {},
       {"c.txt:1: the expiry of a cookie is no number of seconds; the line is skipped",
        "c.txt:2: the expiry of a cookie is no number of seconds; the line is skipped"}},
      {"a value that would break the header",
       line("9gag.com", "FALSE", far, "session", "a;b") + line("9gag.com", "FALSE", far, "PHPSESSID", "a\x01z"),
       "9gag.com",
       {},
       {"c.txt:1: cookie 'session' of 9gag.com holds a control character or \";\" in its value; it is not used",
        "c.txt:2: cookie 'PHPSESSID' of 9gag.com holds a control character or \";\" in its value; it is not used"}},
      {"the last good line of a name counts",
       line("9gag.com", "FALSE", far, "session", "first") + line(".9gag.com", "TRUE", far, "session", "second") +
           line("9gag.com", "FALSE", "5", "session", "expired"),
       "9gag.com",
       {{"session", "second"}},
       {"c.txt:3: cookie 'session' of 9gag.com expired on 1970-01-01 00:00:05 UTC; it is not used"}},
      {"names are compared exactly", line("9gag.com", "FALSE", far, "phpsessid", "p") + line("9gag.com", "FALSE", far, "Session", "s"),
       "9gag.com", {}, {}},
      {"other hosts", line("example.com", "TRUE", far, "session", "x") + line("evil9gag.com", "TRUE", far, "PHPSESSID", "x") +
           line("www.9gag.com", "FALSE", far, "session", "sub"),
       "9gag.com", {}, {}},
      {"a parent domain with the flag reaches a subdomain host",
       line(".9gag.com", "TRUE", far, "session", "s") + line("9gag.com", "FALSE", far, "PHPSESSID", "exact only"),
       "www.9gag.com", {{"session", "s"}}, {}},
      {"the port of the site host is not part of it", line("127.0.0.1", "FALSE", far, "session", "s"), "127.0.0.1:8443",
       {{"session", "s"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Reading got = read(c.text, c.site_host);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

TEST(CookiesFile, OnlyTheNamesAskedForAreTaken) {
  const std::string text = line("9gag.com", "FALSE", "0", "PHPSESSID", "p") + line("9gag.com", "FALSE", "1", "session", "s");
  const Reading got = read(text, "9gag.com", {"PHPSESSID"});
  EXPECT_EQ(got.found, (Found{{"PHPSESSID", "p"}}));
  // The expired cookie is not wanted: it would not have been used anyway.
  EXPECT_TRUE(got.warnings.empty());
}

TEST(CookiesFile, NoMessageShowsAValue) {
  const std::string secret = "S3CR3T-VALUE";
  const std::string text = line("9gag.com", "FALSE", "1", "session", secret) +
                           line("9gag.com", "FALSE", "0", "PHPSESSID", secret + ";x") +
                           "9gag.com\tFALSE\t/\tTRUE\t0\tsession\t" + secret + "\tmore\n" +
                           "9gag.com\tFALSE\t/\tTRUE\tnever\tsession\t" + secret + "\n";
  const Reading got = read(text);
  ASSERT_EQ(got.warnings.size(), 4u);
  for (const std::string& warning : got.warnings) EXPECT_EQ(warning.find(secret), std::string::npos) << warning;
}

TEST(CookiesFile, AFileFullOfBrokenLinesGivesTwentyWarningsAndACount) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "broken\n";
  text += line("9gag.com", "FALSE", "0", "session", "s");
  const Reading got = read(text);
  ASSERT_EQ(got.warnings.size(), 21u);
  EXPECT_EQ(got.warnings[19], "c.txt:20: not a cookie line: 1 field where 7 separated by tabs are expected; the line is skipped");
  EXPECT_EQ(got.warnings[20], "... and 5 more");
  EXPECT_EQ(got.found, (Found{{"session", "s"}}));
}

TEST(CookiesFile, DomainsAndHosts) {
  struct Case {
    const char* domain;
    bool subdomains;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"9gag.com", false, "9gag.com", true},     {".9gag.com", false, "9gag.com", true},
      {"9GAG.com", false, "9gag.COM", true},     {".9gag.com", true, "www.9gag.com", true},
      {"9gag.com", true, "a.b.9gag.com", true},  {".9gag.com", false, "www.9gag.com", false},
      {"9gag.com", true, "evil9gag.com", false}, {"www.9gag.com", true, "9gag.com", false},
      {"", true, "9gag.com", false},
      {".", true, "9gag.com", false},            {"0.0.1", true, "127.0.0.1", false},
      {"127.0.0.1", false, "127.0.0.1", true},   {"::1", true, "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " / " + c.host);
    EXPECT_EQ(cookies_file::domain_matches(c.domain, c.subdomains, c.host), c.matches);
  }
  const std::pair<const char*, const char*> hosts[] = {
      {"9gag.com", "9gag.com"},     {"9GAG.com:443", "9gag.com"}, {"127.0.0.1:8443", "127.0.0.1"},
      {"[::1]:8443", "::1"},        {"[::1]", "::1"},             {"::1", "::1"},
  };
  for (const auto& [site_host, host] : hosts) EXPECT_EQ(cookies_file::host_of(site_host), host) << site_host;
}

// ---------------------------------------------------------------------------------------------
// The keys and the file together

class LoginCookies : public ::testing::Test {
 protected:
  settings::Configuration configuration(const std::string& keys) {
    return settings::read_keys(dir_.str("config.txt"), keys);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.str(name), std::ios::binary) << text;
    return dir_.str(name);
  }
  std::string cookies_key(const std::string& path) { return "cookies_file = \"" + path + "\"\n"; }

  test_support::ScratchDir dir_;
};

TEST_F(LoginCookies, TheKeysWinAndTheFileFillsWhatIsEmpty) {
  const std::string path = write("cookies.txt", line(".9gag.com", "TRUE", "0", "PHPSESSID", "file-php") +
                                                    line(".9gag.com", "TRUE", "0", "session", "file-sess"));
  struct Case {
    std::string keys;
    std::string php;
    std::string session;
  };
  const Case cases[] = {
      {"PHPSESSID = \"\"\nsession = \"\"\n", "file-php", "file-sess"},
      {"PHPSESSID = \"key-php\"\nsession = \"\"\n", "key-php", "file-sess"},
      {"PHPSESSID = \"\"\nsession = \"key-sess\"\n", "file-php", "key-sess"},
      {"PHPSESSID = \"key-php\"\nsession = \"key-sess\"\n", "key-php", "key-sess"},
      {"", "file-php", "file-sess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    settings::Configuration got = configuration(c.keys + cookies_key(path));
    settings::take_login_cookies(got, kNow);
    EXPECT_EQ(got.record.PHPSESSID, c.php);
    EXPECT_EQ(got.record.session, c.session);
  }
}

TEST_F(LoginCookies, WithoutTheKeyNothingIsRead) {
  settings::Configuration got = configuration("PHPSESSID = \"\"\nsession = \"\"\n");
  settings::take_login_cookies(got, kNow);
  EXPECT_EQ(got.record.PHPSESSID, "");
  EXPECT_EQ(got.record.session, "");
}

TEST_F(LoginCookies, TheSiteHostKeyChoosesTheCookies) {
  const std::string path = write("cookies.txt", line("127.0.0.1", "FALSE", "0", "session", "local") +
                                                    line(".9gag.com", "TRUE", "0", "session", "site"));
  settings::Configuration got = configuration("site_host = \"127.0.0.1:9999\"\nsession = \"\"\n" + cookies_key(path));
  settings::take_login_cookies(got, kNow);
  EXPECT_EQ(got.record.session, "local");
}

TEST_F(LoginCookies, AnExpiredCookieIsToldAndNotUsed) {
  const std::string path = write("cookies.txt", line(".9gag.com", "TRUE", "1600000000", "session", "old-value") +
                                                    line(".9gag.com", "TRUE", "1600000000", "PHPSESSID", "old-value"));
  // A key with a value does not need its cookie: only the empty one's is told.
  settings::Configuration got = configuration("PHPSESSID = \"key\"\nsession = \"\"\n" + cookies_key(path));
  std::vector<std::string> warnings;
  settings::take_login_cookies(got, kNow, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(got.record.session, "");
  EXPECT_EQ(warnings, std::vector<std::string>{path + ":1: cookie 'session' of .9gag.com expired on "
                                                      "2020-09-13 12:26:40 UTC; it is not used"});
}

TEST_F(LoginCookies, AFileThatCannotBeReadIsRefusedLikeTheConfigurationFile) {
  const std::string fifo = dir_.str("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = write("large.txt", std::string((16 << 20) + 1, '#'));
  const std::string missing = dir_.str("missing.txt");
  const std::pair<std::string, std::string> cases[] = {
      {missing, missing + ": No such file or directory"},
      {dir_.str(), dir_.str() + ": Is a directory"},
      {fifo, fifo + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {large, large + ": larger than 16 MiB, not a cookies file"},
      // Not standard input, which may be the configuration itself.
      {"-", "./-: No such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    // Refused even when both keys hold a value.
    settings::Configuration got = configuration("PHPSESSID = \"p\"\nsession = \"s\"\n" + cookies_key(path));
    try {
      settings::take_login_cookies(got, kNow);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace gagfetch
