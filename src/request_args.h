// Requests written by the user, on the command line or one a line in a request file: the short
// forms ("tag:cats:fresh", "user_likes:jo", "hot") and the site's own addresses
// ("https://9gag.com/tag/cats"), read into a kind, a token and maybe a sub-kind.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "requests.h"

namespace gagfetch {

// The host of the service's web pages, whose addresses a request may be written as. The
// configured `site_host` is taken too.
inline constexpr std::string_view WEB_HOST = "9gag.com";

// One request as the user wrote it.
struct WrittenRequest {
  GAG_TYPE kind = GAG_TYPE::DEFAULT;
  std::string token;                    // empty for DEFAULT
  std::optional<GAG_SUBTYPE> subtype;   // set only when the text names one

  // The sub-kind the request runs with: its own, else the file's `gag_subtype`, else HOT.
  GAG_SUBTYPE resolved_subtype(std::optional<GAG_SUBTYPE> file_default = std::nullopt) const;

  // The name of the request in every message: its short form in lower case, the token as
  // written. Only the kinds whose list depends on a sub-kind show one ("tag:cats:hot",
  // "interest:pics:fresh", "default:trending"); the user kinds and post_comments never do
  // ("user_likes:jo", "post_comments:aXYZ"), so two requests that fetch the same list always
  // share a label. A label read back as a request gives the same request.
  std::string label(std::optional<GAG_SUBTYPE> file_default = std::nullopt) const;

  bool operator==(const WrittenRequest&) const = default;
};

// A request text that cannot be read. `why` is a short reason in lower case; `where` names the
// place the text came from ("argument 2", "list.txt:7"), empty when the reader did not know it.
class RequestError : public Error {
 public:
  RequestError(std::string text, std::string why, std::string where = "");
  const std::string& text() const noexcept { return text_; }
  const std::string& why() const noexcept { return why_; }
  const std::string& where() const noexcept { return where_; }

 private:
  std::string text_;
  std::string why_;
  std::string where_;
};

// Reads one request. `site_host` is the configured host of the service, whose addresses are
// taken besides those of WEB_HOST. Throws RequestError (without `where`) for anything else.
WrittenRequest read_request(std::string_view text, std::string_view site_host = WEB_HOST);

// The line that reports a request that cannot be read:
// gagfetch: error: {where}: cannot read the request "{text}": {why}
// with the text (and the reason, which may quote it) fit for the console.
std::string request_error_line(std::string_view where, std::string_view text, std::string_view why);
std::string request_error_line(const RequestError& error);

// The requests of a request file, one a line, in order: a byte order mark before the first line,
// surrounding blanks and a trailing CR are dropped; blank lines and lines starting with "#" are skipped. `name` is what errors call
// the file. Throws RequestError with `where` "{name}:{line}" for the first line that cannot be
// read, FileError when reading fails.
std::vector<WrittenRequest> read_requests(std::istream& in, const std::string& name, std::string_view site_host = WEB_HOST);

// The same for the file at `path`, or standard input when `path` is "-" (then called "-"): a
// regular file or a pipe of at most 16 MiB, as a configuration file is read. Throws FileError
// "{name}: {why}" when the file cannot be opened or read or is of another kind or larger.
std::vector<WrittenRequest> read_request_file(const std::string& path, std::string_view site_host = WEB_HOST);

// The requests with the first of each label kept, in order.
std::vector<WrittenRequest> unique_requests(const std::vector<WrittenRequest>& requests,
                                     std::optional<GAG_SUBTYPE> file_default = std::nullopt);

}  // namespace gagfetch
