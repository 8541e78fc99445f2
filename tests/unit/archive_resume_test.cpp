// Listings that go on from where earlier runs stopped: the posts finder over a fake network with
// a real archive in a scratch folder, and the stops it leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive_run.h"
#include "archive_store.h"
#include "download_posts_media.h"
#include "errors.h"
#include "fake_network.h"
#include "test_support.h"

namespace gagfetch {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

const std::string HOT = "https://site.test/v1/group-posts/type/hot";
const std::string LABEL = "default:hot";

// A page of posts, one image each, named after the post ("x1" gives "https://m/x1_700.jpg").
std::string posts_page(const Strings& ids, const std::string& next_cursor) {
  std::string posts;
  for (const std::string& id : ids) {
    if (!posts.empty()) posts += ",";
    posts += R"({"id": ")" + id + R"(", "images": {"image700": {"url": "https://m/)" + id + R"(_700.jpg"}}})";
  }
  std::string data = R"({"data": {"posts": [)" + posts + "]";
  if (!next_cursor.empty()) data += R"(, "nextCursor": ")" + next_cursor + "\"";
  return data + "}}";
}

struct Page {
  std::string cursor;  // "" for the top
  Strings ids;
  std::string next;    // "" for the last page
  bool fails = false;
};

struct Listing {
  Strings requested;  // the cursors, in order
  Strings said;       // lines for standard error
  Strings stops;      // the cursors of the stops left, newest first
  bool reached_end = false;
};

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() : store_(ArchiveStore::open(dir_.str("archive.db"))) {}

  void add_stop(const std::string& cursor, std::int64_t time) { store_->add_stop(LABEL, cursor, time); }

  // Runs the posts finder over `pages` with stop_after_saved `limit` and the names `saved`;
  // `stop_after` pages are listed before the user stops it (0: never).
  Listing list(const std::vector<Page>& pages, std::uint64_t limit, const Strings& saved, std::size_t stop_after = 0) {
    auto transport = std::make_shared<FakeTransport>();
    for (const Page& page : pages) {
      if (page.fails) {
        transport->page(HOT + "?" + page.cursor, http_failure(500, "500 Busy"));
      } else {
        transport->page(HOT + "?" + page.cursor, posts_page(page.ids, page.next));
      }
    }
    Listing out;
    auto trail = std::make_shared<ListingTrail>(store_, LABEL, limit > 0,
                                                [&](const std::string& line) { out.said.push_back(line); });
    FinderJob job;
    job.request = Request{GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT};
    job.site_host = "site.test";
    job.transport = transport;
    job.clock = std::make_shared<FakeClock>();
    job.reporter = std::make_shared<Reporter>(std::make_shared<LockedList>(), std::make_shared<RunOutcome>());
    job.media_urls = std::make_shared<Inventory>();
    job.data_urls = std::make_shared<DataUrls>();
    job.continue_find = std::make_shared<Signal>();
    job.request_stop = std::make_shared<Signal>();
    job.find_cycle_done = std::make_shared<Signal>();
    job.trail = trail;
    job.post_ids = std::make_shared<PostIds>();
    if (limit > 0) {
      NameSet names;
      for (const std::string& id : saved) names.insert(id + ".jpg");
      job.saved_names = std::make_shared<const NameSet>(std::move(names));
      job.stop_after_saved = limit;
    }
    // The dialogue's part: each page lets the next one go until the user stops.
    std::jthread dialogue([&](std::stop_token stop) {
      try {
        std::size_t cycles = 0;
        for (;;) {
          job.find_cycle_done->wait(stop);
          job.find_cycle_done->clear();
          if (job.media_urls->ended()) return;
          if (++cycles == stop_after) job.request_stop->set();
          job.continue_find->set();
        }
      } catch (const Interrupted&) {
      }
    });
    find_media_urls_from_all_userstuff(job);
    dialogue.request_stop();
    for (const auto& request : transport->list_requests()) out.requested.push_back(request.address.substr(HOT.size() + 1));
    for (const ArchiveStop& stop : store_->stops(LABEL)) out.stops.push_back(stop.cursor);
    out.reached_end = trail->reached_end();
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<ArchiveStore> store_;
};

// The list of the tests: a top part, the part an earlier run listed, and below.
const std::vector<Page> LIST = {
    {"", {"n1", "n2"}, "c2"},
    {"c2", {"a1", "a2"}, "c3"},    // listed by the earlier run
    {"c3", {"b1", "b2"}, "c4"},    // where the earlier run stopped
    {"c4", {"b3", "b4"}, "c5"},
    {"c5", {"z1", "z2"}, "c6"},    // listed by a run before that
    {"c6", {"z3", "z4"}, ""},
};

TEST_F(ResumeTest, ThePartAfterAStopIsListedOnceAndItsStopForgotten) {
  add_stop("c3", 1'700'000'000);
  const Listing got = list(LIST, 2, {"a1", "a2", "z1", "z2", "z3", "z4"});
  EXPECT_EQ(got.requested, (Strings{"", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(got.said, (Strings{"gagfetch: default:hot: going on from where the run of " +
                               archive_time_text(1'700'000'000) + " stopped"}));
  EXPECT_EQ(got.stops, Strings{});
  EXPECT_FALSE(got.reached_end);
}

TEST_F(ResumeTest, StopsAreTakenNewestFirstAndNoPageIsRequestedTwice) {
  // The older stop's part starts where the newer stop's part runs into saved media.
  add_stop("c5", 1'700'000'000);
  add_stop("c3", 1'700'000'100);
  const Listing got = list(LIST, 2, {"a1", "a2", "b3", "b4"});
  EXPECT_EQ(got.requested, (Strings{"", "c2", "c3", "c4", "c5", "c6"}));
  ASSERT_EQ(got.said.size(), 2u);
  EXPECT_NE(got.said[0].find(archive_time_text(1'700'000'100)), std::string::npos);
  EXPECT_NE(got.said[1].find(archive_time_text(1'700'000'000)), std::string::npos);
  EXPECT_EQ(got.stops, Strings{});  // the end of the list was reached
  EXPECT_TRUE(got.reached_end);
}

TEST_F(ResumeTest, AStopWhoseCursorTheListingAlreadyRequestedIsNotRequestedAgain) {
  // Too few saved media above the stop to reach the count: the listing goes through its cursor
  // on its way down, and when the count is reached below, nothing is left to go on from.
  add_stop("c3", 1'700'000'000);
  const Listing got = list(LIST, 2, {"a1", "z1", "z2"});
  EXPECT_EQ(got.requested, (Strings{"", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(got.said, Strings{});
  EXPECT_EQ(got.stops, Strings{});
}

TEST_F(ResumeTest, HowAListingEndsDecidesTheStopsLeft) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> stops_before;
    std::uint64_t limit;
    std::size_t stop_after;  // pages before the user stops (0: never)
    std::string failing;     // the cursor of a page that fails ("-": none)
    Strings requested;
    Strings stops_after;
  };
  const std::vector<Case> cases = {
      {"stopped at the top keeps a new stop above the old one", {{"c3", 1}}, 2, 1, "-", {""}, {"c2", "c3"}},
      {"stopped inside a part replaces its stop", {{"c3", 1}}, 2, 3, "-", {"", "c2", "c3"}, {"c4"}},
      {"a failed page keeps its own cursor", {}, 0, 0, "c4", {"", "c2", "c3", "c4"}, {"c4"}},
      {"a failed page inside a part replaces its stop", {{"c3", 1}}, 2, 0, "c4", {"", "c2", "c3", "c4"}, {"c4"}},
      {"the end of the list forgets every stop", {{"c3", 1}, {"c5", 2}}, 0, 0, "-",
       {"", "c2", "c3", "c4", "c5", "c6"}, {}},
      {"without the count a stop is kept as well", {}, 0, 2, "-", {"", "c2"}, {"c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->forget_stops(LABEL);
    for (const auto& [cursor, time] : c.stops_before) add_stop(cursor, time);
    std::vector<Page> pages = LIST;
    for (Page& page : pages) page.fails = page.cursor == c.failing;
    const Listing got = list(pages, c.limit, {"a1", "a2", "z1", "z2"}, c.stop_after);
    EXPECT_EQ(got.requested, c.requested);
    EXPECT_EQ(got.stops, c.stops_after);
  }
}

}  // namespace
}  // namespace gagfetch
