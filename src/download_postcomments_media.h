// The comment finder: pages through the comments of one post and queues every form of every
// medium attached to them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_loop.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"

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

// Where the first page of comments starts: the comment API of `access`, its first 50.
Nextt first_nextt(const CommentAccess& access);

// The form body of a comment page request, every value form-encoded, and the same text with the
// auth value masked, as the log and the request list show it.
std::string comment_form_body(const Nextt& nextt, const std::string& post_key, const std::string& auth_key,
                              const std::string& site_host);
std::string mask_auth(const std::string& body);

// The distinct media addresses of a comment page, in order of first appearance; with `giving`,
// also the comments that list at least one address (a repeated one too), in order; with
// `comment_ids`, the id of the comment that first gave each address, beside it. Throws
// JSONError for a page not of the expected form.
std::vector<std::string> collect_comment_media(const nlohmann::ordered_json& page,
                                               std::vector<const nlohmann::ordered_json*>* giving = nullptr,
                                               std::vector<std::string>* comment_ids = nullptr);

// The next record from a continuation text ("type=..&next=..&appId=..&url=..&count=.."), by
// position, each value percent-decoded to its bytes (UTF-8 or not). Throws ValueError for an item without "=" or other than five items.
Nextt parse_continuation(const std::string& next);
// A record as a continuation text that parse_continuation reads back; it holds no credential.
std::string continuation_text(const Nextt& nextt);

// Logs the media of a comment page `body` and adds them, with their comments' ids, to `found`
// (an address the run has already is left out, line and all), and gives the continuation,
// nothing when the list ends. With `metadata`, each comment that lists a medium is then written
// beside the media as "{commentId}.json". When `found` keeps posts, each such comment adds its
// facts: its text, and the post's page on `site_host`.
std::optional<Nextt> handle_comment_page(const std::string& body, const std::string& post_key, FoundMedia& found,
                                         LockedList& logq, const MetadataWriter* metadata = nullptr,
                                         const std::string& site_host = "");

// Fetches and handles one page of the comments of the job's post.
PageOutcome<Nextt> get_next_list(const FinderJob& job, const Nextt& nextt);

// The comment finder, run on a worker thread of its own.
void find_media_urls_from_all_postcomments(const FinderJob& job);

}  // namespace gagfetch
