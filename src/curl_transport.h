// The transport on libcurl: list requests of the finders and media downloads of the savers over
// HTTPS. Nothing here throws for what the network or the server did; every such outcome comes
// back as a Failure record.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rate_limit.h"
#include "transport.h"

namespace gagfetch {

// Limits and trust shared by every request.
struct HttpOptions {
  std::string ca_file;             // PEM bundle trusted instead of the platform's store; empty: the store
  double connect_timeout = 30;     // seconds to set up the connection, TLS included
  double read_timeout = 120;       // seconds without a received byte before a transfer fails
  bool reuse_connections = false;  // downloads: keep a connection for the next address on its host
  // Every list request and download goes through this proxy ("http://", "https://", "socks5://"
  // or "socks5h://", user info allowed), whatever the environment's proxy variables say. Empty:
  // list requests follow those variables as libcurl reads them, downloads use no proxy.
  std::string proxy;
  // The allowance every download's body is read within; none: downloads go as fast as they can.
  RateLimitPtr rate_limit;
};

// The most a list response may hold after decoding; a larger one fails its page.
inline constexpr std::size_t MAX_LIST_RESPONSE = std::size_t{64} << 20;

// `text` with every appearance of the user info of the proxy address `proxy` ("jo:secret" of
// "http://jo:secret@host:3128") and of its password, as written and percent-decoded, replaced
// by "***". What libcurl says of a failure goes through it before any message shows it.
std::string without_proxy_secrets(std::string text, const std::string& proxy);

// Call once at program start, before any thread uses libcurl.
void http_global_init();

// Sends one list request with exactly its headers (libcurl asks for no content coding of its
// own) and gives the response body, decoded when the server used a content coding that libcurl
// can undo. Fails with Kind::HTTP for a status outside 200-299, Kind::Response for a body larger
// than MAX_LIST_RESPONSE after decoding, Kind::Timeout, Kind::Connection, and Kind::Interrupted
// when the user aborts. An empty body on a POST goes out with no content type. Failures name
// `request.shown_address`.
Result<std::string> fetch_list(const ListRequest& request, const HttpOptions& options);

// TLS sessions and DNS answers shared by every downloader of a transport, which makes new
// connections cheaper without changing what the server sees; connections are never shared.
class DownloadShare {
 public:
  DownloadShare();
  ~DownloadShare();
  DownloadShare(const DownloadShare&) = delete;
  DownloadShare& operator=(const DownloadShare&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];  // one per kind of shared data, as libcurl asks
};

// Downloads media addresses: to the address's host and port over HTTPS whatever its scheme,
// the whole address as the request target, only the headers Host and "Accept-Encoding:
// identity", no redirects. Straight to the host unless `proxy` is set: the environment's proxy
// variables are never read for downloads. With `rate_limit`, each piece of a body waits for its
// share of the allowance before it reaches the sink; that wait does not count as silence of
// the server for `read_timeout`, and the user's abort cuts it.
//
// By default every address gets a new connection of its own, closed after it. With
// `reuse_connections` the downloader keeps its one connection open after a download and sends
// its next request to that host on it. A kept connection is used again only while nothing is
// waiting to be read on it: bytes the server sent after its answer, or its close, get the
// connection closed and a new one made. A request on a kept connection that fails before an
// answer's status line arrives is sent once more on a new connection. So a body is only ever
// the answer to its own request.
class CurlMediaDownloader final : public MediaDownloader {
 public:
  CurlMediaDownloader(std::shared_ptr<DownloadShare> share, HttpOptions options);
  ~CurlMediaDownloader() override;
  CurlMediaDownloader(const CurlMediaDownloader&) = delete;
  CurlMediaDownloader& operator=(const CurlMediaDownloader&) = delete;

  Result<std::uint64_t> download(const std::string& address, DownloadSink& sink) override;

 private:
  struct Attempt;
  Attempt attempt(const std::string& address, const std::string& location, DownloadSink& sink, bool fresh);
  void drop_connection_with_unread_bytes();

  std::shared_ptr<DownloadShare> share_;
  HttpOptions options_;
  CURL* curl_;
};

// The network through libcurl, for the finder and every saver of a run.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(HttpOptions options);

  Result<std::string> fetch_list(const ListRequest& request) override;
  std::unique_ptr<MediaDownloader> open_downloader() override;

 private:
  HttpOptions options_;
  std::shared_ptr<DownloadShare> share_;
};

TransportPtr make_curl_transport(HttpOptions options);

}  // namespace gagfetch
