#include "http_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "errors.h"
#include "files.h"
#include "text.h"

namespace gagfetch {

namespace {

// A failure record as the exception today's callers catch; the message, like theirs, without
// the address, which the retry loop adds.
[[noreturn]] void throw_failure(const Failure& f) {
  switch (f.kind) {
    case Failure::Kind::HTTP: throw HTTPError(f.http_status, f.message, f.retry_after);
    case Failure::Kind::Timeout: throw TimeoutError(f.message, f.curl_code);
    case Failure::Kind::Connection: throw ConnectionError(f.message, f.curl_code);
    case Failure::Kind::Response: throw ResponseError(f.message);
    case Failure::Kind::File: throw FileError(f.message);
    case Failure::Kind::Interrupted: throw Interrupted();
  }
  throw ConnectionError(f.message, f.curl_code);
}

// A media name longer than the folder's file system allows fails before anything is requested.
void check_name_fits(const std::string& folder, const std::string& filename) {
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && filename.size() > static_cast<std::size_t>(name_max)) {
    throw FilenameError("file name " + printable(filename) + " is longer than the " + std::to_string(name_max) +
                        " bytes that " + printable(folder) + " allows");
  }
}

class TemporaryFileSink final : public DownloadSink {
 public:
  explicit TemporaryFileSink(TemporaryFile& file) : file_(file) {}
  bool write(const char* data, std::size_t size) override { return file_.append(data, size); }
  std::string error_text() const override {
    return "cannot write " + printable(file_.path()) + ": " + std::strerror(file_.error());
  }

 private:
  TemporaryFile& file_;
};

bool safe_header_text(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

constexpr std::size_t WRITE_BUFFER_SIZE = 1 << 20;

}  // namespace

HttpOptions http_options(const Settings& s) {
  return HttpOptions{s.ca_file, s.connect_timeout, s.read_timeout, s.reuse_connections};
}

std::string fetch_text(const std::string& method, const std::string& url, const std::vector<Header>& headers,
                       const std::string& body, const HttpOptions& options) {
  if (interrupt::abort_requested()) throw Interrupted();
  for (const auto& [name, value] : headers) {
    if (!safe_header_text(name) || !safe_header_text(value) || name.empty()) {
      throw ConfigError("header \"" + name + "\" holds a line break or is empty");
    }
  }
  Result<std::string> result = fetch_list(ListRequest{method, url, headers, body, ""}, options);
  if (!result.ok()) throw_failure(result.failure());
  return std::move(result).value();
}

Downloader::Downloader(std::shared_ptr<DownloadShare> share, HttpOptions options)
    : curl_(std::move(share), std::move(options)) {
  buffer_.reserve(WRITE_BUFFER_SIZE);
}

Downloader::~Downloader() = default;

std::uint64_t Downloader::download(const std::string& url, const std::string& folder, const std::string& filename) {
  if (interrupt::abort_requested()) throw Interrupted();
  // Whatever keeps the body from being kept fails before the request is sent.
  check_name_fits(folder, filename);
  TemporaryFile file(folder, buffer_);
  TemporaryFileSink sink(file);
  const Result<std::uint64_t> result = curl_.download(url, sink);
  if (!result.ok()) throw_failure(result.failure());
  file.commit((std::filesystem::path(folder) / filename).string());
  return file.size();
}

}  // namespace gagfetch
