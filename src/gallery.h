// The gallery of the archive: static HTML pages that show what each request saved, with small
// pictures, for a browser on the same disk. Built from the archive alone, without the network:
// an index of the requests, and pages of 60 media per request, newest post first.
//
//   {folder}/index.html                   (the entry: sends the browser on to pages/index.html)
//   {folder}/pages/index.html, {folder}/pages/style.css
//   {folder}/pages/{request}/page-1.html ... page-N.html
//   {folder}/thumbs/{16 hex digits}.jpg   (one per medium, made once)
//
// A refresh builds a whole new pages/ beside the old one, in {folder}/.pages-{6 characters},
// and exchanges the two in one rename: whenever it is stopped or killed, the folder holds the
// old gallery whole or the new one whole. Thumbnails are only ever added, before the exchange.
//
// Every text of the network is escaped (html.h); the pages hold no script and load nothing from
// another host; links to media files are relative, so the gallery and the media folders can
// move together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_store.h"
#include "files.h"

namespace gagfetch {

inline constexpr std::size_t GALLERY_PAGE_SIZE = 60;

// What a card says of its medium beside the picture.
enum class GalleryMark {
  none,
  added,    // "new": saved by the request's last run
  pending,  // listed and owed, no file yet
  failed,   // owed, and its last download failed
};

// One medium of a request as its page shows it.
struct GalleryEntry {
  std::string file_name;
  std::string media_folder;  // absolute, as the archive keeps it
  bool saved = true;         // false: owed, so there is no file to link
  GalleryMark mark = GalleryMark::none;
  std::int64_t time = 0;     // when it was saved (owed: first listed)
  std::uint64_t bytes = 0;
  std::string title;
  std::optional<std::int64_t> created;  // its post's time
  std::vector<std::string> tags;
  std::string page_url;
  std::string thumbnail;     // its name in thumbs/
  bool has_thumbnail = false;
};

// One request of the gallery.
struct GalleryRequest {
  ArchiveInfoRow row;
  std::string folder_name;            // its folder in the gallery
  std::vector<GalleryEntry> entries;  // in page order
  std::uint64_t added = 0;            // media its last run saved
};

// Newest post first: the post's time, newest first, then the medium's time, newest first; media
// whose post has no time after all those that have one, newest saved first.
void order_entries(std::vector<GalleryEntry>& entries);
// How many pages `entries` media fill: at least one, which says when there are none.
std::size_t page_count(std::size_t entries);
// "page-{page}.html", `page` counted from 1.
std::string page_file_name(std::size_t page);
// The name of a medium's thumbnail in thumbs/: the same for the same folder and file name on
// every refresh.
std::string thumbnail_name(const std::string& media_folder, const std::string& file_name);
// The gallery folder names of the requests, in their order: the media folder's base name made
// of safe characters, made unique with "-2", "-3" ...
std::vector<std::string> request_folder_names(const std::vector<ArchiveInfoRow>& rows);

// Page `page` (from 1) of `request`, whose folder lies in the pages of `gallery` (absolute).
std::string request_page_html(const GalleryRequest& request, std::size_t page, const std::string& gallery);
// The index of the pages; of each request's entries it shows only the first saved one.
std::string index_html(const std::vector<GalleryRequest>& requests);
// The gallery folder's own index.html: the same on every refresh, it sends the browser on to
// the index of the pages (a refresh of 0 seconds, and a link for a browser that does not follow
// it), so it never needs to change when the pages do.
std::string gallery_entry_html();
// The one stylesheet.
std::string gallery_style();

// Why the gallery cannot be built: the line after "gagfetch: error: ".
class GalleryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds or refreshes the gallery in `folder` from `store`: thumbnails that are missing are made
// on `workers` threads; then every page and the stylesheet are written into a new tree (a page
// the old tree holds word for word is linked, not written again), synced through
// `file_system`, and exchanged with the old tree in one rename; the old tree, the trees of
// refreshes that were killed, and an older gallery's request folders that hold only pages are
// removed. Each thumbnail that could not be made gives `say` one line ("gagfetch: gallery:
// cannot read ..."), and its card a placeholder. Gives whether every thumbnail was made. Throws
// GalleryError (folders that overlap, a pages folder holding files of the user's, a file that
// cannot be written or synced), ArchiveError, and Interrupted when a signal came before the
// exchange; the old pages are then left as they were.
bool build_gallery(ArchiveStore& store, const std::string& folder, long long workers,
                   const std::function<void(const std::string&)>& say,
                   const FileSystemPtr& file_system = posix_file_system());

// `--gallery FOLDER`: opens the archive at `archive` only to read it, builds the gallery, and
// gives the exit status: 0; 3 when a thumbnail could not be made; 1, after one error line on
// standard error, when there is no archive, it cannot be read, or the folders overlap; 130 when
// a signal stopped it before its new pages took the place of the old.
int make_gallery(const std::string& archive, const std::string& folder, long long workers);

}  // namespace gagfetch
