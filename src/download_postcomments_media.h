// The comment finder: pages through the comments of one post and queues every form of every
// medium attached to them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_loop.h"
#include "settings.h"
#include "signal_event.h"
#include "utils.h"

namespace gagfetch {

// Where the next comment page starts, by position as the service's continuation gives it.
struct Nextt {
  std::string type;
  std::string next;
  std::string appId;
  std::string url;
  std::string count;
  bool operator==(const Nextt&) const = default;
};

// Takes `appId` and `auth_key` from the configuration as read at program start; they serve
// every comment request of the process.
void init_postcomments(const Settings& first_reading);
const Nextt& first_nextt();

// The form body of a comment page request, and the same text with the auth value masked, as
// the log and the request list show it.
std::string comment_form_body(const Nextt& nextt, const std::string& post_key, const std::string& auth_key,
                              const std::string& site_host);
std::string mask_auth(const std::string& body);

// The distinct media addresses of a comment page, in order of first appearance; with `giving`,
// also the comments that list at least one address (a repeated one too), in order. Throws
// JSONError for a page not of the expected form.
std::vector<std::string> collect_comment_media(const nlohmann::ordered_json& page,
                                               std::vector<const nlohmann::ordered_json*>* giving = nullptr);

// The next record from a continuation text ("type=..&next=..&appId=..&url=..&count=.."), by
// position. Throws ValueError for an item without "=" or other than five items.
Nextt parse_continuation(const std::string& next);

// Logs and queues the media of a comment page `body` and gives the continuation, nothing when
// the list ends. With `metadata`, each comment that lists a medium is then written beside the
// media as "{commentId}.json".
std::optional<Nextt> handle_comment_page(const std::string& body, const std::string& post_key, Inventory& media_urls,
                                         LockedList& logq, const MetadataWriter* metadata = nullptr);

// Fetches and handles one page of the comments of `post_key`.
std::optional<Nextt> get_next_list(const std::string& post_key, const Nextt& nextt, Inventory& media_urls,
                                   DataUrls& data_urls, LockedList& logq, const FinderConfig& config);

// The comment finder, run on a worker thread of its own. The two switches have no effect on
// comment media.
void find_media_urls_from_all_postcomments(std::string post_key, InventoryPtr media_urls, DataUrlsPtr data_urls,
                                           LogPtr logq, SignalPtr continue_find, SignalPtr request_stop,
                                           SignalPtr find_cycle_done, bool get_image_only, bool get_image_with_video,
                                           FinderConfigPtr config);

}  // namespace gagfetch
