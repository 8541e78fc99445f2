#include "download_postcomments_media.h"

#include <unordered_set>

#include "errors.h"
#include "text.h"
#include "finder_loop.h"
#include "service_json.h"

namespace gagfetch {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view AUTH_MASK = "********";

// A field that must be of `kind` when present; null counts as present.
const ordered_json* optional_field(const ordered_json& parent, const char* name, ordered_json::value_t kind,
                                   const char* where) {
  const auto it = parent.find(name);
  if (it == parent.end()) return nullptr;
  if (it->type() != kind) throw JSONError(std::string(where) + " is not " + (kind == ordered_json::value_t::array ? "an array" : "an object"));
  return &*it;
}

// A form's address as collected: a null counts as empty, and a value that is no text is shown by
// its kind (never serialised: the service may nest it deeper than any stack).
std::string url_text(const ordered_json& url) {
  if (url.is_string()) return url.get<std::string>();
  if (url.is_null()) return "";
  return json_kind(url);
}

}  // namespace

Nextt first_nextt(const CommentAccess& access) {
  return Nextt{"hot", "", access.appId, "https://" + access.comment_host + "/v2/comment-list.json", "50"};
}

std::string comment_form_body(const Nextt& nextt, const std::string& post_key, const std::string& auth_key,
                              const std::string& site_host) {
  // Every value is form-encoded: an auth key or a continuation holding "+", "&", "%" or "="
  // would otherwise reach the service as another value, or split into fields of its own.
  const auto field = [](std::string_view key, std::string_view value) {
    std::string text(key);
    text += '=';
    text += percent_encode_segment(value);
    return text;
  };
  std::string body = field("appId", nextt.appId) + "&" + field("count", nextt.count) + "&" + field("type", nextt.type);
  if (!nextt.next.empty()) {
    body += "&" + field("next", nextt.next);
  } else {
    body += "&" + field("viewMode", "list") + "&" + field("postKey", post_key);
  }
  body += "&" + field("url", "http://" + site_host + "/gag/" + post_key);
  body += "&" + field("origin", "https://" + site_host);
  body += "&" + field("auth", auth_key);
  return body;
}

std::string mask_auth(const std::string& body) {
  // The auth field is always the last one.
  const auto at = body.rfind("&auth=");
  if (at == std::string::npos) return body;
  return body.substr(0, at) + "&auth=" + std::string(AUTH_MASK);
}

std::vector<std::string> collect_comment_media(const ordered_json& page, std::vector<const ordered_json*>* giving,
                                               std::vector<std::string>* comment_ids) {
  if (!page.is_object()) throw JSONError("response is not an object");
  const auto payload = page.find("payload");
  if (payload == page.end() || !payload->is_object()) throw JSONError("response has no \"payload\" object");
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  const ordered_json* comments = optional_field(*payload, "comments", ordered_json::value_t::array, "\"payload.comments\"");
  if (comments == nullptr) return found;
  for (const ordered_json& comment : *comments) {
    if (!comment.is_object()) throw JSONError("a comment is not an object");
    const ordered_json* media = optional_field(comment, "media", ordered_json::value_t::array, "a comment's \"media\"");
    if (media == nullptr) continue;
    bool gives = false;
    for (const ordered_json& medium : *media) {
      if (!medium.is_object()) throw JSONError("a comment's medium is not an object");
      const ordered_json* forms =
          optional_field(medium, "imageMetaByType", ordered_json::value_t::object, "\"imageMetaByType\"");
      if (forms == nullptr) continue;
      const bool has_xlarge = forms->contains("imageXLarge");
      for (const auto& [name, entry] : forms->items()) {
        if (!entry.is_object()) continue;
        if (name == "image" && has_xlarge) continue;  // the larger form of the same picture is taken
        const auto url = entry.find("url");
        if (url == entry.end()) throw JSONError("media form \"" + printable(name) + "\" has no \"url\"");
        std::string address = url_text(*url);
        gives = true;
        if (seen.insert(address).second) {
          found.push_back(std::move(address));
          if (comment_ids != nullptr) {
            const auto id = comment.find("commentId");
            comment_ids->push_back(id != comment.end() && id->is_string() ? id->get<std::string>() : std::string());
          }
        }
      }
    }
    if (gives && giving != nullptr) giving->push_back(&comment);
  }
  return found;
}

Nextt parse_continuation(const std::string& next) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (;;) {
    const auto amp = next.find('&', start);
    const std::string item = next.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = item.find('=');
    if (eq == std::string::npos) throw ValueError("continuation item \"" + printable(item) + "\" has no \"=\"");
    const auto eq2 = item.find('=', eq + 1);
    // The bytes as the service meant them, UTF-8 or not: the next request form-encodes them
    // again, and the archive keeps them encoded.
    values.push_back(
        percent_decode_bytes(item.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (values.size() != 5) {
    throw ValueError("continuation has " + std::to_string(values.size()) + " items instead of 5");
  }
  return Nextt{values[0], values[1], values[2], values[3], values[4]};
}

std::string continuation_text(const Nextt& nextt) {
  return "type=" + percent_encode_segment(nextt.type) + "&next=" + percent_encode_segment(nextt.next) +
         "&appId=" + percent_encode_segment(nextt.appId) + "&url=" + percent_encode_segment(nextt.url) +
         "&count=" + percent_encode_segment(nextt.count);
}

std::optional<Nextt> handle_comment_page(const std::string& body, const std::string& post_key, FoundMedia& found,
                                         LockedList& logq, const MetadataWriter* metadata, const std::string& site_host) {
  const ordered_json page = parse_service_json(body);
  std::vector<const ordered_json*> giving;
  std::vector<std::string> ids;
  const bool facts = found.keeps_posts();
  const std::vector<std::string> addresses =
      collect_comment_media(page, metadata != nullptr || facts ? &giving : nullptr, &ids);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    // An address this run has already is neither found nor queued again.
    if (!found.add(address, ids[i])) continue;
    logq.put("Found for post " + post_key + ": " + printable(address));
  }
  if (facts) {
    for (const ordered_json* comment : giving) {
      const auto id = comment->find("commentId");
      if (id == comment->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      PostFacts post;
      post.post_id = id->get<std::string>();
      if (const auto text = comment->find("text"); text != comment->end() && text->is_string()) {
        post.title = text->get<std::string>();
      }
      post.page_url = "https://" + site_host + "/gag/" + percent_encode_segment(post_key);
      found.add_post(std::move(post));
    }
  }
  if (metadata != nullptr) {
    for (const ordered_json* comment : giving) metadata->write_or_tell(*comment, "commentId", "comment");
    giving.clear();
  }
  const ordered_json& payload = page.at("payload");
  const auto next = payload.find("next");
  if (next == payload.end() || next->is_null()) return std::nullopt;
  if (!next->is_string()) throw JSONError("\"payload.next\" is not text");
  const std::string text = next->get<std::string>();
  if (text.empty()) return std::nullopt;
  return parse_continuation(text);
}

PageOutcome<Nextt> get_next_list(const FinderJob& job, const Nextt& nextt) {
  const std::string& post_key = job.request.token;
  const std::string body = comment_form_body(nextt, post_key, job.comments.auth_key, job.site_host);
  // Every request goes to the first record's endpoint, whatever a continuation says.
  const std::string endpoint = first_nextt(job.comments).url;
  const std::string shown = endpoint + "?" + mask_auth(body);
  job.data_urls->push_back(shown);
  job.reporter->line("Getting data from " + printable(shown));
  // The address a failure names is the endpoint alone: the form body holds the auth value.
  const Result<std::string> response = fetch_list_page(job, ListRequest{"POST", endpoint, job.headers, body, endpoint});
  if (!response.ok()) return failed_page<Nextt>(response.failure());
  PageOutcome<Nextt> page;
  try {
    page.next = handle_comment_page(response.value(), post_key, *job.found, job.reporter->log(),
                                    job.metadata.get(), job.site_host);
  } catch (const std::exception&) {
    // A page whose media were found was listed, even when what it says of the next one is bad.
    if (!job.found->addresses().empty()) job.reporter->page_done();
    return {std::nullopt, unreadable_page_report(std::current_exception(), endpoint)};
  }
  job.reporter->page_done();
  return page;
}

void find_media_urls_from_all_postcomments(const FinderJob& job) {
  const std::string& post_key = job.request.token;
  const FinderMessages messages{
      "Stopping thread for getting comment-media for post " + post_key + "...",
      "Finding next set of URLs for comment-media for post " + post_key + "...",
      "Done finding comment-media URLs for post " + post_key + "!\n",
  };
  page_through<Nextt>(job, messages, first_nextt(job.comments),
                      stopping_at_saved<Nextt>(
                          job, [&](const Nextt& nextt) { return get_next_list(job, nextt); },
                          CursorCodec<Nextt>{continuation_text, parse_continuation}));
}

}  // namespace gagfetch
