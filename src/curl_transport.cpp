#include "curl_transport.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "rate_limit.h"
#include "text.h"

namespace gagfetch {

namespace {

using SteadyClock = std::chrono::steady_clock;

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

Failure make_failure(Failure::Kind kind, std::string address, std::string message, int curl_code = 0) {
  Failure f;
  f.kind = kind;
  f.address = std::move(address);
  f.message = std::move(message);
  f.curl_code = curl_code;
  return f;
}

// A setting that libcurl refused: the request is not sent, since it would not be the request
// meant (another trust, another target). Thrown and caught only outside libcurl's callbacks.
struct SetupFailure {
  std::string message;
  int code;
};

// What one transfer tracks, whatever it does with the body. Its callbacks never let an
// exception reach libcurl: what goes wrong in them is kept here and the transfer stopped.
struct Transfer {
  Transfer(CURL* handle, double read_timeout_s)
      : curl(handle),
        read_timeout(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(read_timeout_s))) {}

  CURL* curl;
  SteadyClock::duration read_timeout;
  SteadyClock::time_point last_byte = SteadyClock::now();
  bool connected = false;
  bool timed_out = false;
  bool aborted = false;        // by the user's abort, not by anything about this transfer
  bool body_refused = false;   // the body's receiver said no
  std::exception_ptr thrown;   // what a callback caught
  long status = 0;
  std::string reason;
  std::optional<double> retry_after;  // seconds, from a Retry-After header

  bool ok_status() const { return status >= 200 && status <= 299; }
  std::string status_text() const {
    std::string r = reason.empty() ? default_reason(status) : reason;
    return std::to_string(status) + (r.empty() ? "" : " " + r);
  }

  // Body bytes of a 2xx answer go here; gives false to stop the transfer.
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

// libcurl knows the status; only the reason phrase, which a report line shows, and
// Retry-After are read here.
void read_header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n"; a later status line (after a 1xx) replaces an earlier one.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    t.reason.clear();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      t.reason = printable(reason);
    }
    t.retry_after.reset();
  } else if (equal_ignoring_case(line.substr(0, 12), "Retry-After:")) {
    t.retry_after = parse_retry_after(line.substr(12));
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = SteadyClock::now();
  try {
    read_header(*t, std::string_view(data, n));
    return n;
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;  // any other count stops the transfer
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = SteadyClock::now();
  if (interrupt::abort_requested()) {
    t->aborted = true;
    return 0;
  }
  if (!t->ok_status()) return 0;  // nothing of an error page is kept
  try {
    const bool kept = t->sink(data, n);
    // The sink may have waited for the rate limit, or for a slow disk: the time it took is no
    // silence of the server.
    t->last_byte = SteadyClock::now();
    if (kept) return n;
    t->body_refused = true;
  } catch (...) {
    t->thrown = std::current_exception();
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_byte = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's own low-speed check averages over its window and fires seconds late; this one
// counts from the last byte received and is called about once a second while nothing comes.
// That same cadence lets the user's abort end a transfer that trickles or has gone silent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt::abort_requested()) {
    t->aborted = true;
    return 1;
  }
  if (t->connected && SteadyClock::now() - t->last_byte > t->read_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Options whose silent refusal would change what is sent or trusted are checked.
template <class T>
void must_set(CURL* curl, CURLoption option, T value, const char* what) {
  if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK) {
    throw SetupFailure{std::string("cannot set ") + what + ": " + curl_easy_strerror(code), code};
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
  if (code != CURLE_OK) throw SetupFailure{std::string("cannot trust ca_file alone: ") + curl_easy_strerror(code), code};
}

// The configured proxy takes every request, and its own list of exceptions (none) replaces the
// environment's no_proxy. Without one, a list request is left to libcurl's reading of the
// environment's proxy variables, while a download is sent straight to its host as it always
// was: a proxy that sees the media is one the user named in the file, never one that an
// environment variable set for other programs brings in.
void route(CURL* curl, const HttpOptions& options, bool environment_proxies) {
  if (!options.proxy.empty()) {
    must_set(curl, CURLOPT_PROXY, options.proxy.c_str(), "the proxy");
    must_set(curl, CURLOPT_NOPROXY, "", "the proxy for every host");
  } else if (!environment_proxies) {
    must_set(curl, CURLOPT_PROXY, "", "no proxy");
  }
}

// The user info of a proxy address ("jo:secret" of "http://jo:secret@proxy:3128"), and the
// password alone, as written and as decoded: none of them may reach a message.
std::vector<std::string> proxy_secrets(const std::string& proxy) {
  std::vector<std::string> secrets;
  const auto start = proxy.find("://");
  if (start == std::string::npos) return secrets;
  const auto end = proxy.find_first_of("/?#", start + 3);
  const std::string authority = proxy.substr(start + 3, end == std::string::npos ? end : end - start - 3);
  const auto at = authority.rfind('@');
  if (at == std::string::npos || at == 0) return secrets;
  const std::string userinfo = authority.substr(0, at);
  secrets.push_back(userinfo);
  if (const auto colon = userinfo.find(':'); colon != std::string::npos && colon + 1 < userinfo.size()) {
    const std::string password = userinfo.substr(colon + 1);
    secrets.push_back(password);
    if (char* decoded = curl_unescape(password.c_str(), static_cast<int>(password.size()))) {
      if (decoded[0] != '\0') secrets.emplace_back(decoded);
      curl_free(decoded);
    }
  }
  return secrets;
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

// The failure a callback caught, as a record.
Failure thrown_failure(const std::exception_ptr& thrown, const std::string& address) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return make_failure(Failure::Kind::Response, address, "out of memory", CURLE_OUT_OF_MEMORY);
  } catch (const std::exception& e) {
    return make_failure(Failure::Kind::Response, address, printable(e.what()));
  } catch (...) {
    return make_failure(Failure::Kind::Response, address, "unknown failure");
  }
}

// The failure of a transfer that ended without an answer the program takes. Nothing when the
// transfer gave a 2xx answer whole.
std::optional<Failure> transfer_failure(CURLcode code, const Transfer& t, const char* errbuf,
                                        const HttpOptions& options, const std::string& address) {
  const double read_timeout = options.read_timeout;
  if (t.aborted) return make_failure(Failure::Kind::Interrupted, address, "");
  if (t.thrown) return thrown_failure(t.thrown, address);
  if (t.status != 0 && !t.ok_status()) {
    Failure f = make_failure(Failure::Kind::HTTP, address, t.status_text());
    f.http_status = t.status;
    f.retry_after = t.retry_after;
    return f;
  }
  if (code == CURLE_OK) return std::nullopt;
  if (t.timed_out) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", read_timeout);
    return make_failure(Failure::Kind::Timeout, address, "no data received for " + std::string(secs) + " s", code);
  }
  std::string message = curl_easy_strerror(code);
  // libcurl's text may name the proxy: its user info and password are taken out, before and
  // after the escaping of control characters.
  if (errbuf[0] != '\0') {
    message += ": " + without_proxy_secrets(printable(without_proxy_secrets(errbuf, options.proxy)), options.proxy);
  }
  return make_failure(code == CURLE_OPERATION_TIMEDOUT ? Failure::Kind::Timeout : Failure::Kind::Connection, address,
                      std::move(message), code);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw SetupFailure{"out of memory", CURLE_OUT_OF_MEMORY};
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

Result<std::string> fetch_list_on(CURL* curl, const ListRequest& request, const HttpOptions& options) {
  const std::string& shown = request.shown_address;
  Transfer t(curl, options.read_timeout);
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
  Slist list;
  try {
    set_common_options(curl, t, options, errbuf);
    must_set(curl, CURLOPT_URL, request.address.c_str(), "the address");
    route(curl, options, true);
    // Whatever content coding the server used is undone (libcurl does so only with this option
    // set), but nothing is asked for: the request carries only the configured headers.
    must_set(curl, CURLOPT_ACCEPT_ENCODING, "", "content decoding");

    if (!has_header(request.headers, "Accept-Encoding")) slist_add(list, "Accept-Encoding:");
    for (const auto& [name, value] : request.headers) {
      if (!safe_header_text(name) || !safe_header_text(value) || name.empty()) {
        // Only the name is shown: a value may be a secret.
        return make_failure(Failure::Kind::Connection, shown,
                            "header \"" + printable(name) + "\" holds a line break or is empty");
      }
      slist_add(list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      if (request.body.empty() && !has_header(request.headers, "Content-Type")) slist_add(list, "Content-Type:");
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  } catch (const SetupFailure& e) {
    return make_failure(Failure::Kind::Connection, shown, e.message, e.code);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (too_large && !t.aborted) {
    return make_failure(Failure::Kind::Response, shown,
                        "list response larger than " + std::to_string(MAX_LIST_RESPONSE >> 20) + " MiB");
  }
  if (auto failure = transfer_failure(code, t, errbuf, options, shown)) return std::move(*failure);
  return response;
}

constexpr long DOWNLOAD_BUFFER_SIZE = 256L * 1024L;

// The network location of an address ("host", "host:port", "[::1]:port"), without user info;
// empty when it has none.
std::string network_location(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  const auto start = scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string location = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const auto at = location.rfind('@'); at != std::string::npos) location.erase(0, at + 1);
  return location;
}

// Whether a failed transfer on a kept connection may be sent again on a new one: it failed in
// the network before any answer's status line arrived, so nothing of it reached the sink and
// the connection, not the request, is what failed.
bool failed_before_an_answer(CURLcode code, const Transfer& t) {
  if (code == CURLE_OK || t.status != 0 || t.aborted || t.timed_out || t.thrown || t.body_refused) return false;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OUT_OF_MEMORY:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string without_proxy_secrets(std::string text, const std::string& proxy) {
  for (const std::string& secret : proxy_secrets(proxy)) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return text;
}

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<std::string> fetch_list(const ListRequest& request, const HttpOptions& options) {
  if (interrupt::abort_requested()) return make_failure(Failure::Kind::Interrupted, request.shown_address, "");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return make_failure(Failure::Kind::Connection, request.shown_address, "cannot start a transfer");
  return fetch_list_on(curl.get(), request, options);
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

struct CurlMediaDownloader::Attempt {
  Result<std::uint64_t> result;
  bool send_again = false;  // failed on a kept connection before an answer
};

CurlMediaDownloader::CurlMediaDownloader(std::shared_ptr<DownloadShare> share, HttpOptions options)
    : share_(std::move(share)), options_(std::move(options)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::bad_alloc();
}

CurlMediaDownloader::~CurlMediaDownloader() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

// The handle keeps at most one connection (CURLOPT_MAXCONNECTS), the one of its last transfer.
// Anything readable on it while no request is out — bytes, a close, an error — means the
// server sent what no request of ours asked for: the next answer read there could be that.
// Such a connection is closed with the handle that holds it.
void CurlMediaDownloader::drop_connection_with_unread_bytes() {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
  pollfd p{socket, POLLIN | POLLPRI, 0};
  if (::poll(&p, 1, 0) == 0) return;  // nothing waiting: fit for the next request
  CURL* fresh = curl_easy_init();
  if (fresh == nullptr) return;  // kept as it is; the next request then goes on a new connection
  curl_easy_cleanup(curl_);
  curl_ = fresh;
}

CurlMediaDownloader::Attempt CurlMediaDownloader::attempt(const std::string& address, const std::string& location,
                                                          DownloadSink& sink, bool fresh) {
  Transfer t(curl_, options_.read_timeout);
  std::uint64_t delivered = 0;
  t.sink = [&](const char* data, std::size_t n) {
    if (options_.rate_limit && !options_.rate_limit->take(n, interrupt::abort_token())) {
      t.aborted = true;
      return false;
    }
    if (!sink.write(data, n)) return false;
    delivered += n;
    return true;
  };
  char errbuf[CURL_ERROR_SIZE] = "";
  Slist list;
  try {
    // A reset clears the options of the last download but not the handle's connection cache,
    // which is what keeps a connection for the next download when reuse is on.
    curl_easy_reset(curl_);
    set_common_options(curl_, t, options_, errbuf);
    const std::string connect_url = "https://" + location + "/";
    must_set(curl_, CURLOPT_URL, connect_url.c_str(), "the address");
    must_set(curl_, CURLOPT_REQUEST_TARGET, address.c_str(), "the request target");
    must_set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP/1.1");
    route(curl_, options_, false);
    if (!options_.reuse_connections) {
      must_set(curl_, CURLOPT_FRESH_CONNECT, 1L, "a new connection");
      must_set(curl_, CURLOPT_FORBID_REUSE, 1L, "no reuse");
    } else {
      must_set(curl_, CURLOPT_MAXCONNECTS, 1L, "one kept connection");
      if (fresh) must_set(curl_, CURLOPT_FRESH_CONNECT, 1L, "a new connection");
    }
    must_set(curl_, CURLOPT_FOLLOWLOCATION, 0L, "no redirects");
    curl_easy_setopt(curl_, CURLOPT_SHARE, share_->handle());
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, DOWNLOAD_BUFFER_SIZE);
    slist_add(list, "Accept:");  // libcurl's own default; the request carries only Host and this one
    slist_add(list, "Accept-Encoding: identity");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list.get());
  } catch (const SetupFailure& e) {
    return {make_failure(Failure::Kind::Connection, address, e.message, e.code)};
  }

  const CURLcode code = curl_easy_perform(curl_);
  if (t.body_refused && !t.aborted && !t.thrown) {
    Attempt refused{make_failure(Failure::Kind::File, address, sink.error_text())};
    return refused;
  }
  if (auto failure = transfer_failure(code, t, errbuf, options_, address)) {
    long connects = 1;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    const bool kept = options_.reuse_connections && connects == 0;
    return {std::move(*failure), kept && !fresh && delivered == 0 && failed_before_an_answer(code, t)};
  }
  // A 2xx answer with no body at all is no medium: saved, it would be a file that every later
  // run skips as saved. Like a body cut short of its length, it fails the address; unlike that,
  // it is what the server means to send, so it is not tried again.
  if (delivered == 0) return {make_failure(Failure::Kind::Response, address, "empty body")};
  return {delivered};
}

Result<std::uint64_t> CurlMediaDownloader::download(const std::string& address, DownloadSink& sink) {
  if (interrupt::abort_requested()) return make_failure(Failure::Kind::Interrupted, address, "");
  for (const char c : address) {
    // The address becomes the request line as it stands: nothing in it may end that line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return make_failure(Failure::Kind::Connection, address, "address holds a blank or control character");
    }
  }
  const std::string location = network_location(address);
  if (location.empty()) return make_failure(Failure::Kind::Connection, address, "no host in address " + printable(address));

  if (options_.reuse_connections) drop_connection_with_unread_bytes();
  Attempt first = attempt(address, location, sink, false);
  if (!first.send_again) return std::move(first.result);
  return std::move(attempt(address, location, sink, true).result);
}

// ---------------------------------------------------------------------------------------------

CurlTransport::CurlTransport(HttpOptions options)
    : options_(std::move(options)), share_(std::make_shared<DownloadShare>()) {}

Result<std::string> CurlTransport::fetch_list(const ListRequest& request) {
  return gagfetch::fetch_list(request, options_);
}

std::unique_ptr<MediaDownloader> CurlTransport::open_downloader() {
  return std::make_unique<CurlMediaDownloader>(share_, options_);
}

TransportPtr make_curl_transport(HttpOptions options) { return std::make_shared<CurlTransport>(std::move(options)); }

}  // namespace gagfetch
