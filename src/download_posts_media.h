// The posts finder: pages through a posts list (user posts, likes, comments and saved posts,
// a tag, an interest or a default feed) and queues the largest image and video of each post.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "finder_loop.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"

namespace gagfetch {

// The media of one post to queue, by member name of its "images" object; nothing where the
// post has no candidate of that sort or the switches leave it out.
struct MediaChoice {
  std::optional<std::string> image;
  std::optional<std::string> video;
};

// The largest image and video of a post's `images` object, as the two switches say. Ties go
// to the first name in document order.
MediaChoice choose_media(const nlohmann::ordered_json& images, bool get_image_only, bool get_image_with_video);

// Logs the chosen media of a posts page `body` and adds them, with their posts' ids, to `found`
// (an address the run has already is left out, line and all), and gives the cursor of the next
// page (empty: none): decoded once when the service percent-encoded it as a whole, as sent when
// it already reads as a query. With `metadata`, each post with a chosen medium is also written
// beside the media as "{id}.json". When `found` keeps posts, each post that gave a medium adds
// its facts, its page on `site_host` unless it names its own. Throws JSONError for a body that
// is not JSON or not of the form expected; what was found, logged and written before stays.
std::string handle_posts_page(const std::string& body, FoundMedia& found, LockedList& logq, bool get_image_only,
                              bool get_image_with_video, const MetadataWriter* metadata = nullptr,
                              const std::string& site_host = "");

// Fetches one page of `url` after `nextCursor` and handles it.
PageOutcome<std::string> get_next_list(const FinderJob& job, const std::string& url, const std::string& method,
                                       const std::string& nextCursor);

// The posts finder, run on a worker thread of its own.
void find_media_urls_from_all_userstuff(const FinderJob& job);

}  // namespace gagfetch
