#include "gallery.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "archive_run.h"
#include "console.h"
#include "errors.h"
#include "files.h"
#include "html.h"
#include "outcome.h"
#include "terminal.h"
#include "text.h"
#include "thumbnails.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;

constexpr const char* THUMBS = "thumbs";
constexpr const char* STYLE = "style.css";
constexpr const char* INDEX = "index.html";

// Only what the pages need: pictures and the stylesheet from the gallery's own place, nothing
// else at all, so that a text that slipped through could still run nothing.
constexpr const char* POLICY = "default-src 'none'; img-src 'self'; style-src 'self'; media-src 'self'";

std::string head(const std::string& title, const std::string& style_href) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += POLICY;
  out += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  out += html_escape(title);
  out += "</title>\n<link rel=\"stylesheet\" href=\"" + style_href + "\">\n</head>\n<body>\n";
  return out;
}

// A time as the pages show it, in a <time> that machines read too.
std::string time_element(std::int64_t time) {
  const std::string iso = archive_time_text(time);
  std::string shown = iso;
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  if (shown.ends_with('Z')) shown.replace(shown.size() - 1, 1, " UTC");
  return "<time datetime=\"" + iso + "\">" + shown + "</time>";
}

std::vector<std::string> tags_of(const std::string& json_text) {
  std::vector<std::string> tags;
  const nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const auto& tag : parsed) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

// Whether `inner` is `outer` or lies inside it, by their components.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last component of a path ending in '/'
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path normal_absolute(const std::string& path) {
  // An archive of the first schema may know a request without a folder.
  if (path.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal();
  if (fs::path canonical = fs::weakly_canonical(absolute, ec); !ec) absolute = canonical;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute;
}

void write_file(const fs::path& folder, const std::string& name, const std::string& content) {
  try {
    write_whole_file(folder.string(), name, content);
  } catch (const std::exception& e) {
    throw GalleryError("cannot write " + printable((folder / name).string()) + ": " + e.what());
  }
}

// The requests with what their pages show, in the archive's order.
std::vector<GalleryRequest> read_requests(ArchiveStore& store, const fs::path& gallery) {
  std::vector<ArchiveInfoRow> rows = store.info();
  const std::vector<std::string> names = request_folder_names(rows);
  std::vector<GalleryRequest> requests;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    GalleryRequest request;
    request.row = rows[i];
    request.folder_name = names[i];
    const RequestKey key{rows[i].label, rows[i].media_folder};
    std::unordered_map<std::string, PostFacts> posts;
    for (PostFacts& post : store.posts_of(key)) posts.emplace(post.post_id, std::move(post));
    const auto add_post = [&](GalleryEntry& entry, const std::string& post_id) {
      const auto post = posts.find(post_id);
      if (post == posts.end()) return;
      entry.title = post->second.title;
      entry.created = post->second.created;
      entry.tags = tags_of(post->second.tags);
      entry.page_url = post->second.page_url;
    };
    for (const MediaRecord& record : store.media_of(key)) {
      GalleryEntry entry;
      entry.file_name = record.file_name;
      entry.media_folder = record.media_folder;
      entry.time = record.time;
      entry.bytes = record.bytes;
      if (rows[i].last_run_start && record.time >= *rows[i].last_run_start) {
        entry.mark = GalleryMark::added;
        ++request.added;
      }
      entry.thumbnail = thumbnail_name(record.media_folder, record.file_name);
      std::error_code ec;
      entry.has_thumbnail = fs::exists(gallery / THUMBS / entry.thumbnail, ec);
      add_post(entry, record.post_id);
      request.entries.push_back(std::move(entry));
    }
    for (const PendingMedium& medium : store.pending(key)) {
      GalleryEntry entry;
      entry.file_name = medium.file_name;
      entry.media_folder = rows[i].media_folder;
      entry.saved = false;
      entry.time = medium.first_listed;
      entry.mark = medium.attempts > 0 && !medium.last_failure.empty() ? GalleryMark::failed : GalleryMark::pending;
      add_post(entry, medium.post_id);
      request.entries.push_back(std::move(entry));
    }
    order_entries(request.entries);
    requests.push_back(std::move(request));
  }
  return requests;
}

// Makes the thumbnails that are missing, `workers` at a time; gives the failures, in page order.
std::vector<std::string> make_thumbnails(std::vector<GalleryRequest>& requests, const fs::path& thumbs,
                                         long long workers) {
  std::vector<GalleryEntry*> missing;
  std::set<std::string> queued;
  for (GalleryRequest& request : requests) {
    for (GalleryEntry& entry : request.entries) {
      // Two requests of one folder share their media's thumbnails.
      if (entry.saved && !entry.has_thumbnail && queued.insert(entry.thumbnail).second) missing.push_back(&entry);
    }
  }
  std::vector<std::optional<std::string>> failures(missing.size());
  if (!missing.empty()) {
    start_thumbnails();
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      // A signal stops the thumbnails in order: those in hand are finished, no more are begun.
      const std::stop_token stop = interrupt::token();
      for (std::size_t i = next++; i < missing.size() && !stop.stop_requested(); i = next++) {
        const GalleryEntry& entry = *missing[i];
        failures[i] = make_thumbnail((fs::path(entry.media_folder) / entry.file_name).string(),
                                     (thumbs / entry.thumbnail).string());
      }
    };
    const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1LL, workers)), 1,
                                                      missing.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
  }
  std::vector<std::string> lines;
  std::set<std::string> made;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (failures[i]) {
      lines.push_back("gagfetch: gallery: " + printable(*failures[i]));
    } else if (std::error_code ec; fs::exists(thumbs / missing[i]->thumbnail, ec)) {
      made.insert(missing[i]->thumbnail);
    }
  }
  for (GalleryRequest& request : requests) {
    for (GalleryEntry& entry : request.entries) {
      if (made.contains(entry.thumbnail)) entry.has_thumbnail = true;
    }
  }
  return lines;
}

// Removes the pages of `folder` past `pages`, left by a refresh when the request had more.
void remove_stale_pages(const fs::path& folder, std::size_t pages) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with("page-") || !name.ends_with(".html")) continue;
    const std::string number = name.substr(5, name.size() - 10);
    if (number.empty() || number.size() > 9 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (std::stoul(number) > pages || std::stoul(number) == 0) fs::remove(item.path(), ec);
  }
}

std::string mark_word(GalleryMark mark) {
  switch (mark) {
    case GalleryMark::added: return "new";
    case GalleryMark::pending: return "pending";
    case GalleryMark::failed: return "failed";
    case GalleryMark::none: break;
  }
  return "";
}

std::string page_nav(std::size_t page, std::size_t pages) {
  std::string out = "<nav class=\"pages\">";
  if (page > 1) out += "<a rel=\"prev\" href=\"" + page_file_name(page - 1) + "\">previous</a> ";
  out += "<span>page " + std::to_string(page) + " of " + std::to_string(pages) + "</span>";
  if (page < pages) out += " <a rel=\"next\" href=\"" + page_file_name(page + 1) + "\">next</a>";
  return out + "</nav>\n";
}

std::string placeholder() { return "<div class=\"placeholder\">no preview</div>"; }

// `media_folder` is the entry's folder as the disk resolves it, as the gallery's own is.
std::string entry_html(const GalleryEntry& entry, const fs::path& media_folder, const fs::path& page_folder,
                       const std::string& thumbs_href) {
  std::string out = "<li class=\"card\">";
  const std::string picture = entry.has_thumbnail
                                  ? "<img src=\"" + thumbs_href + link_path(entry.thumbnail) + "\" alt=\"\" loading=\"lazy\">"
                                  : placeholder();
  if (entry.saved) {
    const fs::path file = (media_folder / entry.file_name).lexically_normal();
    out += "<a class=\"file\" href=\"" + html_escape(link_path(file.lexically_relative(page_folder).generic_string())) +
           "\">" + picture + "</a>";
  } else {
    out += picture;
  }
  if (entry.mark != GalleryMark::none) {
    const std::string word = mark_word(entry.mark);
    out += "<p class=\"mark " + word + "\">" + word + "</p>";
  }
  if (!entry.title.empty()) out += "<p class=\"title\">" + html_escape(entry.title) + "</p>";
  if (entry.created) out += "<p class=\"date\">" + time_element(*entry.created) + "</p>";
  if (!entry.tags.empty()) {
    out += "<ul class=\"tags\">";
    for (const std::string& tag : entry.tags) out += "<li>" + html_escape(tag) + "</li>";
    out += "</ul>";
  }
  if (!entry.page_url.empty()) {
    if (is_web_address(entry.page_url)) {
      out += "<p class=\"post\"><a href=\"" + html_escape(entry.page_url) +
             "\" rel=\"noopener noreferrer\">the post on the site</a></p>";
    } else {
      out += "<p class=\"post\">" + html_escape(entry.page_url) + "</p>";
    }
  }
  out += "<p class=\"name\">" + html_escape(entry.file_name) + "</p>";
  return out + "</li>\n";
}

}  // namespace

void order_entries(std::vector<GalleryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const GalleryEntry& a, const GalleryEntry& b) {
    if (a.created.has_value() != b.created.has_value()) return a.created.has_value();
    if (a.created && *a.created != *b.created) return *a.created > *b.created;
    return a.time > b.time;
  });
}

std::size_t page_count(std::size_t entries) {
  return std::max<std::size_t>(1, (entries + GALLERY_PAGE_SIZE - 1) / GALLERY_PAGE_SIZE);
}

std::string page_file_name(std::size_t page) { return "page-" + std::to_string(page) + ".html"; }

std::string thumbnail_name(const std::string& media_folder, const std::string& file_name) {
  // FNV-1a over the folder and the name: short, stable, and made of hex digits only.
  std::uint64_t hash = 14695981039346656037ULL;
  const auto add = [&](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
  };
  add(media_folder);
  add(std::string_view("\0", 1));
  add(file_name);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (int shift = 60; shift >= 0; shift -= 4) name += HEX[(hash >> shift) & 15];
  return name + ".jpg";
}

std::vector<std::string> request_folder_names(const std::vector<ArchiveInfoRow>& rows) {
  std::vector<std::string> names;
  // The gallery's own names are never a request's.
  std::set<std::string> taken{THUMBS, STYLE, INDEX};
  for (const ArchiveInfoRow& row : rows) {
    std::string base;
    fs::path folder = fs::path(row.media_folder).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "/m/ul_jo/" is "/m/ul_jo"
    for (const char c : folder.filename().string()) {
      const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
      base += safe ? c : '_';
    }
    if (base.empty() || base.starts_with('.')) base = "request" + base;
    if (base.size() > 100) base.resize(100);
    std::string name = base;
    for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

std::string request_page_html(const GalleryRequest& request, std::size_t page, const std::string& gallery) {
  const std::size_t pages = page_count(request.entries.size());
  const fs::path page_folder = normal_absolute(gallery) / request.folder_name;
  std::string out = head(request.row.label + " \u2014 page " + std::to_string(page) + " of " + std::to_string(pages),
                         "../style.css");
  out += "<header><p><a href=\"../index.html\">all requests</a></p><h1>" + html_escape(request.row.label) +
         "</h1><p class=\"folder\">" + html_escape(request.row.media_folder) + "</p></header>\n";
  out += page_nav(page, pages);
  if (request.entries.empty()) {
    out += "<p class=\"empty\">No media saved or owed for this request yet.</p>\n";
  } else {
    out += "<ul class=\"grid\">\n";
    const std::size_t first = (page - 1) * GALLERY_PAGE_SIZE;
    const std::size_t last = std::min(request.entries.size(), first + GALLERY_PAGE_SIZE);
    // Both ends of a link resolved alike, symbolic links and all, so that the path between them
    // is one the browser can walk.
    const fs::path media_folder = normal_absolute(request.row.media_folder);
    for (std::size_t i = first; i < last; ++i) {
      out += entry_html(request.entries[i], media_folder, page_folder, "../thumbs/");
    }
    out += "</ul>\n";
  }
  out += page_nav(page, pages);
  return out + "</body>\n</html>\n";
}

std::string index_html(const std::vector<GalleryRequest>& requests) {
  std::vector<const GalleryRequest*> order;
  for (const GalleryRequest& request : requests) order.push_back(&request);
  // Newest activity first; requests no run of which has ended last.
  std::stable_sort(order.begin(), order.end(), [](const GalleryRequest* a, const GalleryRequest* b) {
    return a->row.last_run_time.value_or(-1) > b->row.last_run_time.value_or(-1);
  });
  std::string out = head("gagfetch gallery", STYLE);
  out += "<header><h1>gagfetch gallery</h1></header>\n";
  if (order.empty()) out += "<p class=\"empty\">The archive knows no request yet.</p>\n";
  out += "<ul class=\"grid requests\">\n";
  for (const GalleryRequest* request : order) {
    const std::string pages = link_path(request->folder_name + "/" + page_file_name(1));
    out += "<li class=\"card\"><a href=\"" + pages + "\">";
    const auto newest = std::find_if(request->entries.begin(), request->entries.end(),
                                     [](const GalleryEntry& entry) { return entry.saved; });
    if (newest != request->entries.end() && newest->has_thumbnail) {
      out += "<img src=\"" + link_path(std::string(THUMBS) + "/" + newest->thumbnail) + "\" alt=\"\">";
    } else {
      out += placeholder();
    }
    out += "</a><h2><a href=\"" + pages + "\">" + html_escape(request->row.label) + "</a></h2>";
    out += "<p class=\"folder\">" + html_escape(request->row.media_folder) + "</p>";
    out += "<p>" + std::to_string(request->row.media_count) + " media, " + size_text(request->row.media_bytes);
    if (request->row.pending_count > 0) out += ", " + std::to_string(request->row.pending_count) + " pending";
    out += "</p><p>last run: ";
    if (request->row.last_run_time) {
      out += time_element(*request->row.last_run_time);
      if (request->row.last_run_start) out += ", " + std::to_string(request->added) + " new";
    } else {
      out += "none";
    }
    out += "</p></li>\n";
  }
  out += "</ul>\n";
  return out + "</body>\n</html>\n";
}

std::string gallery_style() {
  return R"(:root { color-scheme: light dark; --bg: #fafafa; --fg: #1a1a1a; --card: #fff; --line: #ddd; --muted: #666; --link: #0645ad; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #121212; --fg: #e8e8e8; --card: #1e1e1e; --line: #333; --muted: #aaa; --link: #8ab4f8; }
}
* { box-sizing: border-box; }
body { margin: 0; padding: 1rem; background: var(--bg); color: var(--fg); font: 16px/1.4 system-ui, sans-serif; }
a { color: var(--link); }
h1 { font-size: 1.4rem; margin: 0 0 .25rem; overflow-wrap: anywhere; }
h2 { font-size: 1.1rem; margin: .5rem 0 .25rem; overflow-wrap: anywhere; }
.folder, .name { color: var(--muted); font-size: .85rem; overflow-wrap: anywhere; }
.grid { list-style: none; padding: 0; margin: 1rem 0; display: grid; gap: 1rem;
        grid-template-columns: repeat(auto-fill, minmax(min(100%, 220px), 1fr)); }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: .5rem; overflow: hidden; }
.card p { margin: .25rem 0; }
.card img { display: block; width: 100%; height: auto; border-radius: 4px; }
.placeholder { display: flex; align-items: center; justify-content: center; aspect-ratio: 4 / 3;
               border: 1px dashed var(--line); border-radius: 4px; color: var(--muted); }
.title { overflow-wrap: anywhere; }
.tags { list-style: none; padding: 0; margin: .25rem 0; display: flex; flex-wrap: wrap; gap: .25rem; }
.tags li { border: 1px solid var(--line); border-radius: 1rem; padding: 0 .5rem; font-size: .8rem; }
.mark { display: inline-block; font-weight: bold; font-size: .8rem; text-transform: uppercase; }
.mark.new { color: #1b7f3b; }
.mark.pending { color: #a66300; }
.mark.failed { color: #c0262d; }
.pages { display: flex; gap: 1rem; align-items: center; flex-wrap: wrap; }
)";
}

bool build_gallery(ArchiveStore& store, const std::string& folder, long long workers,
                   const std::function<void(const std::string&)>& say) {
  if (folder.empty()) throw GalleryError("the gallery needs a folder");
  const fs::path gallery = normal_absolute(folder);
  std::vector<ArchiveInfoRow> rows = store.info();
  for (const ArchiveInfoRow& row : rows) {
    if (row.media_folder.empty()) continue;
    const fs::path media = normal_absolute(row.media_folder);
    if (inside(gallery, media)) {
      throw GalleryError("the gallery folder " + printable(gallery.string()) + " is inside the media folder " +
                         printable(media.string()) + " of the archive");
    }
    if (inside(media, gallery)) {
      throw GalleryError("the media folder " + printable(media.string()) + " of the archive is inside the gallery folder " +
                         printable(gallery.string()));
    }
  }
  std::error_code ec;
  fs::create_directories(gallery / THUMBS, ec);
  if (ec) throw GalleryError("cannot make the folder " + printable((gallery / THUMBS).string()) + ": " + ec.message());
  remove_stale_temporary_files(gallery.string());
  remove_stale_temporary_files((gallery / THUMBS).string());

  std::vector<GalleryRequest> requests = read_requests(store, gallery);
  const std::vector<std::string> failures = make_thumbnails(requests, gallery / THUMBS, workers);
  // Stopped, the refresh writes no page: the gallery stays as it was, with some more thumbnails.
  interrupt::throw_if_requested();
  for (const std::string& line : failures) say(line);

  write_file(gallery, STYLE, gallery_style());
  for (const GalleryRequest& request : requests) {
    const fs::path request_folder = gallery / request.folder_name;
    fs::create_directories(request_folder, ec);
    if (ec) throw GalleryError("cannot make the folder " + printable(request_folder.string()) + ": " + ec.message());
    remove_stale_temporary_files(request_folder.string());
    const std::size_t pages = page_count(request.entries.size());
    for (std::size_t page = 1; page <= pages; ++page) {
      write_file(request_folder, page_file_name(page), request_page_html(request, page, gallery.string()));
    }
    remove_stale_pages(request_folder, pages);
  }
  // Last, so that each card links to pages that are there.
  write_file(gallery, INDEX, index_html(requests));
  return failures.empty();
}

int make_gallery(const std::string& archive, const std::string& folder, long long workers) {
  if (archive.empty()) {
    terminal::write_error("gagfetch: error: --gallery needs an archive: --archive FILE or the archive key\n");
    return 1;
  }
  try {
    const auto store = open_archive_to_read(archive);
    const bool whole = build_gallery(*store, folder, workers, [](const std::string& line) {
      terminal::write_error(line + "\n");
    });
    return whole ? 0 : 3;
  } catch (const Interrupted&) {
    return interrupt::ABORT_STATUS;
  } catch (const ArchiveError& e) {
    terminal::write_error("gagfetch: error: " + std::string(e.what()) + "\n");
  } catch (const GalleryError& e) {
    terminal::write_error("gagfetch: error: " + std::string(e.what()) + "\n");
  } catch (const std::exception& e) {
    // A folder that cannot be read while its stale pages are looked for, say.
    terminal::write_error("gagfetch: error: gallery: " + printable(e.what()) + "\n");
  }
  return 1;
}

}  // namespace gagfetch
