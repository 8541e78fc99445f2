#include "http_client.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "console.h"
#include "errors.h"
#include "files.h"
#include "files.h"
#include "text.h"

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
  bool aborted = false;  // by the user's abort, not by anything about this transfer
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
  } else if (equal_ignoring_case(line.substr(0, 12), "Retry-After:")) {
    t->retry_after = parse_retry_after(line.substr(12));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  if (interrupt::abort_requested()) {
    t->aborted = true;
    return 0;
  }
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
// That same cadence lets the user's abort end a transfer that trickles or has gone silent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt::abort_requested()) {
    t->aborted = true;
    return 1;
  }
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

// The bundle `ca_file` becomes the only trust: libcurl's built-in CA folder would otherwise
// still vouch for every public root. A TLS backend without CA folders answers CURLE_NOT_BUILT_IN
// and then has no folder to switch off. A request that cannot be limited so is not sent.
void trust_only(CURL* curl, const std::string& ca_file) {
  CURLcode code = curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (code == CURLE_NOT_BUILT_IN) code = CURLE_OK;
  }
  if (code != CURLE_OK) throw ConnectionError(std::string("cannot trust ca_file alone: ") + curl_easy_strerror(code));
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
  if (!options.ca_file.empty()) trust_only(curl, options.ca_file);
}

// Turns a failed transfer into the failure a report line should show.
[[noreturn]] void throw_transfer_error(CURLcode code, const Transfer& t, const char* errbuf, double read_timeout) {
  if (t.aborted) throw Interrupted();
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
    if (equal_ignoring_case(n, name)) return true;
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

HttpOptions http_options(const Settings& s) {
  return HttpOptions{s.ca_file, s.connect_timeout, s.read_timeout, s.reuse_connections};
}

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::string fetch_text(const std::string& method, const std::string& url, const std::vector<Header>& headers,
                       const std::string& body, const HttpOptions& options) {
  if (interrupt::abort_requested()) throw Interrupted();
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
  if (t.aborted) throw Interrupted();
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

// A media name longer than the folder's file system allows fails before anything is requested.
void check_name_fits(const std::string& folder, const std::string& filename) {
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && filename.size() > static_cast<std::size_t>(name_max)) {
    throw FilenameError("file name " + filename + " is longer than the " + std::to_string(name_max) +
                        " bytes that " + folder + " allows");
  }
}

}  // namespace

Downloader::Downloader(std::shared_ptr<DownloadShare> share, HttpOptions options)
    : share_(std::move(share)), options_(std::move(options)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::bad_alloc();
  buffer_.reserve(WRITE_BUFFER_SIZE);
}

Downloader::~Downloader() { curl_easy_cleanup(curl_); }

std::uint64_t Downloader::download(const std::string& url, const std::string& folder, const std::string& filename) {
  if (interrupt::abort_requested()) throw Interrupted();
  for (const char c : url) {
    // The address becomes the request line as it stands: nothing in it may end that line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw ConnectionError("address holds a blank or control character");
  }
  const std::string location = network_location(url);
  // Whatever keeps the body from being kept fails before the request is sent.
  check_name_fits(folder, filename);
  TemporaryFile file(folder, buffer_);

  Transfer t(curl_, options_.read_timeout);
  t.sink = [&](const char* data, std::size_t n) {
    if (!t.ok_status()) return false;  // nothing of an error page reaches the disk
    return file.append(data, n);
  };

  char errbuf[CURL_ERROR_SIZE] = "";
  // A reset clears the options of the last download but not the handle's connection cache,
  // which is what keeps a connection for the next download when reuse is on.
  curl_easy_reset(curl_);
  set_common_options(curl_, t, options_, errbuf);
  const std::string connect_url = "https://" + location + "/";
  must_set(curl_, CURLOPT_URL, connect_url.c_str(), "the address");
  must_set(curl_, CURLOPT_REQUEST_TARGET, url.c_str(), "the request target");
  must_set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP/1.1");
  must_set(curl_, CURLOPT_PROXY, "", "no proxy");
  if (!options_.reuse_connections) {
    must_set(curl_, CURLOPT_FRESH_CONNECT, 1L, "a new connection");
    must_set(curl_, CURLOPT_FORBID_REUSE, 1L, "no reuse");
  }
  must_set(curl_, CURLOPT_FOLLOWLOCATION, 0L, "no redirects");
  curl_easy_setopt(curl_, CURLOPT_SHARE, share_->handle());
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024L);
  Slist list;
  slist_add(list, "Accept:");  // libcurl's own default; the request carries only Host and this one
  slist_add(list, "Accept-Encoding: identity");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(curl_);
  if (t.aborted) throw Interrupted();
  if (t.status != 0 && !t.ok_status()) throw http_error(t);
  if (code != CURLE_OK) {
    if (code == CURLE_WRITE_ERROR && file.error() != 0) {
      throw FileError("cannot write " + file.path() + ": " + std::strerror(file.error()));
    }
    throw_transfer_error(code, t, errbuf, options_.read_timeout);
  }
  file.commit((std::filesystem::path(folder) / filename).string());
  return file.size();
}

}  // namespace gagfetch
