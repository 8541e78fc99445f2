// The list requests of the finders and the media downloads of the savers with failures thrown as
// exceptions, over the libcurl transport of curl_transport.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "settings.h"

namespace gagfetch {

HttpOptions http_options(const Settings& s);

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
// Connections are those of CurlMediaDownloader. One Downloader per saver thread; not
// thread-safe itself.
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
  CurlMediaDownloader curl_;
  std::vector<char> buffer_;  // write buffer for the file, reused across downloads
};

}  // namespace gagfetch
