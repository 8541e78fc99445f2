#include "gallery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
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
constexpr const char* PAGES = "pages";
// The name of a tree of pages while it is built, and of the old one once it is swapped out;
// followed by six random characters. Never a request's name: those do not begin with a dot.
constexpr const char* BUILDING = ".pages-";

std::string error_text(int error) { return std::strerror(error); }

// Only what the pages need: pictures and the stylesheet from the gallery's own place, nothing
// else at all, so that a text that slipped through could still run nothing.
constexpr const char* POLICY = "default-src 'none'; img-src 'self'; style-src 'self'; media-src 'self'";

std::string head(const std::string& title, const std::string& style_href, const std::string& extra = "") {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += POLICY;
  out += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n" + extra + "<title>";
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

std::string read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& folder, const std::string& name, const std::string& content,
                const Durability& durability = {}) {
  try {
    write_whole_file(folder.string(), name, content, durability);
  } catch (const std::exception& e) {
    throw GalleryError("cannot write " + printable((folder / name).string()) + ": " + e.what());
  }
}

// The thumbnails in thumbs/, read once (a stat per medium would cost more than the whole
// listing), each kept as the 64 bits its name spells: a large archive's set stays small.
class ThumbnailSet {
 public:
  explicit ThumbnailSet(const fs::path& thumbs) {
    std::error_code ec;
    for (fs::directory_iterator it(thumbs, ec), end; !ec && it != end; it.increment(ec)) {
      if (const auto key = key_of(it->path().filename().string())) keys_.push_back(*key);
    }
    std::sort(keys_.begin(), keys_.end());
  }
  bool contains(const std::string& name) const {
    const auto key = key_of(name);
    return key && std::binary_search(keys_.begin(), keys_.end(), *key);
  }
  void add(const std::vector<std::string>& names) {
    const auto old_end = static_cast<std::ptrdiff_t>(keys_.size());
    for (const std::string& name : names) {
      if (const auto key = key_of(name)) keys_.push_back(*key);
    }
    std::sort(keys_.begin() + old_end, keys_.end());
    std::inplace_merge(keys_.begin(), keys_.begin() + old_end, keys_.end());
  }

 private:
  // The 64 bits of "{16 hex digits}.jpg", as thumbnail_name writes them; nothing for another name.
  static std::optional<std::uint64_t> key_of(const std::string& name) {
    if (name.size() != 20 || !name.ends_with(".jpg")) return std::nullopt;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      const char c = name[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      key = key << 4 | static_cast<std::uint64_t>(digit);
    }
    return key;
  }

  std::vector<std::uint64_t> keys_;
};

// One request with what its pages show; the others are read only when their turn comes, so a
// large archive is never held whole.
GalleryRequest read_request(ArchiveStore& store, const ArchiveInfoRow& row, const std::string& folder_name,
                            const ThumbnailSet& thumbnails) {
  GalleryRequest request;
  request.row = row;
  request.folder_name = folder_name;
  const RequestKey key{row.label, row.media_folder};
  std::vector<MediaRecord> media = store.media_of(key);
  const std::vector<PendingMedium> owed = store.pending(key);
  std::vector<std::string> post_ids;
  for (const MediaRecord& record : media) post_ids.push_back(record.post_id);
  for (const PendingMedium& medium : owed) post_ids.push_back(medium.post_id);
  std::sort(post_ids.begin(), post_ids.end());
  post_ids.erase(std::unique(post_ids.begin(), post_ids.end()), post_ids.end());
  std::unordered_map<std::string, PostFacts> posts;
  for (PostFacts& post : store.posts(post_ids)) posts.emplace(post.post_id, std::move(post));
  const auto add_post = [&](GalleryEntry& entry, const std::string& post_id) {
    const auto post = posts.find(post_id);
    if (post == posts.end()) return;
    entry.title = post->second.title;
    entry.created = post->second.created;
    entry.tags = tags_of(post->second.tags);
    entry.page_url = post->second.page_url;
  };
  for (MediaRecord& record : media) {
    GalleryEntry entry;
    entry.file_name = std::move(record.file_name);
    entry.media_folder = std::move(record.media_folder);
    entry.time = record.time;
    entry.bytes = record.bytes;
    if (row.last_run_start && record.time >= *row.last_run_start) {
      entry.mark = GalleryMark::added;
      ++request.added;
    }
    entry.thumbnail = thumbnail_name(entry.media_folder, entry.file_name);
    entry.has_thumbnail = thumbnails.contains(entry.thumbnail);
    add_post(entry, record.post_id);
    request.entries.push_back(std::move(entry));
  }
  for (const PendingMedium& medium : owed) {
    GalleryEntry entry;
    entry.file_name = medium.file_name;
    entry.media_folder = row.media_folder;
    entry.saved = false;
    entry.time = medium.first_listed;
    entry.mark = medium.attempts > 0 && !medium.last_failure.empty() ? GalleryMark::failed : GalleryMark::pending;
    add_post(entry, medium.post_id);
    request.entries.push_back(std::move(entry));
  }
  order_entries(request.entries);
  return request;
}

// A saved medium whose thumbnail is not in thumbs/ yet.
struct MissingThumbnail {
  std::string source;
  std::string thumbnail;
};

// Those of `request`, but for the ones `tried` already (two requests of one folder share their
// media's thumbnails); adds them to `tried`.
std::vector<MissingThumbnail> missing_thumbnails(const GalleryRequest& request, std::set<std::string>& tried) {
  std::vector<MissingThumbnail> missing;
  for (const GalleryEntry& entry : request.entries) {
    if (entry.saved && !entry.has_thumbnail && tried.insert(entry.thumbnail).second) {
      missing.push_back({(fs::path(entry.media_folder) / entry.file_name).string(), entry.thumbnail});
    }
  }
  return missing;
}

// Makes the `missing` thumbnails, `workers` at a time, and adds those made to `thumbnails`;
// gives the failures, in the order of `missing`.
std::vector<std::string> make_thumbnails(const std::vector<MissingThumbnail>& missing, const fs::path& thumbs,
                                         long long workers, ThumbnailSet& thumbnails) {
  std::vector<std::optional<std::string>> failures(missing.size());
  std::vector<char> made(missing.size(), 0);
  if (!missing.empty()) {
    start_thumbnails();
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      // A signal stops the thumbnails in order: those in hand are finished, no more are begun.
      const std::stop_token stop = interrupt::token();
      for (std::size_t i = next++; i < missing.size() && !stop.stop_requested(); i = next++) {
        failures[i] = make_thumbnail(missing[i].source, (thumbs / missing[i].thumbnail).string());
        made[i] = failures[i] ? 0 : 1;
      }
    };
    const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1LL, workers)), 1,
                                                      missing.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
  }
  std::vector<std::string> lines;
  std::vector<std::string> added;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (failures[i]) lines.push_back("gagfetch: gallery: " + printable(*failures[i]));
    if (made[i]) added.push_back(missing[i].thumbnail);
  }
  thumbnails.add(added);
  return lines;
}

// "page-{n}.html" with n a page number as the gallery writes it.
bool is_page_name(const std::string& name) {
  if (!name.starts_with("page-") || !name.ends_with(".html")) return false;
  const std::string number = name.substr(5, name.size() - 10);
  return !number.empty() && number.size() <= 9 && number[0] != '0' &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_temporary_name(const std::string& name) { return name.starts_with(".gagfetch-"); }

// Whether `folder` holds regular files only, each a page or a temporary file of the gallery's,
// and at least one page: a request's folder as the gallery writes it, nothing of the user's.
bool holds_only_pages(const fs::path& folder) {
  std::error_code ec;
  bool page = false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) return false;
    if (is_page_name(name)) {
      page = true;
    } else if (!is_temporary_name(name)) {
      return false;
    }
  }
  return !ec && page;
}

// What in `pages` the gallery did not write ("" when all is its own, or `pages` is absent): the
// tree is replaced whole at every refresh, so nothing of the user's may be in it. An old
// gallery's request folder called "pages" holds pages only, and is the gallery's too.
std::string foreign_in_tree(const fs::path& pages) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(pages, ec);
  if (ec || status.type() == fs::file_type::not_found) return "";
  if (status.type() != fs::file_type::directory) return pages.string();
  for (fs::directory_iterator it(pages, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::file_status item = it->symlink_status(ec);
    if (ec) break;
    if (item.type() == fs::file_type::regular &&
        (name == INDEX || name == STYLE || is_page_name(name) || is_temporary_name(name))) {
      continue;
    }
    if (item.type() == fs::file_type::directory && holds_only_pages(it->path())) continue;
    return it->path().string();
  }
  if (ec) return pages.string();
  return "";
}

// A tree of pages under construction: a fresh folder beside the gallery's pages, locked (an
// flock on the folder itself, which the kernel drops however the process ends) so that another
// refresh never takes it for the leftover of one that was killed. Removed unless swapped in.
class TreeBuild {
 public:
  explicit TreeBuild(const fs::path& gallery) {
    // Not mkdtemp: its folder would be the user's alone, and become the pages' folder; this one
    // gets the permissions the umask gives any other folder of the gallery.
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; path_.empty(); ++attempt) {
      std::string name = BUILDING;
      for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
      const fs::path candidate = gallery / name;
      if (::mkdir(candidate.c_str(), 0777) == 0) {
        path_ = candidate;
      } else if (errno != EEXIST || attempt == 100) {
        throw GalleryError("cannot make a folder in " + printable(gallery.string()) + ": " + error_text(errno));
      }
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat by_fd {};
    struct stat by_name {};
    // Another refresh's sweep could take the new folder in the instant before its lock.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &by_fd) != 0 ||
        ::stat(path_.c_str(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino) {
      const std::string why = error_text(errno);
      abandon();
      throw GalleryError("cannot make the folder " + printable(path_.string()) + ": " + why);
    }
  }
  ~TreeBuild() { abandon(); }
  TreeBuild(const TreeBuild&) = delete;
  TreeBuild& operator=(const TreeBuild&) = delete;

  const fs::path& path() const { return path_; }

  // Puts the tree at `pages` in one step, and gives where the tree it replaced now is (nothing
  // when there was none).
  std::optional<fs::path> swap_into(const fs::path& pages) {
    std::optional<fs::path> old;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, pages.c_str(), RENAME_EXCHANGE) == 0) {
      old = path_;
    } else if (errno == ENOENT) {
      // The first refresh of this layout: nothing to exchange with.
      if (::rename(path_.c_str(), pages.c_str()) != 0) throw cannot_rename(pages);
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // A filesystem that cannot exchange two names: the old tree is renamed away, then the new
      // one in. A process killed between the two leaves no pages at all, and the entry page
      // leads nowhere until the next refresh builds them again; the old tree is then a leftover.
      std::string aside = (pages.parent_path() / (std::string(BUILDING) + "XXXXXX")).string();
      if (::mkdtemp(aside.data()) == nullptr) throw cannot_rename(pages);
      if (::rename(pages.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        ::rmdir(aside.c_str());
        errno = error;
        throw cannot_rename(pages);
      }
      if (::rename(path_.c_str(), pages.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), pages.c_str());
        errno = error;
        throw cannot_rename(pages);
      }
      old = aside;
    } else {
      throw cannot_rename(pages);
    }
    swapped_ = true;
    release();
    return old;
  }

 private:
  GalleryError cannot_rename(const fs::path& pages) const {
    return GalleryError("cannot rename " + printable(path_.string()) + " to " + printable(pages.string()) + ": " +
                        error_text(errno));
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void abandon() {
    if (!swapped_ && !path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    release();
  }

  fs::path path_;
  int fd_ = -1;
  bool swapped_ = false;
};

// Removes the trees that refreshes killed while they built them left behind, and the trees a
// refresh swapped out and could not remove: the folders of the building kind whose lock can
// be taken at once.
void remove_leftover_trees(const fs::path& gallery) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(gallery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename().string().starts_with(BUILDING) && it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& leftover : leftovers) {
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(leftover, ec);
    ::close(fd);
  }
}

// A file of the new tree (a page, the stylesheet): a hard link to the file of the same name in
// the tree it replaces when that already says the same, which costs neither a write nor a sync
// (that file reached the disk when it was written); else written and synced.
void put_page(const fs::path& old_folder, const fs::path& new_folder, const std::string& name, const std::string& html,
              const Durability& durability) {
  const fs::path old_page = old_folder / name;
  std::error_code ec;
  const auto size = fs::file_size(old_page, ec);
  if (!ec && size == html.size()) {
    std::ifstream in(old_page, std::ios::binary);
    std::string old(html.size(), '\0');
    if (in.read(old.data(), static_cast<std::streamsize>(old.size())) && old == html &&
        ::link(old_page.c_str(), (new_folder / name).c_str()) == 0) {
      return;
    }
  }
  write_file(new_folder, name, html, durability);
}

// Removes what an older gallery kept directly in the folder: the request folders of the
// archive's requests that hold only pages, and its stylesheet when it is the one the gallery
// writes. Anything else is left as it is.
void remove_old_layout(const fs::path& gallery, const std::vector<std::string>& names) {
  std::error_code ec;
  for (const std::string& name : names) {
    const fs::path folder = gallery / name;
    if (name == PAGES || fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec) || !holds_only_pages(folder)) {
      continue;
    }
    fs::remove_all(folder, ec);
  }
  if (fs::is_regular_file(gallery / STYLE, ec) && read_small_file(gallery / STYLE) == gallery_style()) {
    fs::remove(gallery / STYLE, ec);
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

// The path from `page_folder` to the file `file_name` of `media_folder`; `folder_link` is the
// path to `media_folder` itself, worked out once for a whole page.
std::string media_link(const std::string& file_name, const fs::path& media_folder, const fs::path& page_folder,
                       const std::string& folder_link) {
  if (file_name.find('/') == std::string::npos && file_name != "." && file_name != ".." && !file_name.empty()) {
    return folder_link + "/" + file_name;
  }
  return (media_folder / file_name).lexically_normal().lexically_relative(page_folder).generic_string();
}

// `media_folder` is the entry's folder as the disk resolves it, as the gallery's own is.
std::string entry_html(const GalleryEntry& entry, const fs::path& media_folder, const fs::path& page_folder,
                       const std::string& folder_link, const std::string& thumbs_href) {
  std::string out = "<li class=\"card\">";
  const std::string picture = entry.has_thumbnail
                                  ? "<img src=\"" + thumbs_href + link_path(entry.thumbnail) + "\" alt=\"\" loading=\"lazy\">"
                                  : placeholder();
  if (entry.saved) {
    out += "<a class=\"file\" href=\"" +
           html_escape(link_path(media_link(entry.file_name, media_folder, page_folder, folder_link))) + "\">" +
           picture + "</a>";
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
  const fs::path page_folder = normal_absolute(gallery) / PAGES / request.folder_name;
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
    const std::string folder_link = media_folder.lexically_relative(page_folder).generic_string();
    for (std::size_t i = first; i < last; ++i) {
      out += entry_html(request.entries[i], media_folder, page_folder, folder_link, "../../thumbs/");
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
      out += "<img src=\"" + link_path("../" + std::string(THUMBS) + "/" + newest->thumbnail) + "\" alt=\"\">";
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

std::string gallery_entry_html() {
  const std::string pages = std::string(PAGES) + "/" + INDEX;
  std::string out = head("gagfetch gallery", std::string(PAGES) + "/" + STYLE,
                         "<meta http-equiv=\"refresh\" content=\"0; url=" + pages + "\">\n");
  out += "<p><a href=\"" + pages + "\">the gallery</a></p>\n";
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
                   const std::function<void(const std::string&)>& say, const FileSystemPtr& file_system) {
  if (folder.empty()) throw GalleryError("the gallery needs a folder");
  const fs::path gallery = normal_absolute(folder);
  const std::vector<ArchiveInfoRow> rows = store.info();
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
  const fs::path pages = gallery / PAGES;
  if (const std::string foreign = foreign_in_tree(pages); !foreign.empty()) {
    throw GalleryError(printable(foreign) + " is not the gallery's: " + printable(pages.string()) +
                       " is replaced whole at every refresh");
  }
  std::error_code ec;
  fs::create_directories(gallery / THUMBS, ec);
  if (ec) throw GalleryError("cannot make the folder " + printable((gallery / THUMBS).string()) + ": " + ec.message());
  remove_stale_temporary_files(gallery.string());
  remove_stale_temporary_files((gallery / THUMBS).string());
  remove_leftover_trees(gallery);

  // The new pages are made in a tree of their own and take the place of the old ones in one
  // rename, so a browser, and a refresh killed at any moment, sees either the old gallery or
  // the new one, never some pages of each. Thumbnails go straight into thumbs/: they are only
  // ever added, so the pages in place keep theirs whatever happens to this refresh.
  ThumbnailSet thumbnails(gallery / THUMBS);
  std::set<std::string> tried;
  bool every_thumbnail = true;
  TreeBuild tree(gallery);
  const auto folders = std::make_shared<FolderSync>(file_system);
  const Durability durability{file_system, true, folders};
  folders->changed(tree.path().string());
  put_page(pages, tree.path(), STYLE, gallery_style(), durability);
  const std::vector<std::string> names = request_folder_names(rows);
  std::vector<GalleryRequest> cards;
  // One request at a time, its thumbnails and then its pages: a large archive is never held
  // whole.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    interrupt::throw_if_requested();
    GalleryRequest request = read_request(store, rows[i], names[i], thumbnails);
    const std::vector<std::string> failures =
        make_thumbnails(missing_thumbnails(request, tried), gallery / THUMBS, workers, thumbnails);
    // Stopped, the refresh leaves the pages in place as they were, with some more thumbnails.
    interrupt::throw_if_requested();
    for (const std::string& line : failures) say(line);
    every_thumbnail = every_thumbnail && failures.empty();
    for (GalleryEntry& entry : request.entries) {
      if (entry.saved && !entry.has_thumbnail) entry.has_thumbnail = thumbnails.contains(entry.thumbnail);
    }
    const fs::path request_folder = tree.path() / request.folder_name;
    fs::create_directory(request_folder, ec);
    if (ec) throw GalleryError("cannot make the folder " + printable(request_folder.string()) + ": " + ec.message());
    folders->changed(request_folder.string());
    const std::size_t count = page_count(request.entries.size());
    for (std::size_t page = 1; page <= count; ++page) {
      put_page(pages / request.folder_name, request_folder, page_file_name(page),
               request_page_html(request, page, gallery.string()), durability);
    }
    // The index shows the newest medium that has a file, and nothing else of the entries.
    const auto newest = std::find_if(request.entries.begin(), request.entries.end(),
                                     [](const GalleryEntry& entry) { return entry.saved; });
    std::vector<GalleryEntry> kept;
    if (newest != request.entries.end()) kept.push_back(std::move(*newest));
    request.entries = std::move(kept);
    cards.push_back(std::move(request));
  }
  put_page(pages, tree.path(), INDEX, index_html(cards), durability);
  if (const auto failure = folders->sync()) throw GalleryError(*failure);
  interrupt::throw_if_requested();

  const std::optional<fs::path> old = tree.swap_into(pages);
  if (file_system->fsync_folder(gallery.string()) != 0) {
    throw GalleryError("cannot sync folder " + printable(gallery.string()) + ": " + error_text(errno));
  }
  if (old) fs::remove_all(*old, ec);
  // The one page of the folder itself, the same for every refresh: it leads to the tree in
  // place, whichever that is.
  const std::string entry = gallery_entry_html();
  if (read_small_file(gallery / INDEX) != entry) write_file(gallery, INDEX, entry);
  remove_old_layout(gallery, names);
  return every_thumbnail;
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
