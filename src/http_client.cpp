#include "http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <strings.h>

#include "errors.h"
#include "files.h"
#include "utils.h"

namespace gagfetch {

namespace {

using Clock = std::chrono::steady_clock;

long to_ms(double seconds) { return static_cast<long>(seconds * 1000.0 + 0.5); }

std::string default_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What one transfer tracks, whatever it does with the body.
struct Transfer {
  Transfer(CURL* handle, double read_timeout_s)
      : curl(handle),
        read_timeout(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read_timeout_s))) {}

  CURL* curl;
  Clock::duration read_timeout;
  Clock::time_point last_byte = Clock::now();
  bool connected = false;
  bool timed_out = false;
  long status = 0;
  std::string reason;
  std::optional<double> retry_after;  // seconds, from a Retry-After header

  bool ok_status() const { return status >= 200 && status <= 299; }
  std::string status_text() const {
    std::string r = reason.empty() ? default_reason(status) : reason;
    return std::to_string(status) + (r.empty() ? "" : " " + r);
  }

  // Body bytes go here; gives false to abort the transfer.
  std::function<bool(const char*, std::size_t)> sink;
};

// "120" or an HTTP date, as seconds from now; nothing for what is neither.
std::optional<double> parse_retry_after(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    return value.size() > 9 ? 1e9 : std::stod(std::string(value));
  }
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::max(0.0, std::difftime(when, std::time(nullptr)));
}

// libcurl knows the status; only the reason phrase, which a report line shows, is read here.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n"; a later status line (after a 1xx) replaces an earlier one.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    t->reason.clear();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      t->reason = printable(reason);
    }
    t->retry_after.reset();
  } else if (line.size() > 12 && strncasecmp(line.data(), "Retry-After:", 12) == 0) {
    t->retry_after = parse_retry_after(line.substr(12));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  return t->sink(data, n) ? n : 0;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_byte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's own low-speed check averages over its window and fires seconds late; this one
// counts from the last byte received and is called about once a second while nothing comes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->connected && Clock::now() - t->last_byte > t->read_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Options whose silent refusal would change what is sent or trusted are checked.
template <class T>
void must_set(CURL* curl, CURLoption option, T value, const char* what) {
  if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK) {
    throw ConnectionError(std::string("cannot set ") + what + ": " + curl_easy_strerror(code));
  }
}

void set_common_options(CURL* curl, Transfer& t, const HttpOptions& options, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  must_set(curl, CURLOPT_PREREQFUNCTION, on_connected, "the connection callback");
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  must_set(curl, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options.connect_timeout), "the connect timeout");
  must_set(curl, CURLOPT_SSL_VERIFYPEER, 1L, "certificate checks");
  must_set(curl, CURLOPT_SSL_VERIFYHOST, 2L, "host name checks");
  if (!options.ca_file.empty()) must_set(curl, CURLOPT_CAINFO, options.ca_file.c_str(), "ca_file");
}

// Turns a failed transfer into the failure a report line should show.
[[noreturn]] void throw_transfer_error(CURLcode code, const Transfer& t, const char* errbuf, double read_timeout) {
  if (t.timed_out) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", read_timeout);
    throw TimeoutError("no data received for " + std::string(secs) + " s", code);
  }
  std::string message = curl_easy_strerror(code);
  if (errbuf[0] != '\0') message += ": " + printable(errbuf);
  if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(message, code);
  throw ConnectionError(message, code);
}

HTTPError http_error(const Transfer& t) { return HTTPError(t.status, t.status_text(), t.retry_after); }

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

// A header line that cannot smuggle another header or request into the request.
bool safe_header_text(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

HttpOptions http_options(const Settings& s) { return HttpOptions{s.ca_file, s.connect_timeout, s.read_timeout}; }

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::string fetch_text(const std::string& method, const std::string& url, const std::vector<Header>& headers,
                       const std::string& body, const HttpOptions& options) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ConnectionError("cannot start a transfer");
  Transfer t(curl.get(), options.read_timeout);
  std::string response;
  bool too_large = false;
  t.sink = [&](const char* data, std::size_t n) {
    // Counted after decoding, so that neither a huge nor an endless nor a compressed body can
    // take the memory.
    if (n > MAX_LIST_RESPONSE - response.size()) {
      too_large = true;
      return false;
    }
    response.append(data, n);
    return true;
  };
  char errbuf[CURL_ERROR_SIZE] = "";
  set_common_options(curl.get(), t, options, errbuf);
  must_set(curl.get(), CURLOPT_URL, url.c_str(), "the address");
  // Whatever content coding the server used is undone (libcurl does so only with this option
  // set), but nothing is asked for: the request carries only the configured headers.
  must_set(curl.get(), CURLOPT_ACCEPT_ENCODING, "", "content decoding");

  Slist list;
  if (!has_header(headers, "Accept-Encoding")) slist_add(list, "Accept-Encoding:");
  for (const auto& [name, value] : headers) {
    if (!safe_header_text(name) || !safe_header_text(value) || name.empty()) {
      throw ConfigError("header \"" + name + "\" holds a line break or is empty");
    }
    slist_add(list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    if (body.empty() && !has_header(headers, "Content-Type")) slist_add(list, "Content-Type:");
  } else if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(curl.get());
  if (too_large) throw ResponseError("list response larger than " + std::to_string(MAX_LIST_RESPONSE >> 20) + " MiB");
  if (code != CURLE_OK) throw_transfer_error(code, t, errbuf, options.read_timeout);
  if (!t.ok_status()) throw http_error(t);
  return response;
}

// ---------------------------------------------------------------------------------------------
// Downloads

DownloadShare::DownloadShare() : share_(curl_share_init()) {
  if (share_ == nullptr) throw std::bad_alloc();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &DownloadShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &DownloadShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

DownloadShare::~DownloadShare() { curl_share_cleanup(share_); }

void DownloadShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<DownloadShare*>(self)->locks_[data].lock();
}

void DownloadShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<DownloadShare*>(self)->locks_[data].unlock();
}

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 1 << 20;

// The network location of an address ("host", "host:port", "[::1]:port"), without user info.
std::string network_location(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw ConnectionError("no host in address " + printable(url));
  const auto start = scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string location = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const auto at = location.rfind('@'); at != std::string::npos) location.erase(0, at + 1);
  if (location.empty()) throw ConnectionError("no host in address " + printable(url));
  return location;
}

// The open temporary file of one download; removed unless committed.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& folder, std::vector<char>& buffer)
      : path_((std::filesystem::path(folder) / temporary_name()).string()), buffer_(buffer) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw FileError("cannot create " + path_ + ": " + std::strerror(errno));
    buffer_.clear();
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool append(const char* data, std::size_t n) {
    size_ += n;
    if (buffer_.size() + n > buffer_.capacity()) {
      if (!flush()) return false;
      if (n >= buffer_.capacity()) return write_all(data, n);
    }
    buffer_.insert(buffer_.end(), data, data + n);
    return true;
  }

  // Flushes, closes and renames onto `target`.
  void commit(const std::string& target) {
    if (!flush()) throw FileError("cannot write " + path_ + ": " + std::strerror(error_));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("cannot write " + path_ + ": " + std::strerror(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw FileError("cannot rename " + path_ + " to " + target + ": " + std::strerror(errno));
    }
    committed_ = true;
  }

  int error() const { return error_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  bool flush() {
    const bool ok = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  bool write_all(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  std::string path_;
  std::vector<char>& buffer_;
  int fd_ = -1;
  int error_ = 0;
  bool committed_ = false;
  std::uint64_t size_ = 0;  // bytes of the body taken so far
};

}  // namespace

Downloader::Downloader(std::shared_ptr<DownloadShare> share, HttpOptions options)
    : share_(std::move(share)), options_(std::move(options)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::bad_alloc();
  buffer_.reserve(WRITE_BUFFER_SIZE);
}

Downloader::~Downloader() { curl_easy_cleanup(curl_); }

std::uint64_t Downloader::download(const std::string& url, const std::string& folder, const std::string& filename) {
  for (const char c : url) {
    // The address becomes the request line as it stands: nothing in it may end that line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw ConnectionError("address holds a blank or control character");
  }
  const std::string location = network_location(url);

  Transfer t(curl_, options_.read_timeout);
  std::optional<TemporaryFile> file;
  std::exception_ptr sink_failure;  // nothing may be thrown through libcurl's C frames
  t.sink = [&](const char* data, std::size_t n) {
    if (!t.ok_status()) return false;  // nothing of an error page reaches the disk
    try {
      if (!file) file.emplace(folder, buffer_);
    } catch (...) {
      sink_failure = std::current_exception();
      return false;
    }
    return file->append(data, n);
  };

  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_reset(curl_);
  set_common_options(curl_, t, options_, errbuf);
  const std::string connect_url = "https://" + location + "/";
  must_set(curl_, CURLOPT_URL, connect_url.c_str(), "the address");
  must_set(curl_, CURLOPT_REQUEST_TARGET, url.c_str(), "the request target");
  must_set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP/1.1");
  must_set(curl_, CURLOPT_PROXY, "", "no proxy");
  must_set(curl_, CURLOPT_FRESH_CONNECT, 1L, "a new connection");
  must_set(curl_, CURLOPT_FORBID_REUSE, 1L, "no reuse");
  must_set(curl_, CURLOPT_FOLLOWLOCATION, 0L, "no redirects");
  curl_easy_setopt(curl_, CURLOPT_SHARE, share_->handle());
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024L);
  Slist list;
  slist_add(list, "Accept:");  // libcurl's own default; the request carries only Host and this one
  slist_add(list, "Accept-Encoding: identity");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(curl_);
  if (t.status != 0 && !t.ok_status()) throw http_error(t);
  if (sink_failure) std::rethrow_exception(sink_failure);
  if (code != CURLE_OK) {
    if (code == CURLE_WRITE_ERROR && file && file->error() != 0) {
      throw FileError("cannot write " + file->path() + ": " + std::strerror(file->error()));
    }
    throw_transfer_error(code, t, errbuf, options_.read_timeout);
  }
  if (!file) file.emplace(folder, buffer_);  // an empty body still makes an (empty) file
  file->commit((std::filesystem::path(folder) / filename).string());
  return file->size();
}

}  // namespace gagfetch
