// The gallery of the archive: escaping of the service's texts, local links, page splitting, and
// a gallery built from a small archive read back as a browser would follow it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive_run.h"
#include "archive_store.h"
#include "files.h"
#include "gallery.h"
#include "html.h"
#include "test_support.h"
#include "text.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::text_of;


// The search restarts one byte after each match, so overlapping matches count: "aaa" holds "aa"
// twice.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string lower(std::string text) {
  // Each byte goes through unsigned char, so bytes above 0x7F never reach tolower as negative
  // values. Only ASCII letters change, which is enough for the "<script" check.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(HtmlTest, EscapesEveryTextOfTheServiceForTextAndAttributesAlike) {
  struct Case {
    std::string given;
    std::string shown;
  };
  // Markup characters and quotes become entities, and an existing entity is escaped again. A stray
  // or cut byte run becomes the three bytes \xEF\xBF\xBD once. The overlong pair gets them once
  // per byte, and NUL gets them too. Tab, newline and well-formed multibyte text pass through
  // unchanged.
  const Case cases[] = {
      {"</title><script>alert(1)</script>", "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onerror=\"x", "&quot; onerror=&quot;x"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xF0\x9F\x90\xB1", "caf\xC3\xA9 \xF0\x9F\x90\xB1"},             // well-formed UTF-8 kept
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                                            // a stray byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                                                  // a cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                      // an overlong '/'
      {std::string("nul\0here", 8), "nul\xEF\xBF\xBDhere"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"", ""},
  };
  // Streaming c.given names the failing input in the failure message.
  for (const Case& c : cases) EXPECT_EQ(html_escape(c.given), c.shown) << c.given;
}

TEST(HtmlTest, LocalLinksEncodeEachSegment) {
  struct Case {
    std::string path;
    std::string link;
  };
  const Case cases[] = {
      {"../media/a#b.jpg", "../media/a%23b.jpg"},
      {"../media/what?.jpg", "../media/what%3F.jpg"},
      {"../media/100%.jpg", "../media/100%25.jpg"},
      {"../media/two words.jpg", "../media/two%20words.jpg"},
      {"../caf\xC3\xA9/x.jpg", "../caf%C3%A9/x.jpg"},
      {"a\"b<c>.jpg", "a%22b%3Cc%3E.jpg"},
      {"thumbs/0123abcd.jpg", "thumbs/0123abcd.jpg"},
  };
  // '/' and '.' are kept. '#', '?', '%', space, quotes, angle brackets and bytes above 0x7F become
  // %HH with upper-case hex. Decoding the link must give back the exact bytes of the path.
  for (const Case& c : cases) {
    EXPECT_EQ(link_path(c.path), c.link);
    EXPECT_EQ(percent_decode_bytes(link_path(c.path)), c.path);
  }
}

// Only http or https addresses count, with the scheme in any case and a host after "//". A leading
// space, a missing host, "https:x", a protocol-relative address and other schemes are all refused.
TEST(HtmlTest, OnlyWebAddressesBecomeLinks) {
  EXPECT_TRUE(is_web_address("https://9gag.com/gag/a1"));
  EXPECT_TRUE(is_web_address("HTTP://example.com/"));
  for (const char* address : {"javascript:alert(1)", " https://x", "data:text/html,<b>", "file:///etc/passwd",
                              "//evil.example/", "https://", "https:x", ""}) {
    EXPECT_FALSE(is_web_address(address)) << address;
  }
}

// Every entry shares one media folder. `time` is the medium's time, `created` is the post's time,
// and the thumbnail name comes from the folder and the file name.
GalleryEntry entry(const std::string& name, std::int64_t time, std::optional<std::int64_t> created) {
  GalleryEntry e;
  e.file_name = name;
  e.media_folder = "/m/ul_jo";
  e.time = time;
  e.created = created;
  e.thumbnail = thumbnail_name(e.media_folder, name);
  return e;
}

TEST(GalleryTest, NewestPostFirstThenNewestMediumAndPostsWithoutTimeLast) {
  // Expected order: posts created at 200 come first, with the medium at time 70 before the one at
  // 60. The post created at 100 follows. Entries without a post time come last, by their own time,
  // 90 before 10.
  std::vector<GalleryEntry> entries = {entry("old-post.jpg", 50, 100),   entry("no-time-old.jpg", 10, std::nullopt),
                                       entry("new-post-a.jpg", 60, 200), entry("new-post-b.jpg", 70, 200),
                                       entry("no-time-new.jpg", 90, std::nullopt)};
  order_entries(entries);
  std::vector<std::string> names;
  for (const GalleryEntry& e : entries) names.push_back(e.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"new-post-b.jpg", "new-post-a.jpg", "old-post.jpg", "no-time-new.jpg",
                                             "no-time-old.jpg"}));
}

TEST(GalleryTest, PagesHoldSixtyMediaEachWithLinksToTheirNeighbours) {
  struct Case {
    std::size_t media;
    std::vector<std::size_t> cards;  // per page
  };
  // Even zero media make one page, which shows "No media". Sixty fit on a page, so 61 gives 60 and
  // 1, and 121 gives 60, 60 and 1.
  const Case cases[] = {{0, {0}}, {1, {1}}, {60, {60}}, {61, {60, 1}}, {121, {60, 60, 1}}};
  for (const Case& c : cases) {
    GalleryRequest request;
    request.row.label = "tag:cats";
    request.row.media_folder = "/m/ta_cats";
    request.folder_name = "ta_cats";
    // Times fall as i grows, so the entries are already newest first.
    for (std::size_t i = 0; i < c.media; ++i) request.entries.push_back(entry(std::to_string(i) + ".jpg", 1000 - i, 5));
    ASSERT_EQ(page_count(c.media), c.cards.size()) << c.media;
    for (std::size_t page = 1; page <= c.cards.size(); ++page) {
      const std::string html = request_page_html(request, page, "/g");
      SCOPED_TRACE(std::to_string(c.media) + " media, page " + std::to_string(page));
      EXPECT_EQ(occurrences(html, "<li class=\"card\">"), c.cards[page - 1]);
      // Only pages after the first link back, and only pages before the last link forward.
      EXPECT_EQ(html.find("rel=\"prev\" href=\"" + page_file_name(page - 1) + "\"") != std::string::npos, page > 1);
      EXPECT_EQ(html.find("rel=\"next\" href=\"" + page_file_name(page + 1) + "\"") != std::string::npos,
                page < c.cards.size());
      EXPECT_EQ(html.find("No media") != std::string::npos, c.media == 0);
    }
  }
  // The newest of all is the first card of the first page.
  GalleryRequest request;
  request.folder_name = "r";
  // Here the entries have no post time, so the order comes from the medium's time alone. 60.jpg
  // ends first on page 1, and page 2 holds only the oldest, 0.jpg.
  for (int i = 0; i < 61; ++i) request.entries.push_back(entry(std::to_string(i) + ".jpg", i, std::nullopt));
  order_entries(request.entries);
  const std::string first = request_page_html(request, 1, "/g");
  EXPECT_LT(first.find("60.jpg"), first.find("59.jpg"));
  EXPECT_EQ(request_page_html(request, 2, "/g").find("60.jpg"), std::string::npos);
}

TEST(GalleryTest, RequestFolderNamesAreSafeAndUnique) {
  // Each name is the last part of the media folder, and a clash adds -2, -3 and so on. Every
  // unsafe byte becomes '_': '<', '>', the quote and each of the two high bytes. "thumbs" is
  // taken, so it gets -2. ".." becomes "request". A trailing slash is dropped, so "/m/ul_jo/" is
  // the third ul_jo.
  std::vector<ArchiveInfoRow> rows(6);
  rows[0].media_folder = "/m/ul_jo";
  rows[1].media_folder = "/other/ul_jo";
  rows[2].media_folder = "/m/ta_<script>\"x\xC3\xA9";
  rows[3].media_folder = "/m/thumbs";
  rows[4].media_folder = "/m/..";
  rows[5].media_folder = "/m/ul_jo/";
  EXPECT_EQ(request_folder_names(rows),
            (std::vector<std::string>{"ul_jo", "ul_jo-2", "ta__script__x__", "thumbs-2", "request", "ul_jo-3"}));
}

// A small archive: two requests, media files on the disk, hostile texts of the service.
struct SmallWorld {
  // Members start in the order declared, so the scratch folder exists before the paths are built
  // from it and the store is opened inside it.
  ScratchDir dir;
  fs::path media = dir.path() / "media" / "ul_jo";
  // The space, '#', '?' and '%' in this name test link encoding. They become "ta_odd____" for the
  // gallery folder.
  fs::path other = dir.path() / "media" / "ta_odd #?%";
  fs::path gallery = dir.path() / "gallery";
  std::unique_ptr<ArchiveStore> store = ArchiveStore::open(dir.str("archive.sqlite"));

  // Markup, both kinds of quote, an existing entity and a stray byte in one text.
  static constexpr const char* HOSTILE = "</title><script>alert(1)</script> \" onerror=\"x 'q' &amp; \xFF";

  SmallWorld() {
    fs::create_directories(media);
    fs::create_directories(other);
    const RequestKey likes{"user_likes:jo", media.string()};
    const RequestKey odd{"tag:odd", other.string()};
    PageRecord page;
    // Four media: a and b are saved and on disk, owed.jpg gets no event, and broken.jpg fails.
    // Post p1 carries the hostile text, tags holding markup and a link that is not a web address.
    // Post p2 has no time.
    page.media = {{"a.jpg", "https://m/a.jpg", "p1", 100, 0, ""},
                  {"b #1?.jpg", "https://m/b.jpg", "p2", 100, 0, ""},
                  {"owed.jpg", "https://m/owed.jpg", "p3", 100, 0, ""},
                  {"broken.jpg", "https://m/broken.jpg", "p3", 100, 0, ""}};
    page.posts = {{"p1", HOSTILE, 1'700'000'000, R"(["<b>tag</b>", "caf\u00e9"])", "javascript:alert(1)"},
                  {"p2", "plain", std::nullopt, "[]", "https://9gag.com/gag/p2"},
                  {"p3", "owed post", 1'600'000'000, "[]", "https://9gag.com/gag/p3"}};
    store->write_page(likes, page);
    // Only a and b get files. Their contents are not pictures, so thumbnailing them can fail.
    for (const char* name : {"a.jpg", "b #1?.jpg"}) std::ofstream(media / name) << "not really a picture";
    store->apply({{LedgerEvent::Kind::Saved, {likes.label, likes.media_folder, "a.jpg", "https://m/a.jpg", "p1", 20, 1000}, false, ""},
                  {LedgerEvent::Kind::Saved,
                   {likes.label, likes.media_folder, "b #1?.jpg", "https://m/b.jpg", "p2", 20, 2000}, false, ""},
                  {LedgerEvent::Kind::Failed,
                   {likes.label, likes.media_folder, "broken.jpg", "https://m/broken.jpg", "p3", 0, 0},
                   false,
                   "HTTPError: 500"}});
    // The last run started between the two: only b is new.
    store->record_run(likes, 2500, "1 written", true, 1500);
    std::ofstream(other / "\xC3\xA9t\xC3\xA9 100%.jpg") << "x";
    // The name mixes bytes above 0x7F, a space and '%'. This run ends at 3100, after likes' 2500,
    // so the index lists this request first.
    store->add_media({{odd.label, odd.media_folder, "\xC3\xA9t\xC3\xA9 100%.jpg", "https://m/e.jpg", "p9", 1, 3000}});
    store->record_run(odd, 3100, "1 written", true, 3000);
  }
};

// Sorting gives a fixed order whatever order the directory walk returns.
std::vector<fs::path> html_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.path().extension() == ".html") files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(GalleryBuildTest, EveryPageIsSafeAndEveryLocalLinkResolves) {
  SmallWorld world;
  std::vector<std::string> lines;
  build_gallery(*world.store, world.gallery.string(), 2, [&](const std::string& line) { lines.push_back(line); });
  // Only unreadable media may produce messages. The fake pictures above make such lines possible.
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("gagfetch: gallery: cannot read ")) << line;

  const auto files = html_files(world.gallery);
  // Four pages: the entry, the index and one page for each request.
  ASSERT_EQ(files.size(), 4u);  // the entry, the index and one page per request
  EXPECT_TRUE(fs::exists(world.gallery / "pages" / "style.css"));
  EXPECT_EQ(text_of(world.gallery / "index.html"), gallery_entry_html());
  // The second group captures the quoted value of each href or src attribute.
  const std::regex link(R"re((href|src)="([^"]*)")re");
  std::size_t local_links = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string html = text_of(file);
    EXPECT_EQ(lower(html).find("<script"), std::string::npos);
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
                        "style-src 'self'; media-src 'self'\">"),
              std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    // find equals rfind when the text appears at most once, or not at all.
    EXPECT_EQ(html.find("javascript:alert"), html.rfind("javascript:alert"));  // shown once at most, as text
    EXPECT_EQ(html.find("href=\"javascript"), std::string::npos);
    EXPECT_EQ(html.find('\xFF'), std::string::npos);
    // Links other than https must be relative, with no scheme and no leading '/'. Once
    // percent-decoded, each must name an existing file next to the page.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[2].str();
      if (target.starts_with("https://")) continue;
      ++local_links;
      EXPECT_EQ(target.find("://"), std::string::npos) << target;
      EXPECT_FALSE(target.starts_with("/")) << target;
      EXPECT_TRUE(fs::exists(file.parent_path() / percent_decode_bytes(target))) << target;
    }
  }
  EXPECT_GE(local_links, 10u);

  const std::string likes = text_of(world.gallery / "pages" / "ul_jo" / "page-1.html");
  EXPECT_NE(likes.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; &quot; onerror=&quot;x &#39;q&#39; "
                       "&amp;amp; \xEF\xBF\xBD"),
            std::string::npos);
  EXPECT_NE(likes.find("<li>&lt;b&gt;tag&lt;/b&gt;</li>"), std::string::npos);
  EXPECT_NE(likes.find("<p class=\"post\">javascript:alert(1)</p>"), std::string::npos);
  EXPECT_NE(likes.find("<a href=\"https://9gag.com/gag/p2\""), std::string::npos);
  // From pages/ul_jo, three levels up reach the scratch folder. The space, '#' and '?' of "b
  // #1?.jpg" become %20, %23 and %3F.
  EXPECT_NE(likes.find("href=\"../../../media/ul_jo/b%20%231%3F.jpg\""), std::string::npos);
  EXPECT_NE(likes.find("<time datetime=\"2023-11-14T22:13:20Z\">"), std::string::npos);
  // Marks: b is new, a is not; the owed media have their words, no file link, and their post.
  EXPECT_EQ(occurrences(likes, ">new</p>"), 1u);
  EXPECT_LT(likes.find(">new</p>"), likes.find("b #1?.jpg"));
  EXPECT_EQ(occurrences(likes, ">pending</p>"), 1u);
  EXPECT_EQ(occurrences(likes, ">failed</p>"), 1u);
  // The pending medium has no file, so no link ends in its name. Its post link is still shown.
  EXPECT_EQ(likes.find("owed.jpg\""), std::string::npos);
  EXPECT_NE(likes.find("https://9gag.com/gag/p3"), std::string::npos);

  const std::string odd = text_of(world.gallery / "pages" / "ta_odd____" / "page-1.html");
  EXPECT_NE(odd.find("href=\"../../../media/ta_odd%20%23%3F%25/%C3%A9t%C3%A9%20100%25.jpg\""), std::string::npos);

  const std::string index = text_of(world.gallery / "pages" / "index.html");
  // The request whose last run ended last comes first.
  EXPECT_LT(index.find("tag:odd"), index.find("user_likes:jo"));
  EXPECT_NE(index.find("2 media"), std::string::npos);
  EXPECT_NE(index.find("1 new"), std::string::npos);
  // The time for likes' run, 2500 seconds after the epoch, is 41 minutes 40 seconds.
  EXPECT_NE(index.find("<time datetime=\"1970-01-01T00:41:40Z\">"), std::string::npos);
}

TEST(GalleryBuildTest, ThumbnailsThatFailShowAPlaceholderAndThoseThereAreKept) {
  SmallWorld world;
  // A thumbnail made earlier stays and is shown; the other saved media are asked for.
  fs::create_directories(world.gallery / "thumbs");
  // A thumbnail for a.jpg is placed before the build. It must be kept and shown, and no message
  // may name it.
  const std::string kept = thumbnail_name(world.media.string(), "a.jpg");
  std::ofstream(world.gallery / "thumbs" / kept) << "jpeg";
  std::vector<std::string> lines;
  const bool whole =
      build_gallery(*world.store, world.gallery.string(), 4, [&](const std::string& line) { lines.push_back(line); });
  const std::string likes = text_of(world.gallery / "pages" / "ul_jo" / "page-1.html");
  EXPECT_NE(likes.find("src=\"../../thumbs/" + kept + "\""), std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(line.find(kept), std::string::npos) << line;
  // However many the thumbnail maker of this build makes, each card has a picture or a placeholder.
  EXPECT_EQ(whole, lines.empty());
  const std::size_t cards = occurrences(likes, "<li class=\"card\">");
  // All four media get a card, the pending and the failed ones included.
  EXPECT_EQ(cards, 4u);
  EXPECT_EQ(occurrences(likes, "<img ") + occurrences(likes, "<div class=\"placeholder\">no preview</div>"), cards);
}

// Every page a browser reaches from the gallery folder's index.html, by the entry's refresh and
// the links between pages: relative path -> text. Fails the test on a local link that leads to
// no file.
std::map<std::string, std::string> reachable_pages(const fs::path& gallery) {
  // This is a depth-first walk from the gallery's index.html, keyed by the path relative to the
  // gallery.
  std::map<std::string, std::string> seen;
  std::vector<fs::path> todo = {gallery / "index.html"};
  // The second alternative catches "url=..." targets, which the entry page's refresh uses.
  const std::regex link(R"re((?:href|src)="([^"]*)"|url=([^"]*)")re");
  while (!todo.empty()) {
    // Normalising makes "a/../b" and "b" the same key in `seen`, so no page is read twice.
    const fs::path page = todo.back().lexically_normal();
    todo.pop_back();
    const std::string relative = page.lexically_relative(gallery).generic_string();
    if (seen.contains(relative)) continue;
    const std::string html = text_of(page);
    seen[relative] = html;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      if (target.starts_with("https://")) continue;
      const fs::path file = page.parent_path() / percent_decode_bytes(target);
      EXPECT_TRUE(fs::exists(file)) << relative << " -> " << target;
      // Only existing .html targets are followed. Images and the stylesheet are only checked to
      // exist.
      if (target.ends_with(".html") && fs::exists(file)) todo.push_back(file);
    }
  }
  return seen;
}

// These are names starting with '.' at the top of the gallery. The refresh tests expect none after
// a finished or failed build and one after a killed one.
std::vector<std::string> leftovers(const fs::path& gallery) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(gallery)) {
    if (item.path().filename().string().starts_with(".")) names.push_back(item.path().filename().string());
  }
  return names;
}

// The real calls; the rename that puts the `stop_at`-th file of a refresh under its name kills
// the process or fails with EIO.
class StoppingFileSystem final : public FileSystem {
 public:
  StoppingFileSystem(int stop_at, bool kill) : stop_at_(stop_at), kill_(kill) {}
  ssize_t write(int fd, const char* data, std::size_t n) override { return real_->write(fd, data, n); }
  int fdatasync(int fd) override { return real_->fdatasync(fd); }
  int close(int fd) override { return real_->close(fd); }
  int rename(const std::string& from, const std::string& to) override {
    // Renames are counted from 1. Only the stop_at-th rename is affected, and every later one goes
    // through.
    if (++renames_ == stop_at_) {
      // SIGKILL cannot be caught, so when `kill_` is set this call does not return.
      if (kill_) std::raise(SIGKILL);
      errno = EIO;
      return -1;
    }
    return real_->rename(from, to);
  }
  int fsync_folder(const std::string& folder) override { return real_->fsync_folder(folder); }
  int unlink(const std::string& path) override { return real_->unlink(path); }

 private:
  FileSystemPtr real_ = posix_file_system();
  int stop_at_;
  bool kill_;
  int renames_ = 0;
};

TEST(GalleryBuildTest, ARefreshStoppedWhileItWritesLeavesTheOldGalleryWholeAndTheNextCleansUp) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "a write failed");
    SmallWorld world;
    // Every thumbnail is there already: the refresh only writes pages (and a killed child makes
    // none with the image library's threads).
    fs::create_directories(world.gallery / "thumbs");
    // Making every thumbnail in advance leaves the refresh only pages to write.
    for (const auto& [folder, name] : {std::pair{world.media, "a.jpg"}, std::pair{world.media, "b #1?.jpg"},
                                       std::pair{world.other, "\xC3\xA9t\xC3\xA9 100%.jpg"}}) {
      std::ofstream(world.gallery / "thumbs" / thumbnail_name(folder.string(), name)) << "jpeg";
    }
    ASSERT_TRUE(build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {}));
    const auto before = reachable_pages(world.gallery);
    ASSERT_EQ(before.size(), 4u);
    // Something new for every page, so that the refresh writes each of them again.
    const RequestKey likes{"user_likes:jo", world.media.string()};
    const RequestKey odd{"tag:odd", world.other.string()};
    // A new run for each request changes the index and both request pages, so the refresh must
    // write all of them again.
    world.store->record_run(likes, 9000, "0 written", true, 8000);
    world.store->record_run(odd, 9000, "0 written", true, 8000);
    // The stylesheet, the first request's page, then the second's: stopped at that one.
    constexpr int STOP_AT = 3;
    if (kill) {
      // The death-test child opens its own read-only store and dies at the third rename.
      EXPECT_EXIT(
          {
            const auto store = open_archive_to_read(world.dir.str("archive.sqlite"));
            build_gallery(*store, world.gallery.string(), 1, [](const std::string&) {},
                          std::make_shared<StoppingFileSystem>(STOP_AT, true));
          },
          ::testing::KilledBySignal(SIGKILL), "");
      EXPECT_EQ(leftovers(world.gallery).size(), 1u);
    } else {
      // A failed rename surfaces as GalleryError, and this build leaves no dot-named file behind.
      EXPECT_THROW(build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {},
                                 std::make_shared<StoppingFileSystem>(STOP_AT, false)),
                   GalleryError);
      EXPECT_EQ(leftovers(world.gallery), std::vector<std::string>{});
    }
    // Either way, the gallery a browser reaches stays byte for byte what the first build wrote.
    EXPECT_EQ(reachable_pages(world.gallery), before);

    // The next whole build replaces the pages and clears whatever the killed one left.
    ASSERT_TRUE(build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {}));
    const auto after = reachable_pages(world.gallery);
    EXPECT_EQ(after.size(), 4u);
    EXPECT_NE(after.at("pages/index.html"), before.at("pages/index.html"));
    EXPECT_EQ(leftovers(world.gallery), std::vector<std::string>{});
  }
}

TEST(GalleryBuildTest, ARefreshWithNothingNewKeepsEachPageAsItIs) {
  SmallWorld world;
  build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {});
  const fs::path page = world.gallery / "pages" / "ul_jo" / "page-1.html";
  struct stat first {};
  ASSERT_EQ(::stat(page.c_str(), &first), 0);
  build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {});
  struct stat again {};
  ASSERT_EQ(::stat(page.c_str(), &again), 0);
  // The same file, linked into the new tree: neither written nor synced again.
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_nlink, 1u);
  // The pages' folder is made as any other folder of the gallery, not for its owner alone.
  EXPECT_EQ(fs::status(world.gallery / "pages").permissions(), fs::status(world.gallery / "thumbs").permissions());
  // A new run changes this request's page, so it is written afresh under a new inode.
  world.store->record_run({"user_likes:jo", world.media.string()}, 9000, "0 written", true, 8000);
  build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {});
  struct stat changed {};
  ASSERT_EQ(::stat(page.c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, first.st_ino);
}

TEST(GalleryBuildTest, AGalleryOfTheOldLayoutIsUpgradedAndOnlyItsOwnFilesAreRemoved) {
  SmallWorld world;
  // Pages directly in the folder, as galleries were written before the pages had a tree.
  fs::create_directories(world.gallery / "ul_jo");
  for (const char* page : {"page-1.html", "page-2.html", "page-7.html"}) std::ofstream(world.gallery / "ul_jo" / page) << "old";
  fs::create_directories(world.gallery / "ta_odd____");
  std::ofstream(world.gallery / "ta_odd____" / "page-1.html") << "old";
  std::ofstream(world.gallery / "ta_odd____" / "notes.txt") << "mine";
  fs::create_directories(world.gallery / "holiday");
  std::ofstream(world.gallery / "holiday" / "page-1.html") << "mine too: no request has this folder";
  std::ofstream(world.gallery / "index.html") << "<a href=\"ul_jo/page-1.html\">old index</a>";
  std::ofstream(world.gallery / "style.css") << gallery_style();

  build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {});
  // ul_jo held only page files and is removed. ta_odd____ holds notes.txt and is left whole, its
  // page-1.html included. holiday matches no request and stays too.
  EXPECT_FALSE(fs::exists(world.gallery / "ul_jo"));
  EXPECT_FALSE(fs::exists(world.gallery / "style.css"));
  EXPECT_TRUE(fs::exists(world.gallery / "ta_odd____" / "notes.txt"));
  EXPECT_TRUE(fs::exists(world.gallery / "ta_odd____" / "page-1.html"));
  EXPECT_TRUE(fs::exists(world.gallery / "holiday" / "page-1.html"));
  const auto pages = reachable_pages(world.gallery);
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_TRUE(pages.contains("pages/ul_jo/page-1.html"));
  // The upgrade leaves no dot-named files at the top of the gallery.
  EXPECT_EQ(leftovers(world.gallery), std::vector<std::string>{});
}

TEST(GalleryBuildTest, APagesFolderHoldingFilesOfTheUsersIsRefusedAndLeftAlone) {
  SmallWorld world;
  fs::create_directories(world.gallery / "pages" / "mine");
  std::ofstream(world.gallery / "pages" / "mine" / "photo.jpg") << "mine";
  // With a foreign file under pages/, nothing is written, not even index.html.
  EXPECT_THROW(build_gallery(*world.store, world.gallery.string(), 1, [](const std::string&) {}), GalleryError);
  EXPECT_TRUE(fs::exists(world.gallery / "pages" / "mine" / "photo.jpg"));
  EXPECT_FALSE(fs::exists(world.gallery / "index.html"));
}

TEST(GalleryBuildTest, RefusesAGalleryAndAMediaFolderOneInsideTheOther) {
  SmallWorld world;
  // Refused cases: a gallery inside a media folder, a gallery that is one, and a gallery
  // containing both media folders.
  for (const fs::path& gallery : {world.media / "gallery", world.media, world.dir.path() / "media"}) {
    SCOPED_TRACE(gallery.string());
    EXPECT_THROW(build_gallery(*world.store, gallery.string(), 1, [](const std::string&) {}), GalleryError);
    EXPECT_FALSE(fs::exists(gallery / "index.html"));
  }
  // A sibling whose name only begins like a media folder's is apart from it.
  EXPECT_NO_THROW(build_gallery(*world.store, (world.dir.path() / "media" / "ul_jo2").string(), 1,
                                [](const std::string&) {}));
}

}  // namespace
}  // namespace gagfetch
