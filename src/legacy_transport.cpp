#include "legacy_transport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "errors.h"

namespace gagfetch {

namespace {

namespace fs = std::filesystem;

Failure record(Failure::Kind kind, const std::string& address, std::string message) {
  Failure f;
  f.kind = kind;
  f.address = address;
  f.message = std::move(message);
  return f;
}

// The failure record of what a request of http_client threw. What is no failure of the network
// or the file (a header that cannot be sent, memory) goes on as the exception it was.
template <class Request>
auto as_result(const std::string& address, Request&& request) -> Result<decltype(request())> {
  try {
    return request();
  } catch (const HTTPError& e) {
    Failure f = record(Failure::Kind::HTTP, address, e.what());
    f.http_status = e.status();
    f.retry_after = e.retry_after();
    return f;
  } catch (const TimeoutError& e) {
    Failure f = record(Failure::Kind::Timeout, address, e.what());
    f.curl_code = e.code();
    return f;
  } catch (const ConnectionError& e) {
    Failure f = record(Failure::Kind::Connection, address, e.what());
    f.curl_code = e.code();
    return f;
  } catch (const ResponseError& e) {
    return record(Failure::Kind::Response, address, e.what());
  } catch (const FileError& e) {
    return record(Failure::Kind::File, address, e.what());
  } catch (const Interrupted&) {
    return record(Failure::Kind::Interrupted, address, "");
  }
}

// The body of one download lands here first: a folder of its own, made at the first download.
class ScratchFolder {
 public:
  ~ScratchFolder() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const std::string& path() {
    if (path_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "gagfetch-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw FileError("cannot make a scratch folder in " + fs::temp_directory_path().string() + ": " +
                        std::strerror(errno));
      }
      path_ = pattern;
    }
    return path_;
  }

 private:
  std::string path_;
};

// One share for all savers of the process: TLS sessions and DNS answers are reused across
// their connections.
std::shared_ptr<DownloadShare> download_share() {
  static auto share = std::make_shared<DownloadShare>();
  return share;
}

class LegacyDownloader final : public MediaDownloader {
 public:
  explicit LegacyDownloader(const HttpOptions& options) : downloader_(download_share(), options) {}

  Result<std::uint64_t> download(const std::string& address, DownloadSink& sink) override {
    constexpr const char* BODY = "body";
    return as_result(address, [&]() -> std::uint64_t {
      const std::string folder = scratch_.path();
      const std::string body = (fs::path(folder) / BODY).string();
      struct Remove {
        const std::string& path;
        ~Remove() { ::unlink(path.c_str()); }
      } remove{body};
      downloader_.download(address, folder, BODY);
      return pass_on(body, sink);
    });
  }

 private:
  // Gives the sink the whole file at `path`, in pieces.
  static std::uint64_t pass_on(const std::string& path, DownloadSink& sink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot read " + path + ": " + std::strerror(errno));
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_it{fd};
    static thread_local std::vector<char> piece(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError("cannot read " + path + ": " + std::strerror(errno));
      if (n == 0) return total;
      if (!sink.write(piece.data(), static_cast<std::size_t>(n))) throw FileError(sink.error_text());
      total += static_cast<std::uint64_t>(n);
    }
  }

  ScratchFolder scratch_;
  Downloader downloader_;
};

class LegacyTransport final : public Transport {
 public:
  explicit LegacyTransport(HttpOptions options) : options_(std::move(options)) {}

  Result<std::string> fetch_list(const ListRequest& request) override {
    return as_result(request.shown_address, [&] {
      return fetch_text(request.method, request.address, request.headers, request.body, options_);
    });
  }

  std::unique_ptr<MediaDownloader> open_downloader() override { return std::make_unique<LegacyDownloader>(options_); }

 private:
  HttpOptions options_;
};

}  // namespace

TransportPtr make_legacy_transport(HttpOptions options) { return std::make_shared<LegacyTransport>(std::move(options)); }

}  // namespace gagfetch
