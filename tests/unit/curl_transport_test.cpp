// The libcurl transport gives failure records for what keeps a request from being answered,
// never an exception, and names the address as shown.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "curl_transport.h"
#include "retry.h"

namespace gagfetch {
namespace {

class CountingSink final : public DownloadSink {
 public:
  bool write(const char*, std::size_t size) override {
    bytes += size;
    return true;
  }
  std::string error_text() const override { return "never"; }
  std::size_t bytes = 0;
};

HttpOptions quick_options() {
  HttpOptions options;
  options.connect_timeout = 5;
  options.read_timeout = 5;
  return options;
}

TEST(CurlTransportTest, DownloadsThatCannotBeSentGiveConnectionFailures) {
  http_global_init();
  struct Case {
    const char* label;
    const char* address;
    const char* message_start;
    int curl_code;
    bool retryable;
  };
  const Case cases[] = {
      {"blank", "https://h/a b.jpg", "address holds a blank or control character", 0, false},
      {"line break", "https://h/a\r\nX: y", "address holds a blank or control character", 0, false},
      {"no host", "https:///a.jpg", "no host in address https:///a.jpg", 0, false},
      {"no scheme", "a.jpg", "no host in address a.jpg", 0, false},
      // Port 1 on loopback: nothing listens there, so the connection is refused at once.
      {"refused", "https://127.0.0.1:1/a.jpg", "Couldn't connect to server", CURLE_COULDNT_CONNECT, true},
  };
  for (const bool reuse : {false, true}) {
    HttpOptions options = quick_options();
    options.reuse_connections = reuse;
    const TransportPtr transport = make_curl_transport(options);
    auto downloader = transport->open_downloader();
    for (const Case& c : cases) {
      CountingSink sink;
      const Result<std::uint64_t> got = downloader->download(c.address, sink);
      ASSERT_FALSE(got.ok()) << c.label;
      const Failure& f = got.failure();
      EXPECT_EQ(f.kind, Failure::Kind::Connection) << c.label;
      EXPECT_EQ(f.address, c.address) << c.label;
      EXPECT_EQ(f.message.rfind(c.message_start, 0), 0u) << c.label << ": " << f.message;
      EXPECT_EQ(f.curl_code, c.curl_code) << c.label;
      EXPECT_EQ(retryable(f), c.retryable) << c.label;
      EXPECT_EQ(sink.bytes, 0u) << c.label;
    }
  }
}

TEST(CurlTransportTest, ListFailuresNameTheShownAddressAndNoSecret) {
  http_global_init();
  const TransportPtr transport = make_curl_transport(quick_options());

  ListRequest refused{"POST", "https://127.0.0.1:1/v2/list.json", {{"User-Agent", "t"}}, "auth=secret",
                      "https://127.0.0.1:1/v2/list.json"};
  const Result<std::string> got = transport->fetch_list(refused);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().kind, Failure::Kind::Connection);
  EXPECT_EQ(got.failure().curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(got.failure().report_text().rfind("ConnectionError: Couldn't connect to server", 0), 0u);
  EXPECT_EQ(got.failure().report_text().find("secret"), std::string::npos);
  EXPECT_NE(got.failure().report_text().find("(https://127.0.0.1:1/v2/list.json)"), std::string::npos);

  ListRequest broken_header{"GET", "https://127.0.0.1:1/l", {{"Cookie", "session=secret\r\nX: y"}}, "", "shown"};
  const Result<std::string> refused_header = transport->fetch_list(broken_header);
  ASSERT_FALSE(refused_header.ok());
  EXPECT_EQ(refused_header.failure().report_text(),
            "ConnectionError: header \"Cookie\" holds a line break or is empty (shown)");
}

// A proxy that cannot be reached fails list requests and downloads alike as a connection
// failure that is tried again, and neither its password nor its user info shows anywhere.
TEST(CurlTransportTest, AProxyThatCannotBeReachedIsAConnectionFailureWithoutItsPassword) {
  http_global_init();
  const char* const proxies[] = {
      "http://jo:s3cr3t%2Fx@127.0.0.1:1",
      "https://jo:s3cr3t%2Fx@127.0.0.1:1",
      "socks5://jo:s3cr3t%2Fx@127.0.0.1:1",
      "socks5h://jo:s3cr3t%2Fx@127.0.0.1:1/",
  };
  for (const char* proxy : proxies) {
    SCOPED_TRACE(proxy);
    HttpOptions options = quick_options();
    options.proxy = proxy;
    const TransportPtr transport = make_curl_transport(options);
    const std::string address = "https://127.0.0.1:2/v2/list.json";
    const Result<std::string> listed = transport->fetch_list(ListRequest{"GET", address, {}, "", address});
    CountingSink sink;
    const Result<std::uint64_t> downloaded = transport->open_downloader()->download("https://127.0.0.1:2/a.jpg", sink);
    ASSERT_FALSE(listed.ok());
    ASSERT_FALSE(downloaded.ok());
    for (const Failure& f : {listed.failure(), downloaded.failure()}) {
      EXPECT_EQ(f.kind, Failure::Kind::Connection) << f.report_text();
      EXPECT_TRUE(retryable(f)) << f.report_text();
      for (const char* secret : {"s3cr3t", "jo:"}) {
        EXPECT_EQ(f.report_text().find(secret), std::string::npos) << f.report_text();
      }
    }
    EXPECT_EQ(sink.bytes, 0u);
  }
}

TEST(CurlTransportTest, TheProxysUserInfoAndPasswordAreTakenOutOfTexts) {
  const struct {
    const char* proxy;
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://jo:s3cr3t@p.test:3128", "proxy jo:s3cr3t@p.test refused", "proxy ***@p.test refused"},
      {"http://jo:s3cr3t@p.test:3128", "bad password s3cr3t, s3cr3t", "bad password ***, ***"},
      {"socks5h://jo:a%2Fb@p.test", "sent a/b and a%2Fb", "sent *** and ***"},
      {"http://jo@p.test", "user jo@p.test", "user ***@p.test"},
      {"http://p.test:3128", "jo:s3cr3t@p.test", "jo:s3cr3t@p.test"},  // nothing to hide
      {"", "CONNECT tunnel failed, response 407", "CONNECT tunnel failed, response 407"},
      {"https://jo:x@y@p.test/", "jo:x@y and x@y", "*** and ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(without_proxy_secrets(c.text, c.proxy), c.shown);
  }
}

}  // namespace
}  // namespace gagfetch
