#include "download_posts_media.h"

#include <string_view>

#include "errors.h"
#include "text.h"
#include "finder_loop.h"
#include "service_json.h"

namespace gagfetch {

using nlohmann::ordered_json;

namespace {

bool ends_with_sv(std::string_view name) { return name.ends_with("sv"); }

// The next page's cursor as it goes after the "?" of the next address (and into the archive).
// The service sends it percent-encoded as a whole ("after%3Dx%26c%3D10"), which is decoded
// once; a cursor that already reads as a query ("after=ab%2Bcd&c=10") is its own query, and
// decoding it again would turn its %2B into a "+" that the service reads as a blank.
std::string cursor_from_service(const std::string& sent) {
  if (sent.find_first_of("=&") != std::string::npos) return sent;
  return percent_decode(sent);
}

// A media name's size rank as digits without leading zeros ("" for rank 0), so that ranks of
// any length compare exactly.
std::string rank_digits(std::string_view number_part) {
  if (number_part.empty()) return "";
  for (char c : number_part) {
    if (c < '0' || c > '9') return "";
  }
  const auto first = number_part.find_first_not_of('0');
  return first == std::string_view::npos ? "" : std::string(number_part.substr(first));
}

bool rank_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The candidate named `preferred` when there is one, else the one of largest rank, the first
// in document order among equals.
std::optional<std::string> pick(const std::vector<std::string>& candidates, std::string_view preferred,
                                std::size_t suffix_length) {
  if (candidates.empty()) return std::nullopt;
  for (const auto& name : candidates) {
    if (name == preferred) return name;
  }
  const std::string* best = nullptr;
  std::string best_rank;
  for (const auto& name : candidates) {
    std::string_view middle;
    if (name.size() > 5 + suffix_length) middle = std::string_view(name).substr(5, name.size() - 5 - suffix_length);
    std::string rank = rank_digits(middle);
    if (best == nullptr || rank_less(best_rank, rank)) {
      best = &name;
      best_rank = std::move(rank);
    }
  }
  return *best;
}

// The id as a message shows it: never serialised, since the service may nest it deeper than
// any stack, and never with control characters that the terminal would obey.
std::string post_id_text(const ordered_json& post) {
  const auto it = post.find("id");
  if (it == post.end() || it->is_null()) return "unknown";
  return it->is_string() ? printable(it->get_ref<const std::string&>()) : json_kind(*it);
}

// The address of a chosen media entry; a null address counts as empty.
std::string entry_url(const ordered_json& images, const std::string& name) {
  const ordered_json& entry = images.at(name);
  if (!entry.is_object()) throw JSONError("media entry \"" + printable(name) + "\" is not an object");
  const auto it = entry.find("url");
  if (it == entry.end()) throw JSONError("media entry \"" + printable(name) + "\" has no \"url\"");
  if (it->is_null()) return "";
  if (!it->is_string()) throw JSONError("media entry \"" + printable(name) + "\" has a \"url\" that is not text");
  return it->get<std::string>();
}

// When the post was made, in seconds since 1970; none when it does not say, or not as a whole
// number.
std::optional<std::int64_t> post_created(const ordered_json& post) {
  const auto created = post.find("creationTs");
  if (created == post.end() || !created->is_number_integer()) return std::nullopt;
  return created->get<std::int64_t>();
}

// What a post says of itself, for the archive. Fields of another kind than expected are left
// out: the media matter, the facts only help to show them.
PostFacts post_facts(const ordered_json& post, const std::string& id, const std::string& site_host) {
  PostFacts facts;
  facts.post_id = id;
  if (const auto title = post.find("title"); title != post.end() && title->is_string()) {
    facts.title = title->get<std::string>();
  }
  facts.created = post_created(post);
  ordered_json tags = ordered_json::array();
  if (const auto listed = post.find("tags"); listed != post.end() && listed->is_array()) {
    for (const ordered_json& tag : *listed) {
      if (tag.is_string()) {
        tags.push_back(tag);
      } else if (tag.is_object() && tag.contains("key") && tag["key"].is_string()) {
        tags.push_back(tag["key"]);
      }
    }
  }
  facts.tags = tags.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  const auto url = post.find("url");
  if (url != post.end() && url->is_string() &&
      (url->get_ref<const std::string&>().starts_with("https://") ||
       url->get_ref<const std::string&>().starts_with("http://"))) {
    facts.page_url = url->get<std::string>();
  } else {
    facts.page_url = "https://" + site_host + "/gag/" + percent_encode_segment(id);
  }
  return facts;
}

}  // namespace

MediaChoice choose_media(const ordered_json& images, bool get_image_only, bool get_image_with_video) {
  std::vector<std::string> videos, pictures;
  for (const auto& [name, entry] : images.items()) {
    (ends_with_sv(name) ? videos : pictures).push_back(name);
  }
  MediaChoice choice;
  if (!get_image_only) choice.video = pick(videos, "imageXLargesv", 2);
  if (get_image_only || get_image_with_video || !choice.video) choice.image = pick(pictures, "imageXLarge", 0);
  return choice;
}

std::string handle_posts_page(const std::string& body, FoundMedia& found, LockedList& logq, bool get_image_only,
                              bool get_image_with_video, const MetadataWriter* metadata, const std::string& site_host) {
  ordered_json doc = parse_service_json(body);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    throw JSONError("response has no \"data\" object");
  }
  const ordered_json& data = doc["data"];
  if (!data.contains("posts") || !data["posts"].is_array()) throw JSONError("response has no \"data.posts\" array");

  for (const ordered_json& post : data["posts"]) {
    if (!post.is_object()) throw JSONError("a post is not an object");
    if (!post.contains("images") || !post["images"].is_object()) {
      throw JSONError("post " + post_id_text(post) + " has no \"images\" object");
    }
    const ordered_json& images = post["images"];
    const MediaChoice choice = choose_media(images, get_image_only, get_image_with_video);
    std::vector<Item> batch;
    const auto id = post.find("id");
    const std::string id_text = id != post.end() && id->is_string() ? id->get<std::string>() : std::string();
    const std::optional<std::int64_t> created = post_created(post);
    bool gave = false;
    for (const auto& chosen : {choice.image, choice.video}) {
      if (!chosen) continue;
      std::string url = entry_url(images, *chosen);
      // An address this run has already is neither found nor queued again.
      if (!found.add(url, id_text, created)) continue;
      gave = true;
      if (!url.empty()) batch.push_back("Found (for post " + post_id_text(post) + "): " + printable(url));
    }
    if (gave && found.keeps_posts() && !id_text.empty()) found.add_post(post_facts(post, id_text, site_host));
    // A post's image and video messages stay together in the log.
    logq.put_many(std::move(batch));
    if (metadata != nullptr && (choice.image || choice.video)) metadata->write_or_tell(post, "id", "post", created);
  }

  const auto cursor = data.find("nextCursor");
  if (cursor == data.end()) return "";
  if (!cursor->is_string()) throw JSONError("\"data.nextCursor\" is not text");
  return cursor_from_service(cursor->get<std::string>());
}

PageOutcome<std::string> get_next_list(const FinderJob& job, const std::string& url, const std::string& method,
                                       const std::string& nextCursor) {
  const std::string address = url + "?" + encode_cursor(nextCursor);
  job.data_urls->push_back(address);
  job.reporter->line("Getting data from " + address);
  const Result<std::string> body = fetch_list_page(job, ListRequest{method, address, job.headers, "", address});
  if (!body.ok()) return failed_page<std::string>(body.failure());
  std::string next;
  try {
    next = handle_posts_page(body.value(), *job.found, job.reporter->log(), job.get_image_only,
                             job.get_image_with_video, job.metadata.get(), job.site_host);
  } catch (const std::exception&) {
    return {std::nullopt, unreadable_page_report(std::current_exception(), address)};
  }
  job.reporter->page_done();
  if (next.empty()) return {};
  return {std::move(next), std::nullopt};
}

void find_media_urls_from_all_userstuff(const FinderJob& job) {
  const Request& request = job.request;
  const auto endpoint = get_url_and_method(request.kind, request.token, request.subkind, job.site_host);
  if (!endpoint) throw ValueError(std::string(name(request.kind)) + " has no posts list");
  const std::string& url = endpoint->first;
  const std::string& method = endpoint->second;
  const std::string kind = lower_name(request.kind);
  const std::string& token = request.token;
  const FinderMessages messages{
      "Stopping thread for getting media for " + kind + " for " + token + "...",
      "Finding next set for URLs for " + kind + " for " + token + "...",
      "Done finding media URLs for " + kind + "/" + token + "!\n",
  };
  page_through<std::string>(job, messages, "",
                            stopping_at_saved<std::string>(
                                job,
                                [&](const std::string& cursor) { return get_next_list(job, url, method, cursor); },
                                CursorCodec<std::string>{[](const std::string& c) { return c; },
                                                         [](const std::string& text) { return text; }}));
}

}  // namespace gagfetch
