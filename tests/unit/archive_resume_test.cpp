// Listings that go on from where earlier runs stopped: the posts finder over a fake network with
// a real archive in a scratch folder, and the stops it leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
const RequestKey KEY{LABEL, "/media/9gag_hot"};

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
  long status = 0;     // the HTTP status it fails with for good (0: it is there)
};

struct Listing {
  Strings requested;  // the cursors, in order
  Strings said;       // lines for standard error
  Strings stops;      // the cursors of the stops left, newest first
  Strings handed;     // the addresses handed to the savers, in order
  std::optional<std::string> listing_failure;
  bool reached_end = false;
};

// How a listing of the tests runs.
struct HowRun {
  std::uint64_t limit = 0;       // stop_after_saved (0: never)
  Strings saved;                 // the post ids whose media were saved before
  std::size_t stop_after = 0;    // pages listed before the user stops it (0: never)
  std::size_t abort_after = 0;   // pages listed before the listing is cut, as by a kill (0: never)
  bool queue_owed = false;       // the media the archive owes are queued first, as a run does
  std::int64_t run_time = 1'800'000'000;
};

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() : store_(ArchiveStore::open(dir_.str("archive.db"))) {}

  void add_stop(const std::string& cursor, std::int64_t time) { store_->add_stop(KEY, cursor, time); }

  // Runs the posts finder over `pages` as `run` says.
  Listing list(const std::vector<Page>& pages, const HowRun& run) {
    auto transport = std::make_shared<FakeTransport>();
    for (const Page& page : pages) {
      if (page.fails) {
        transport->page(HOT + "?" + page.cursor, http_failure(500, "500 Busy"));
      } else if (page.status != 0) {
        transport->page(HOT + "?" + page.cursor, http_failure(page.status, std::to_string(page.status) + " Gone"));
      } else {
        transport->page(HOT + "?" + page.cursor, posts_page(page.ids, page.next));
      }
    }
    Listing out;
    std::mutex failures_mutex;
    Strings failures;
    auto recorder = std::make_shared<Recorder>(*store_, [&](const std::string& line) {
      std::lock_guard lock(failures_mutex);
      failures.push_back(line);
    });
    auto trail = std::make_shared<ListingTrail>(
        store_, recorder, KEY, run.limit > 0, [&](const std::string& line) { out.said.push_back(line); },
        run.run_time);
    std::stop_source abort;
    FinderJob job;
    job.request = Request{GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT};
    job.site_host = "site.test";
    job.transport = transport;
    job.clock = std::make_shared<FakeClock>();
    job.pacer = std::make_shared<ListPacer>(job.clock);
    job.list_host = "site.test";
    job.stops.abort = abort.get_token();
    job.reporter = std::make_shared<Reporter>(std::make_shared<LockedList>(), std::make_shared<RunOutcome>());
    job.media_urls = std::make_shared<Inventory>();
    job.data_urls = std::make_shared<DataUrls>();
    job.continue_find = std::make_shared<Signal>();
    job.request_stop = std::make_shared<Signal>();
    job.find_cycle_done = std::make_shared<Signal>();
    job.trail = trail;
    job.post_ids = std::make_shared<PostIds>();
    job.recorder = recorder;
    job.found = std::make_shared<FoundMedia>(true);
    if (run.limit > 0) {
      NameSet names;
      for (const std::string& id : run.saved) names.insert(id + ".jpg");
      job.saved_names = std::make_shared<const NameSet>(std::move(names));
      job.stop_after_saved = run.limit;
    }
    if (run.queue_owed) {
      for (const PendingMedium& medium : store_->pending(KEY)) {
        job.found->already_have(medium.address);
        job.media_urls->put(medium.address);
      }
      job.preloaded = job.media_urls->so_far();
    }
    // The dialogue's part: each page lets the next one go until the user stops.
    std::jthread dialogue([&](std::stop_token stop) {
      try {
        std::size_t cycles = 0;
        for (;;) {
          job.find_cycle_done->wait(stop);
          job.find_cycle_done->clear();
          if (job.media_urls->ended()) return;
          ++cycles;
          if (cycles == run.abort_after) {
            abort.request_stop();
            return;
          }
          if (cycles == run.stop_after) job.request_stop->set();
          job.continue_find->set();
        }
      } catch (const Interrupted&) {
      }
    });
    try {
      find_media_urls_from_all_userstuff(job);
    } catch (const Interrupted&) {
      EXPECT_NE(run.abort_after, 0u) << "cut though nobody cut it";
    }
    dialogue.request_stop();
    dialogue.join();
    recorder->sync();
    for (const auto& request : transport->list_requests()) out.requested.push_back(request.address.substr(HOT.size() + 1));
    for (const ArchiveStop& stop : store_->stops(KEY)) out.stops.push_back(stop.cursor);
    out.handed = job.media_urls->historic();
    out.listing_failure = job.reporter->outcome().counts().listing_failure;
    out.reached_end = trail->reached_end();
    std::lock_guard lock(failures_mutex);
    EXPECT_EQ(failures, Strings{});
    return out;
  }
  Listing list(const std::vector<Page>& pages, std::uint64_t limit, const Strings& saved, std::size_t stop_after = 0) {
    HowRun run;
    run.limit = limit;
    run.saved = saved;
    run.stop_after = stop_after;
    return list(pages, run);
  }

  // The addresses the archive owes, in order.
  Strings owed() {
    Strings addresses;
    for (const PendingMedium& medium : store_->pending(KEY)) addresses.push_back(medium.address);
    return addresses;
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
    store_->forget_stops(KEY);
    for (const auto& [cursor, time] : c.stops_before) add_stop(cursor, time);
    std::vector<Page> pages = LIST;
    for (Page& page : pages) page.fails = page.cursor == c.failing;
    const Listing got = list(pages, c.limit, {"a1", "a2", "z1", "z2"}, c.stop_after);
    EXPECT_EQ(got.requested, c.requested);
    EXPECT_EQ(got.stops, c.stops_after);
  }
}

// ---------------------------------------------------------------------------------------------
// The ledger page by page

// The address of the medium of post `id`.
std::string address_of(const std::string& id) { return "https://m/" + id + "_700.jpg"; }

Strings addresses_of(const Strings& ids) {
  Strings addresses;
  for (const std::string& id : ids) addresses.push_back(address_of(id));
  return addresses;
}

// A run cut after its second page, with no chance to say anything (a kill, a power cut), has
// left in the archive what those pages owe and where the listing goes on; the next run queues
// what is owed first and hands nothing on twice.
TEST_F(ResumeTest, ARunCutAfterAPageLeavesItsMediaOwedAndItsStopAtTheNextPage) {
  HowRun cut_run;
  cut_run.abort_after = 2;
  cut_run.run_time = 1'800'000'000;
  const Listing cut = list(LIST, cut_run);
  EXPECT_EQ(cut.requested, (Strings{"", "c2"}));
  EXPECT_EQ(owed(), addresses_of({"n1", "n2", "a1", "a2"}));
  ASSERT_EQ(store_->stops(KEY).size(), 1u);
  EXPECT_EQ(store_->stops(KEY)[0].cursor, "c3");
  // The stop keeps the time the run started, not that of its last page.
  EXPECT_EQ(store_->stops(KEY)[0].time, 1'800'000'000);
  const auto first_listed = store_->pending(KEY)[0].first_listed;

  HowRun next_run;
  next_run.queue_owed = true;
  next_run.run_time = 1'800'000'100;
  const Listing next = list(LIST, next_run);
  EXPECT_EQ(next.requested, (Strings{"", "c2", "c3", "c4", "c5", "c6"}));
  EXPECT_EQ(next.handed, addresses_of({"n1", "n2", "a1", "a2", "b1", "b2", "b3", "b4", "z1", "z2", "z3", "z4"}));
  // Nothing was saved meanwhile: everything is owed, each once, the first pages as first listed.
  EXPECT_EQ(owed(), next.handed);
  EXPECT_EQ(store_->pending(KEY)[0].first_listed, first_listed);
  EXPECT_EQ(next.stops, Strings{});
  EXPECT_TRUE(next.reached_end);
  EXPECT_FALSE(next.listing_failure);
}

TEST_F(ResumeTest, AServiceThatListsAPageAgainEndsTheListingWithoutAskingItTwice) {
  std::vector<Page> pages = LIST;
  pages[2].next = "c2";  // the page at c3 leads back to c2
  const Listing got = list(pages, HowRun{});
  EXPECT_EQ(got.requested, (Strings{"", "c2", "c3"}));
  EXPECT_EQ(got.listing_failure,
            std::optional<std::string>("ResponseError: the service gave the cursor of a page already listed (c2)"));
  EXPECT_EQ(got.handed, addresses_of({"n1", "n2", "a1", "a2", "b1", "b2"}));
  EXPECT_EQ(owed(), got.handed);
  EXPECT_FALSE(got.reached_end);
}

TEST_F(ResumeTest, AStopWhosePageIsGoneIsForgottenAndTheListingGoesOnToTheEnd) {
  struct Case {
    const char* name;
    long status;  // 0: the page lists nothing
    std::string reason;
  };
  const Case cases[] = {
      {"400", 400, "HTTPError: 400 Gone"},
      {"404", 404, "HTTPError: 404 Gone"},
      {"410", 410, "HTTPError: 410 Gone"},
      {"an empty list", 0, "an empty list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->forget_stops(KEY);
    // An earlier run stopped at a page the service no longer gives.
    add_stop("old", 1'700'000'000);
    std::vector<Page> pages = LIST;
    pages.push_back(Page{"old", {}, "", false, c.status});
    // The count is reached at c2; below, everything is saved, yet the listing goes on down.
    const Listing got = list(pages, 2, {"a1", "a2", "b1", "b2", "b3", "b4", "z1", "z2", "z3", "z4"});
    EXPECT_EQ(got.requested, (Strings{"", "c2", "old", "c3", "c4", "c5", "c6"}));
    const std::string run_of = "gagfetch: default:hot: ";
    EXPECT_EQ(got.said, (Strings{run_of + "going on from where the run of 2023-11-14T22:13:20Z stopped",
                                 run_of + "the page where the run of 2023-11-14T22:13:20Z stopped is gone (" +
                                     c.reason + "); listing down to the end instead"}));
    EXPECT_EQ(got.stops, Strings{});
    EXPECT_TRUE(got.reached_end);
    EXPECT_FALSE(got.listing_failure);
  }
}

TEST_F(ResumeTest, APageThatFailsForAWhileIsNoGonePage) {
  // A server error at the stop's page ends the listing as any failed page does, and the stop
  // stays for the next run.
  add_stop("old", 1'700'000'000);
  std::vector<Page> pages = LIST;
  pages.push_back(Page{"old", {}, "", true});
  const Listing got = list(pages, 2, {"a1", "a2"});
  EXPECT_EQ(got.requested, (Strings{"", "c2", "old"}));
  ASSERT_TRUE(got.listing_failure);
  EXPECT_NE(got.listing_failure->find("500 Busy"), std::string::npos) << *got.listing_failure;
  EXPECT_EQ(got.said.size(), 1u);
  EXPECT_EQ(got.stops, Strings{"old"});
}

}  // namespace
}  // namespace gagfetch
