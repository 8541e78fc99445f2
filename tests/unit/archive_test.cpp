// Keeping an archive current: counting saved names in a row, where the listing stops, and the
// metadata files (their names, their content, and the posts and comments that get one).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive.h"
#include "download_postcomments_media.h"
#include "download_posts_media.h"
#include "errors.h"
#include "finder_loop.h"
#include "service_json.h"
#include "test_support.h"
#include "queues.h"
#include "requests.h"
#include "saver.h"
#include "text.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ScratchDir;
using Items = std::vector<Item>;
using Strings = std::vector<std::string>;

Items drain(LockedList& logq) { return logq.size() == 0 ? Items{} : logq.get_all(); }

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of everything directly in `folder`, sorted.
Strings entries(const fs::path& folder) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Saved names

TEST(SavedNamesTest, RemovedNamesAlwaysAndTheFolderOwnOnlyWithoutOverwrite) {
  ScratchDir dir;
  dir.touch("media/a.jpg");
  dir.touch("media/sub/deep.jpg");  // not directly in the media folder: the savers do not see it
  dir.touch("removed/b.jpg");
  dir.touch("removed/x/y/c.jpg");
  fs::create_directories(dir.path() / "media/folder.jpg");
  const NameSet kept = saved_names(dir.str("media"), dir.str("removed"), false);
  EXPECT_EQ(kept, (NameSet{"a.jpg", "b.jpg", "c.jpg"}));
  const NameSet overwriting = saved_names(dir.str("media"), dir.str("removed"), true);
  EXPECT_EQ(overwriting, (NameSet{"b.jpg", "c.jpg"}));
  EXPECT_EQ(saved_names(dir.str("none"), dir.str("neither"), false), NameSet{});
}

struct RunCase {
  const char* label;
  Strings addresses;
  std::uint64_t limit;
  int reached_at;  // index of the address after which the run is reached; -1: never
};

class SavedRunTest : public ::testing::TestWithParam<RunCase> {};

// Saved: a.jpg, b.jpg, c.jpg, d.mp4 (a name is the address's, by the savers' rule).
TEST_P(SavedRunTest, CountsSavedNamesInARow) {
  const RunCase& c = GetParam();
  SavedRun run(std::make_shared<const NameSet>(NameSet{"a.jpg", "b.jpg", "c.jpg", "d.mp4"}), c.limit);
  int reached_at = -1;
  for (std::size_t i = 0; i < c.addresses.size(); ++i) {
    run.see(c.addresses[i]);
    if (run.reached() && reached_at < 0) reached_at = static_cast<int>(i);
  }
  EXPECT_EQ(reached_at, c.reached_at);
  EXPECT_EQ(run.reached(), c.reached_at >= 0);  // once reached, it stays so
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedRunTest,
    ::testing::Values(
        RunCase{"AllSaved", {"https://m/a_700.jpg", "https://m/b.jpg", "https://m/c_1.jpg"}, 3, 2},
        RunCase{"ReachedEarlyStaysReached", {"https://m/a.jpg", "https://m/b.jpg", "https://m/new.jpg"}, 2, 1},
        RunCase{"NewNameResets",
                {"https://m/a.jpg", "https://m/b.jpg", "https://m/new.jpg", "https://m/c.jpg", "https://m/d_460sv.mp4"},
                3, -1},
        RunCase{"ResetThenEnough",
                {"https://m/a.jpg", "https://m/new.jpg", "https://m/b.jpg", "https://m/c.jpg", "https://m/a.jpg"}, 3,
                4},
        RunCase{"NoFileNameIsPassedOver", {"https://m/a.jpg", "", "https://m/nodot", "https://m/b.jpg"}, 2, 3},
        RunCase{"SameStemOtherExtensionIsNew", {"https://m/a.png", "https://m/b.jpg"}, 2, -1},
        RunCase{"NamesCompareWithCase", {"https://m/A.jpg", "https://m/b.jpg"}, 2, -1},
        RunCase{"Limit1", {"https://m/new.jpg", "https://m/d.mp4"}, 1, 1},
        RunCase{"Nothing", {}, 1, -1}),
    [](const auto& info) { return std::string(info.param.label); });

// A finder job over `media` with a reporter of its own, for the page fetch wrappers.
FinderJob job_over(InventoryPtr media) {
  FinderJob job;
  job.media_urls = std::move(media);
  job.reporter = std::make_shared<Reporter>(std::make_shared<LockedList>(), std::make_shared<RunOutcome>());
  return job;
}

// Page numbers as the cursors the listing keeps.
const CursorCodec<int> PAGE_NUMBERS{[](const int& page) { return std::to_string(page); },
                                    [](const std::string& text) { return std::stoi(text); }};

// The page on which the run is reached is the last: it is handled whole, the stop line follows
// its messages, and it gives no continuation. A run reached on a last page changes nothing.
TEST(StoppingAtSavedTest, ThePageThatReachesTheRunIsTheLast) {
  FinderJob config = job_over(std::make_shared<Inventory>());
  config.saved_names = std::make_shared<const NameSet>(NameSet{"s1.jpg", "s2.jpg", "s3.jpg"});
  config.stop_after_saved = 2;
  Inventory& media = *config.media_urls;
  FoundMedia& found = *config.found;
  LockedList& logq = config.reporter->log();
  const std::vector<Strings> pages = {
      {"https://m/n1.jpg", "https://m/s1.jpg", "https://m/n2.jpg"},  // a saved name between new ones
      {"https://m/s2.jpg", "https://m/s3.jpg", "https://m/n3.jpg"},  // two in a row, then a new one
      {"https://m/n4.jpg"},
  };
  auto fetch = stopping_at_saved<int>(
      config,
      [&](const int& page) -> PageOutcome<int> {
        logq.put("page " + std::to_string(page));
        for (const auto& address : pages.at(page)) found.add(address, "");
        return {page + 1 < static_cast<int>(pages.size()) ? std::optional<int>(page + 1) : std::nullopt,
                std::nullopt};
      },
      PAGE_NUMBERS);
  EXPECT_EQ(fetch(0).next, std::optional<int>(1));
  EXPECT_EQ(fetch(1).next, std::nullopt);
  // Each page's media were handed on whole, in order.
  EXPECT_EQ(media.historic(), (Strings{"https://m/n1.jpg", "https://m/s1.jpg", "https://m/n2.jpg", "https://m/s2.jpg",
                                       "https://m/s3.jpg", "https://m/n3.jpg"}));
  EXPECT_EQ(drain(logq), (Items{"page 0", "page 1", "Stopping: 2 media in a row are already saved."}));

  // Reached on the service's last page: nothing to stop, nothing said.
  FinderJob last_config = config;
  last_config.media_urls = std::make_shared<Inventory>();
  last_config.found = std::make_shared<FoundMedia>();
  Inventory& last_media = *last_config.media_urls;
  FoundMedia& last_found = *last_config.found;
  auto last = stopping_at_saved<int>(
      last_config,
      [&](const int&) -> PageOutcome<int> {
        last_found.add("https://m/s1.jpg", "");
        last_found.add("https://m/s2.jpg", "");
        return {};
      },
      PAGE_NUMBERS);
  EXPECT_EQ(last(0).next, std::nullopt);
  EXPECT_EQ(last_media.so_far(), 2u);
  EXPECT_EQ(drain(logq), Items{});
}

TEST(StoppingAtSavedTest, WithoutTheSettingTheFetchIsUnchanged) {
  for (std::uint64_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    FinderJob config = job_over(std::make_shared<Inventory>());
    config.stop_after_saved = limit;  // with no saved names (saving off) it never stops
    if (limit == 0) config.saved_names = std::make_shared<const NameSet>(NameSet{"s.jpg", "s1.jpg", "s2.jpg"});
    FoundMedia& found = *config.found;
    LockedList& logq = config.reporter->log();
    auto fetch = stopping_at_saved<int>(
        config,
        [&](const int& page) -> PageOutcome<int> {
          found.add("https://m/s.jpg", "");  // the same address on every page: handed on once
          found.add("https://m/s" + std::to_string(page) + ".jpg", "");
          return {page + 1, std::nullopt};
        },
        PAGE_NUMBERS);
    for (int page = 0; page < 3; ++page) EXPECT_EQ(fetch(page).next, std::optional<int>(page + 1));
    EXPECT_EQ(config.media_urls->historic(),
              (Strings{"https://m/s.jpg", "https://m/s0.jpg", "https://m/s1.jpg", "https://m/s2.jpg"}));
    EXPECT_EQ(logq.size(), 0u);
  }
}

// A service that gives the cursor of a page listed already would send the listing round for
// ever: the page is not asked again and the listing ends as a failed list request.
TEST(StoppingAtSavedTest, ACursorListedAlreadyEndsTheListing) {
  FinderJob config = job_over(std::make_shared<Inventory>());
  std::vector<int> fetched;
  auto fetch = stopping_at_saved<int>(
      config,
      [&](const int& page) -> PageOutcome<int> {
        fetched.push_back(page);
        return {page == 0 ? 1 : 0, std::nullopt};  // page 1 leads back to page 0
      },
      PAGE_NUMBERS);
  EXPECT_EQ(fetch(0).next, std::optional<int>(1));
  EXPECT_EQ(fetch(1).next, std::optional<int>(0));
  const PageOutcome<int> again = fetch(0);
  EXPECT_EQ(again.next, std::nullopt);
  EXPECT_EQ(again.failure,
            std::optional<std::string>("ResponseError: the service gave the cursor of a page already listed (0)"));
  EXPECT_EQ(fetched, (std::vector<int>{0, 1}));
}

// ---------------------------------------------------------------------------------------------
// Metadata file names

TEST(MetadataNameTest, SafeIdsMakeTheirName) {
  const std::string longest(NAME_MAX - 5, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {R"({"id": "aBc123"})", "aBc123.json"},
      {R"({"id": "..."})", "....json"},
      {R"({"id": ".hidden"})", ".hidden.json"},
      {R"({"id": "a b-c_d.e"})", "a b-c_d.e.json"},
      {R"({"id": "caf\u00e9 \u732b"})", "caf\xC3\xA9 \xE7\x8C\xAB.json"},
      {R"({"title": "t", "id": "later"})", "later.json"},
  };
  for (const auto& [item, name] : cases) {
    EXPECT_EQ(metadata_file_name(ordered_json::parse(item), "id"), name) << item;
  }
  EXPECT_EQ(metadata_file_name(ordered_json{{"id", longest}}, "id"), longest + ".json");
  EXPECT_EQ(metadata_file_name(ordered_json::parse(R"({"commentId": "c_1"})"), "commentId"), "c_1.json");
}

TEST(MetadataNameTest, UnsafeIdsAreRefused) {
  const std::pair<ordered_json, std::string> cases[] = {
      {ordered_json::parse(R"({"title": "no id"})"), R"(no "id" to name the metadata file)"},
      {ordered_json::parse(R"({"id": 5})"), R"("id" is <number>, not text)"},
      {ordered_json::parse(R"({"id": null})"), R"("id" is <null>, not text)"},
      {ordered_json::parse(R"({"id": ["a"]})"), R"("id" is <array>, not text)"},
      {ordered_json::parse(R"({"id": ""})"), R"("id" is empty)"},
      {ordered_json::parse(R"({"id": "."})"), R"("id" "." is no file name)"},
      {ordered_json::parse(R"({"id": ".."})"), R"("id" ".." is no file name)"},
      {ordered_json::parse(R"({"id": "a/b"})"), R"("id" "a/b" holds "/")"},
      {ordered_json::parse(R"({"id": "/"})"), R"("id" "/" holds "/")"},
      {ordered_json::parse(R"({"id": "../up"})"), R"("id" "../up" holds "/")"},
      {ordered_json::parse(R"({"id": "a\u0000b"})"), R"("id" "a\x00b" holds a control character)"},
      {ordered_json::parse(R"({"id": "a\nb"})"), R"("id" "a\x0Ab" holds a control character)"},
      {ordered_json::parse(R"({"id": "\u001b[2J"})"), R"("id" "\x1B[2J" holds a control character)"},
      {ordered_json::parse(R"({"id": "a\u007f"})"), R"("id" "a\x7F" holds a control character)"},
      {ordered_json::parse(R"({"id": "a\u0085"})"), R"("id" "a\x85" holds a control character)"},
      {ordered_json{{"id", "a\xFF"}}, "\"id\" \"a\xFF\" is not UTF-8"},
      {ordered_json{{"id", std::string(NAME_MAX - 4, 'x')}},
       "\"id\" \"" + std::string(NAME_MAX - 4, 'x') + "\" makes a file name longer than 255 bytes"},
      {ordered_json::array({"id"}), R"(no "id" to name the metadata file)"},
  };
  for (const auto& [item, message] : cases) {
    SCOPED_TRACE(message);
    try {
      metadata_file_name(item, "id");
      ADD_FAILURE() << "no failure";
    } catch (const FilenameError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(NestingTest, CountsContainerLevelsWithoutRecursion) {
  EXPECT_FALSE(nested_deeper_than(ordered_json(5), 0));
  EXPECT_FALSE(nested_deeper_than(ordered_json::object(), 1));
  EXPECT_TRUE(nested_deeper_than(ordered_json::object(), 0));
  const ordered_json three = ordered_json::parse(R"({"a": 1, "b": [1, {"c": []}], "d": {}})");
  EXPECT_FALSE(nested_deeper_than(three, 4));
  EXPECT_TRUE(nested_deeper_than(three, 3));
  // A depth that would overflow a recursive walk's stack.
  const std::size_t depth = 200000;
  const ordered_json deep = parse_service_json(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_TRUE(nested_deeper_than(deep, MAX_METADATA_DEPTH));
  EXPECT_FALSE(nested_deeper_than(deep, depth));
}

// ---------------------------------------------------------------------------------------------
// Metadata files

class MetadataWriterTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "up_jo"; }
  MetadataWriter writer(bool overwrite) const {
    return MetadataWriter(folder().string(), overwrite, reporter_);
  }
  std::uint64_t written() const { return outcome_->counts().metadata; }
  std::uint64_t failed() const { return outcome_->counts().metadata_failed; }

  ScratchDir dir_;
  LogPtr logq_ = std::make_shared<LockedList>();
  OutcomePtr outcome_ = std::make_shared<RunOutcome>();
  ReporterPtr reporter_ = std::make_shared<Reporter>(logq_, outcome_);
};

TEST_F(MetadataWriterTest, WritesTheObjectAsReceivedAndMakesTheFolder) {
  const std::string body = R"({"id": "p1", "title": "caf\u00e9 \ud83d\ude00", "zeta": 1, "alpha": [1.5, true, null],
                               "nested": {"b": 2, "a": {"y": "", "x": -3}}, "zeta": 2})";
  const ordered_json post = parse_service_json(body);
  EXPECT_TRUE(writer(false).write(post, "id"));
  EXPECT_EQ(entries(folder()), Strings{"p1.json"});
  const std::string text = text_of(folder() / "p1.json");
  EXPECT_EQ(text, post.dump(2, ' ', false) + "\n");
  EXPECT_NE(text.find("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string::npos) << "UTF-8 as it is, not escaped";
  const ordered_json back = parse_service_json(text);
  EXPECT_EQ(back, post);
  Strings order;
  for (const auto& [name, value] : back.items()) order.push_back(name);
  EXPECT_EQ(order, (Strings{"id", "title", "zeta", "alpha", "nested"}));
  EXPECT_EQ(written(), 1u);
}

TEST_F(MetadataWriterTest, PresentFileIsKeptUnlessOverwriting) {
  fs::create_directories(folder());
  std::ofstream(folder() / "p1.json") << "old";
  fs::create_directories(folder() / "p2.json");  // any entry of the name counts as present
  const ordered_json post1 = {{"id", "p1"}};
  const ordered_json post2 = {{"id", "p2"}};
  EXPECT_FALSE(writer(false).write(post1, "id"));
  EXPECT_FALSE(writer(false).write(post2, "id"));
  EXPECT_EQ(text_of(folder() / "p1.json"), "old");
  EXPECT_EQ(written(), 0u);
  EXPECT_TRUE(writer(true).write(post1, "id"));
  EXPECT_EQ(text_of(folder() / "p1.json"), "{\n  \"id\": \"p1\"\n}\n");
  EXPECT_THROW(writer(true).write(post2, "id"), FileError);
  EXPECT_EQ(entries(folder()), (Strings{"p1.json", "p2.json"}));  // no temporary file left
  EXPECT_EQ(written(), 1u);
}

TEST_F(MetadataWriterTest, TooDeepOrUnsafeWritesNothing) {
  std::string deep = R"({"id": "deep", "x": )" + std::string(MAX_METADATA_DEPTH, '[') +
                     std::string(MAX_METADATA_DEPTH, ']') + "}";
  EXPECT_THROW(writer(false).write(parse_service_json(deep), "id"), ResponseError);
  EXPECT_THROW(writer(false).write(ordered_json{{"id", "../x"}}, "id"), FilenameError);
  EXPECT_FALSE(fs::exists(folder()));
  // One level less is written.
  deep = R"({"id": "deep", "x": )" + std::string(MAX_METADATA_DEPTH - 1, '[') +
         std::string(MAX_METADATA_DEPTH - 1, ']') + "}";
  EXPECT_TRUE(writer(false).write(parse_service_json(deep), "id"));
  EXPECT_EQ(written(), 1u);
}

TEST_F(MetadataWriterTest, AFileOfTheLargestSizeIsWrittenOneByteMoreIsRefused) {
  const std::size_t frame = std::string("{\n  \"id\": \"big\",\n  \"x\": \"\"\n}\n").size();
  const std::string largest(MAX_METADATA_SIZE - frame, 'a');
  EXPECT_TRUE(writer(true).write(ordered_json{{"id", "big"}, {"x", largest}}, "id"));
  EXPECT_EQ(fs::file_size(folder() / "big.json"), MAX_METADATA_SIZE);
  try {
    writer(true).write(ordered_json{{"id", "big"}, {"x", largest + "b"}}, "id");
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(std::string(e.what()), "metadata file big.json would be larger than 16 MiB");
  }
  // The file written before stays whole, and nothing of the refused one is left.
  EXPECT_EQ(entries(folder()), Strings{"big.json"});
  EXPECT_EQ(fs::file_size(folder() / "big.json"), MAX_METADATA_SIZE);
  EXPECT_EQ(written(), 1u);
}

// A page of a few hundred kilobytes whose post holds many arrays nested just within the depth
// bound would pretty-print to about 100 MB: it is refused once the file reaches its bound,
// without the text ever being held in memory.
TEST_F(MetadataWriterTest, DeeplyNestedArraysAreRefusedWithoutLargeMemory) {
  constexpr std::size_t DEPTH = 509;
  const std::string nest = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  std::string arrays;
  while (arrays.size() < 200'000) arrays += (arrays.empty() ? "" : ",") + nest;
  const std::string body = R"({"data": {"posts": [{"id": "deep", "images": {"image460": {"url": "https://m/d.jpg"}},
                              "x": [)" + arrays + "]}]}}";
  ASSERT_LT(body.size(), 210'000u);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  FoundMedia media;
  const MetadataWriter w = writer(false);
  EXPECT_EQ(handle_posts_page(body, media, *logq_, true, false, &w), "");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(drain(*logq_), (Items{"Found (for post deep): https://m/d.jpg", "Could not write metadata for post deep",
                                  "ResponseError: metadata file deep.json would be larger than 16 MiB\n"}));
  EXPECT_EQ(entries(folder()), Strings{});  // no file and no temporary file
  EXPECT_EQ(written(), 0u);
  EXPECT_EQ(failed(), 1u);
  // The peak grew by the parsed page and a write buffer, far below the text's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48L * 1024) << "KiB";
}

// Every post that gives a medium gets its file, after its media are queued and logged; one
// whose id is unsafe is told and the rest of the page goes on.
TEST_F(MetadataWriterTest, PostsPageWritesPostsWithMediaAndTellsFailures) {
  const std::string body = R"({"data": {"posts": [
      {"id": "p1", "title": "one", "images": {"image460": {"url": "https://m/p1.jpg"}}},
      {"id": "no-media", "images": {}},
      {"id": "a/b", "images": {"image460": {"url": "https://m/ab.jpg"}}},
      {"id": "p2", "images": {"image460": {"url": null}}},
      {"id": "p3", "images": {"image460sv": {"url": "https://m/p3.mp4"}}}
    ]}})";
  FoundMedia media;
  LockedList& logq = *logq_;
  const MetadataWriter w = writer(false);
  EXPECT_EQ(handle_posts_page(body, media, logq, true, false, &w), "");
  EXPECT_EQ(media.addresses(), (Strings{"https://m/p1.jpg", "https://m/ab.jpg", ""}));  // p3: images only
  EXPECT_EQ(drain(logq), (Items{"Found (for post p1): https://m/p1.jpg", "Found (for post a/b): https://m/ab.jpg",
                                "Could not write metadata for post a/b",
                                "FilenameError: \"id\" \"a/b\" holds \"/\"\n"}));
  EXPECT_EQ(entries(folder()), (Strings{"p1.json", "p2.json"}));
  const ordered_json doc = parse_service_json(body);
  EXPECT_EQ(parse_service_json(text_of(folder() / "p1.json")), doc["data"]["posts"][0]);
  EXPECT_EQ(written(), 2u);
  EXPECT_EQ(failed(), 1u);  // counted once, with its lines
  EXPECT_TRUE(outcome_->something_failed());

  // Without a writer, no file.
  fs::remove_all(folder());
  FoundMedia media2;
  handle_posts_page(body, media2, logq, true, false);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(MetadataWriterTest, CommentPageWritesCommentsThatGiveAnAddress) {
  const std::string body = R"({"payload": {"comments": [
      {"commentId": "c1", "text": "hi", "media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}}}]},
      {"commentId": "c2", "text": "no media"},
      {"commentId": "c3", "media": [{"imageMetaByType": {"image": {"url": "https://m/a.jpg"}}}]},
      {"text": "no id", "media": [{"imageMetaByType": {"video": {"url": "https://m/b.mp4"}}}]},
      {"commentId": "c5", "media": [{"imageMetaByType": {"image": "not an entry"}}]}
    ]}})";
  FoundMedia media;
  LockedList& logq = *logq_;
  const MetadataWriter w = writer(false);
  EXPECT_EQ(handle_comment_page(body, "k1", media, logq, &w), std::nullopt);
  EXPECT_EQ(media.addresses(), (Strings{"https://m/a.jpg", "https://m/b.mp4"}));
  EXPECT_EQ(drain(logq), (Items{"Found for post k1: https://m/a.jpg", "Found for post k1: https://m/b.mp4",
                                "Could not write metadata for comment unknown",
                                "FilenameError: no \"commentId\" to name the metadata file\n"}));
  // c3 repeats an address of c1: it gives that address all the same.
  EXPECT_EQ(entries(folder()), (Strings{"c1.json", "c3.json"}));
  EXPECT_EQ(parse_service_json(text_of(folder() / "c1.json")), parse_service_json(body)["payload"]["comments"][0]);
}

}  // namespace
}  // namespace gagfetch
