/*
 * Turns the text of a request (an address on the site, a short form KIND:TOKEN[:SUB], or a
 * sub-kind alone) into a WrittenRequest of kind, token and optional sub-kind. read_request picks
 * the reader through looks_like_address, with a special case for post_comments followed by an
 * address. read_requests applies it line by line, skipping blank and # lines and rewrapping each
 * RequestError with the source name and line number. unique_requests then drops requests whose
 * labels match once the sub-kind default is filled in.
 */
#include "request_args.h"

#include <sstream>
#include <unordered_set>
#include <utility>

#include "config_file.h"
#include "text.h"

namespace gagfetch {

namespace {

// The kinds whose lists are read from /u/NAME/LIST, matched against each kind's user_list_type.
constexpr GAG_TYPE USER_KINDS[] = {GAG_TYPE::USER_POSTS, GAG_TYPE::USER_LIKES, GAG_TYPE::USER_COMMENTS,
                                   GAG_TYPE::USER_SAVED};

// Whether the list of the kind depends on a sub-kind, which its label then shows.
bool takes_subtype(GAG_TYPE kind) {
  // Only these kinds carry a sub-kind in their label; for the others it is ignored.
  return kind == GAG_TYPE::TAG || kind == GAG_TYPE::INTEREST || kind == GAG_TYPE::DEFAULT;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<GAG_TYPE> kind_named(std::string_view word) {
  for (GAG_TYPE kind : ALL_GAG_TYPES) {
    // The first kind whose lower_name matches, ignoring case, wins.
    if (equal_ignoring_case(word, lower_name(kind))) return kind;
  }
  return std::nullopt;
}

std::optional<GAG_SUBTYPE> subtype_named(std::string_view word) {
  for (GAG_SUBTYPE sub : ALL_GAG_SUBTYPES) {
    if (equal_ignoring_case(word, value(sub))) return sub;
  }
  return std::nullopt;
}

std::string kind_list() {
  std::string out;
  for (GAG_TYPE kind : ALL_GAG_TYPES) out += (out.empty() ? "" : ", ") + lower_name(kind);
  return out;
}

std::string subtype_list() {
  std::string out;
  for (GAG_SUBTYPE sub : ALL_GAG_SUBTYPES) out += (out.empty() ? "" : ", ") + std::string(value(sub));
  return out;
}

// A failure to read `text`, thrown to the reader's caller.
[[noreturn]] void refuse(std::string_view text, std::string why) { throw RequestError(std::string(text), std::move(why)); }

GAG_SUBTYPE subtype_or_refuse(std::string_view text, std::string_view word) {
  // An empty sub-kind arrives from texts such as "tag:cats:" or a trailing "/tag/cats/x" part that
  // decodes to nothing.
  if (word.empty()) refuse(text, "the sub-kind is empty; the sub-kinds are " + subtype_list());
  if (auto sub = subtype_named(word)) return *sub;
  refuse(text, "unknown sub-kind \"" + std::string(word) + "\"; the sub-kinds are " + subtype_list());
}

std::string token_or_refuse(std::string_view text, std::string_view token) {
  // token_fault gives an empty text for an acceptable token; any other text becomes the refusal
  // reason.
  if (std::string why = token_fault(token); !why.empty()) refuse(text, std::move(why));
  return std::string(token);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  // Empty parts are kept: "a::b" gives "a", "", "b", and "" gives one empty part, so parts[0]
  // always exists.
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Whether `authority` names the web host or the configured one, maybe with "www." or "m.", and
// maybe with the default port of its scheme written out (":443", ":80" for http).
bool is_site_host(std::string_view authority, std::string_view site_host, bool http = false) {
  std::string host = lower(authority);
  if (const std::string port = http ? ":80" : ":443"; host.ends_with(port)) {
    const std::string bare = host.substr(0, host.size() - port.size());
    if (is_site_host(bare, site_host, http)) return true;
  }
  for (std::string_view known : {WEB_HOST, site_host}) {
    // An empty configured host is skipped, so an empty authority never matches it.
    if (known.empty()) continue;
    const std::string name = lower(known);
    if (host == name || host == "www." + name || host == "m." + name) return true;
  }
  return false;
}

// Whether the text is written as an address rather than a short form: it has a scheme, or it
// starts with a host of the site followed by a path, query or fragment (or nothing).
bool looks_like_address(std::string_view text, std::string_view site_host) {
  if (text.find("://") != std::string_view::npos) return true;
  // Example: "tag:cats" has no slash, so its whole text is tested as a host, fails, and is read as
  // a short form.
  return is_site_host(text.substr(0, text.find_first_of("/?#")), site_host);
}

// Reads the site address `address`, which is the whole `text` or, for `post_comments:ADDRESS`,
// its part after the kind; then only a post's address (/gag/KEY) is taken.
WrittenRequest read_address(std::string_view text, std::string_view address, std::string_view site_host,
                            bool post_only) {
  std::string_view rest = address;
  bool http = false;
  // The scheme is compared ignoring case; only http sets the flag that makes ":80" the default
  // port.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (!equal_ignoring_case(scheme, "https") && !equal_ignoring_case(scheme, "http")) {
      refuse(text, "only http and https addresses are read");
    }
    http = equal_ignoring_case(scheme, "http");
    rest.remove_prefix(scheme_end + 3);
  }
  // Query and fragment are dropped before the host and path are split.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!is_site_host(authority, site_host, http)) {
    std::string hosts(WEB_HOST);
    // The configured host is named in the message only when it differs from the web host.
    if (!site_host.empty() && lower(site_host) != lower(WEB_HOST)) hosts += " or " + std::string(site_host);
    refuse(text, "the address is not on " + hosts);
  }
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // One trailing slash is dropped, so "/u/NAME/" reads as "/u/NAME"; a second leaves an empty
  // segment, refused below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string no_request =
      "the address names no request; the site's addresses read are /u/NAME, /u/NAME/posts, /u/NAME/likes, "
      "/u/NAME/comments, /u/NAME/saved, /tag/TAG, /interest/NAME";
  for (GAG_SUBTYPE sub : ALL_GAG_SUBTYPES) no_request += ", /" + std::string(value(sub));
  const std::string post_address =
      "post_comments takes a post's key or its address, https://" + std::string(WEB_HOST) + "/gag/KEY";
  if (path.empty()) refuse(text, post_only ? post_address : no_request);
  const std::vector<std::string_view> segments = split(path, '/');
  for (std::string_view segment : segments) {
    if (segment.empty()) refuse(text, "the address has an empty path segment");
  }
  const std::string_view word = segments[0];
  // Each token segment is percent-decoded before token_fault checks it.
  const auto token = [&](std::size_t at) { return token_or_refuse(text, percent_decode_bytes(segments[at])); };

  if (post_only) {
    // With post_comments only exactly /gag/KEY is taken; anything else is refused with the
    // expected form.
    if (equal_ignoring_case(word, "gag") && segments.size() == 2) {
      return WrittenRequest{GAG_TYPE::POST_COMMENTS, token(1), std::nullopt};
    }
    refuse(text, post_address);
  }
  if (equal_ignoring_case(word, "gag")) {
    // The hint shows the decoded key when the address has one, else the placeholder KEY.
    const std::string key = segments.size() >= 2 ? percent_decode_bytes(segments[1]) : "KEY";
    refuse(text, "a post's own media cannot be requested; post_comments:" + key + " saves the media of its comments");
  }
  if (segments.size() == 1) {
    // A one-segment path that names a sub-kind reads as default with it; any other single segment
    // falls through to the refusal.
    if (auto sub = subtype_named(word)) return WrittenRequest{GAG_TYPE::DEFAULT, "", sub};
  } else if (equal_ignoring_case(word, "u")) {
    if (segments.size() == 2) return WrittenRequest{GAG_TYPE::USER_POSTS, token(1), std::nullopt};
    if (segments.size() == 3) {
      for (GAG_TYPE kind : USER_KINDS) {
        // The third segment is compared with each user kind's list name ignoring case; no match
        // falls through to the refusal.
        if (equal_ignoring_case(segments[2], user_list_type(kind))) return WrittenRequest{kind, token(1), std::nullopt};
      }
    }
  } else if (equal_ignoring_case(word, "tag") || equal_ignoring_case(word, "interest")) {
    const GAG_TYPE kind = equal_ignoring_case(word, "tag") ? GAG_TYPE::TAG : GAG_TYPE::INTEREST;
    if (segments.size() == 2) return WrittenRequest{kind, token(1), std::nullopt};
    if (segments.size() == 3) {
      // The name is read first, so a faulty name is reported before a faulty sub-kind.
      std::string name = token(1);
      return WrittenRequest{kind, std::move(name), subtype_or_refuse(text, percent_decode_bytes(segments[2]))};
    }
  }
  // Every path shape not matched above ends here with the list of readable addresses.
  refuse(text, no_request);
}

WrittenRequest read_short_form(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ':');
  const std::string_view head = parts[0];
  const std::optional<GAG_TYPE> kind = kind_named(head);
  // A sub-kind alone is tried before a kind name, so a word that is both reads as default with
  // that sub-kind.
  if (parts.size() == 1) {
    if (auto sub = subtype_named(head)) return WrittenRequest{GAG_TYPE::DEFAULT, "", sub};
    if (kind == GAG_TYPE::DEFAULT) refuse(text, "default needs a sub-kind: default:SUB");
    if (kind) refuse(text, lower_name(*kind) + " needs a token: " + lower_name(*kind) + ":TOKEN");
    refuse(text, "not a request; write KIND:TOKEN, a sub-kind alone (" + subtype_list() + ") or an address of " +
                     std::string(WEB_HOST));
  }
  // From here at least two parts exist, so parts[1] may be read.
  if (!kind) refuse(text, "unknown kind \"" + std::string(head) + "\"; the kinds are " + kind_list());
  const std::string word = lower_name(*kind);
  if (*kind == GAG_TYPE::DEFAULT) {
    // Example: "default:hot:x" is refused; default takes a sub-kind only, never a token.
    if (parts.size() > 2) refuse(text, "too many \":\" parts; write default:SUB");
    return WrittenRequest{GAG_TYPE::DEFAULT, "", subtype_or_refuse(text, parts[1])};
  }
  if (takes_subtype(*kind)) {
    // Kinds with sub-kinds take two or three parts; "tag:cats:hot:x" has four and is refused.
    if (parts.size() > 3) refuse(text, "too many \":\" parts; write " + word + ":TOKEN or " + word + ":TOKEN:SUB");
    std::string token = token_or_refuse(text, parts[1]);
    std::optional<GAG_SUBTYPE> sub;
    if (parts.size() == 3) sub = subtype_or_refuse(text, parts[2]);
    return WrittenRequest{*kind, std::move(token), sub};
  }
  // Any other kind takes exactly KIND:TOKEN.
  if (parts.size() > 2) {
    refuse(text, "too many \":\" parts; write " + word + ":TOKEN (" + word + " takes no sub-kind)");
  }
  return WrittenRequest{*kind, token_or_refuse(text, parts[1]), std::nullopt};
}

std::string error_message(std::string_view where, std::string_view text, std::string_view why) {
  // Both the request and the reason pass through printable before they reach the message.
  std::string message = "cannot read the request \"" + printable(text) + "\": " + printable(why);
  return where.empty() ? message : std::string(where) + ": " + message;
}

}  // namespace

GAG_SUBTYPE WrittenRequest::resolved_subtype(std::optional<GAG_SUBTYPE> file_default) const {
  // The request's own sub-kind wins, then the file's default, then HOT.
  return subtype.value_or(file_default.value_or(GAG_SUBTYPE::HOT));
}

std::string WrittenRequest::label(std::optional<GAG_SUBTYPE> file_default) const {
  const std::string sub(value(resolved_subtype(file_default)));
  // A default request's label holds only its sub-kind; its token is always empty.
  if (kind == GAG_TYPE::DEFAULT) return "default:" + sub;
  std::string out = lower_name(kind) + ":" + token;
  // The sub-kind is always resolved here, so a tag request without one and one naming HOT get the
  // same label.
  if (takes_subtype(kind)) out += ":" + sub;
  return out;
}

RequestError::RequestError(std::string text, std::string why, std::string where)
    : Error("RequestError", error_message(where, text, why)),
      text_(std::move(text)),
      why_(std::move(why)),
      where_(std::move(where)) {}

WrittenRequest read_request(std::string_view text, std::string_view site_host) {
  // read_requests never passes an empty text here, since it skips blank lines first.
  if (text.empty()) refuse(text, "the request is empty");
  // A post's address stands for its key: post_comments:https://9gag.com/gag/KEY.
  constexpr std::string_view post_comments = "post_comments:";
  // The prefix is matched ignoring case and something must follow it; a rest that is not an
  // address falls through to the short form, which reads it as a key.
  if (text.size() > post_comments.size() && equal_ignoring_case(text.substr(0, post_comments.size()), post_comments)) {
    const std::string_view rest = text.substr(post_comments.size());
    if (looks_like_address(rest, site_host)) return read_address(text, rest, site_host, true);
  }
  if (looks_like_address(text, site_host)) return read_address(text, text, site_host, false);
  return read_short_form(text);
}

std::string request_error_line(std::string_view where, std::string_view text, std::string_view why) {
  return "gagfetch: error: " + error_message(where, text, why);
}

std::string request_error_line(const RequestError& error) {
  return request_error_line(error.where(), error.text(), error.why());
}

std::vector<WrittenRequest> read_requests(std::istream& in, const std::string& name, std::string_view site_host) {
  std::vector<WrittenRequest> requests;
  std::string line;
  // Every line is numbered, blank and comment lines too, so the number in an error is the line in
  // the file.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::string_view text = line;
    // Editors that save "UTF-8 with BOM" put an invisible mark before the first request.
    if (number == 1 && text.starts_with(config_file::kByteOrderMark)) text.remove_prefix(config_file::kByteOrderMark.size());
    // A carriage return is dropped so that files with CRLF line ends read the same.
    if (text.ends_with('\r')) text.remove_suffix(1);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    // Spaces and tabs are trimmed at both ends; find_first_not_of has already proved the rest not
    // blank.
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // Tested after trimming, so indented # lines are comments too.
    if (text.starts_with('#')) continue;
    try {
      requests.push_back(read_request(text, site_host));
    } catch (const RequestError& error) {
      // The error is thrown again with the source name and line number as its place, keeping its
      // text and reason.
      throw RequestError(error.text(), error.why(), name + ":" + std::to_string(number));
    }
  }
  // Only bad() counts as a failure; getline stopping at the end of the input sets eof and fail,
  // not bad.
  if (in.bad()) throw FileError("cannot read " + printable(name));
  return requests;
}

std::vector<WrittenRequest> read_request_file(const std::string& path, std::string_view site_host) {
  // Read as a configuration file is, within the same bound: a device such as /dev/zero or a
  // FIFO nobody writes to is refused rather than read until memory or patience runs out.
  const config_file::Source source = config_file::load(path, config_file::Reading{"a request file", "-"});
  std::istringstream in(source.text);
  // Errors name source.name, the name the loader gives the source.
  return read_requests(in, source.name, site_host);
}

std::vector<WrittenRequest> unique_requests(const std::vector<WrittenRequest>& requests, std::optional<GAG_SUBTYPE> file_default) {
  std::vector<WrittenRequest> kept;
  std::unordered_set<std::string> labels;
  for (const WrittenRequest& request : requests) {
    // The first request with each label is kept in input order; later duplicates are dropped.
    if (labels.insert(request.label(file_default)).second) kept.push_back(request);
  }
  return kept;
}

}  // namespace gagfetch
