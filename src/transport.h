// The seam below the finders and the savers: list pages and media bodies come through one
// interface, so that the paging loop, the saver and the retries can be tested with a fake
// network. The libcurl implementation lives in curl_transport.h; tests have their own.
//
// A transport never throws for what the network or the server did: it gives a Failure record,
// a plain value that the retry decision, the report line and the summary all read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gagfetch {

// One header of the list requests, in the order configured.
using Header = std::pair<std::string, std::string>;

// Why a list request or a download did not give its body. Copyable, cheap, self-contained.
struct Failure {
  enum class Kind {
    HTTP,         // answered with a status outside 200-299
    Connection,   // no connection, broken transfer, TLS failure, name not resolved
    Timeout,      // connect or read time limit passed
    Response,     // an answer beyond what the program takes (too large)
    File,         // the sink could not keep the body (disk full, ...)
    Interrupted,  // cut by the user's abort: no failure of the work
  };
  Kind kind = Kind::Connection;
  long http_status = 0;                // Kind::HTTP: the status
  int curl_code = 0;                   // libcurl's result code, 0 where none applies
  std::optional<double> retry_after;   // seconds the server asked to wait (Retry-After), if it did
  std::string address;                 // the address it was for, as shown (never a secret)
  std::string message;                 // "404 Not Found", "Couldn't connect to server: ..."

  // The kind as a report line names it: "HTTPError", "ConnectionError", ...
  const char* kind_name() const;
  // "{kind}: {message} ({address})", or without the parts that are empty; no line break.
  std::string report_text() const;
};

// A value or the failure that kept it from being had.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}              // NOLINT: implicit by design
  Result(Failure failure) : v_(std::move(failure)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// One list request of a finder.
struct ListRequest {
  std::string method;            // "GET" or "POST"
  std::string address;           // the whole address, query included
  std::vector<Header> headers;   // exactly these are sent (no content coding asked for)
  std::string body;              // the form body of a POST; empty: none
  std::string shown_address;     // how failures name it (a POST's body is never shown)
};

// Where a download's body goes, piece by piece as it arrives. Only the body of an answer with
// a status in 200-299 reaches it.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // False stops the transfer; the download then gives Kind::File with `error_text()`.
  virtual bool write(const char* data, std::size_t size) = 0;
  virtual std::string error_text() const = 0;
};

// What one saver downloads with. One per saver thread; not thread-safe itself. With
// connection reuse on, it keeps its connection to a host for its next address there.
class MediaDownloader {
 public:
  virtual ~MediaDownloader() = default;
  // Sends one GET for `address` and streams a 2xx body into `sink`. Gives the bytes delivered
  // or the failure (the partial body is the sink's to throw away).
  virtual Result<std::uint64_t> download(const std::string& address, DownloadSink& sink) = 0;
};

// The network as the program sees it. Thread-safe: the finder and every saver share one.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one list request and gives the whole response body (decoded, capped).
  virtual Result<std::string> fetch_list(const ListRequest& request) = 0;
  // A downloader for one saver thread.
  virtual std::unique_ptr<MediaDownloader> open_downloader() = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace gagfetch
