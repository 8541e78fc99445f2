// HTTPS on libcurl: the list requests of the finders and the media downloads of the savers.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

namespace gagfetch {

// Limits and trust shared by every request.
struct HttpOptions {
  std::string ca_file;         // PEM bundle trusted instead of the platform's store; empty: the store
  double connect_timeout = 30;  // seconds to set up the connection, TLS included
  double read_timeout = 120;    // seconds without a received byte before a transfer fails
  bool reuse_connections = false;  // downloads: keep a connection for the next address on its host
};

HttpOptions http_options(const Settings& s);

// The most a list response may hold after decoding; a larger one fails its page.
inline constexpr std::size_t MAX_LIST_RESPONSE = std::size_t{64} << 20;

// Call once at program start, before any thread uses libcurl.
void http_global_init();

// Sends one list request with exactly the given headers (libcurl asks for no content coding of
// its own) and gives the response body, decoded when the server used a content coding that
// libcurl can undo. Throws HTTPError for a status outside 200-299, ResponseError for a body
// larger than MAX_LIST_RESPONSE after decoding, TimeoutError and ConnectionError, and
// `Interrupted` when the user aborts. An empty body on a POST goes out with no content type.
std::string fetch_text(const std::string& method, const std::string& url, const std::vector<Header>& headers,
                       const std::string& body, const HttpOptions& options);

// Downloads media addresses into files: straight to the address's host and port over HTTPS
// whatever its scheme, no proxy, the whole address as the request target, only the headers
// Host and "Accept-Encoding: identity", no redirects.
//
// By default every address gets a new connection of its own, closed after it. With
// `reuse_connections` a Downloader keeps its connection to a host open after a download (the
// connection cache of its libcurl handle) and sends its next request to that host on it: the
// same request, without another TCP and TLS handshake. A kept connection that the server has
// closed in the meantime is replaced by a new one without failing the address: libcurl sees
// it dead before reuse, or retries the request on a new connection when the request got no
// answer at all on it.
//
// One Downloader per saver thread; not thread-safe itself. Downloaders made from the same
// DownloadShare share TLS sessions and DNS results, which makes new connections cheaper
// without changing what the server sees; they never share connections.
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


class Downloader {
 public:
  Downloader(std::shared_ptr<DownloadShare> share, HttpOptions options);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Streams the body of `url` into `folder`/`filename`: written to a temporary file in the
  // same folder and renamed onto `filename` only once the whole body has arrived, so a failed
  // or interrupted download never leaves a file under the media name. The temporary file is
  // made, and `filename` checked against the file system's name length, before the request is
  // sent. Throws HTTPError for a status outside 200-299, TimeoutError, ConnectionError,
  // FileError, FilenameError, and `Interrupted` when the user aborts; the temporary file is
  // removed on every failure. Gives the bytes written.
  std::uint64_t download(const std::string& url, const std::string& folder, const std::string& filename);

 private:
  std::shared_ptr<DownloadShare> share_;
  HttpOptions options_;
  CURL* curl_;
  std::vector<char> buffer_;  // write buffer for the file, reused across downloads
};

}  // namespace gagfetch
