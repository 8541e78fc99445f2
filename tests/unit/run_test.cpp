// The finders, the savers and a whole request over a fake network and a fake clock: no socket,
// no real sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "download_posts_media.h"
#include "fake_network.h"
#include "files.h"
#include "run.h"
#include "saver.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Strings = std::vector<std::string>;

// The listing address of the default hot group on the fake host. The finder appends "?" plus a
// cursor, as in HOT + "?c2".
const std::string HOT = "https://site.test/v1/group-posts/type/hot";

// Builds a listing page in the site's JSON shape. Each address becomes post p0, p1, … with an
// image700 url. nextCursor is added only when non-empty, so "" marks the last page.
std::string posts_page(const Strings& media, const std::string& next_cursor) {
  std::string posts;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (i) posts += ",";
    posts += R"({"id": "p)" + std::to_string(i) + R"(", "images": {"image700": {"url": ")" + media[i] + R"("}}})";
  }
  std::string data = R"({"data": {"posts": [)" + posts + "]";
  if (!next_cursor.empty()) data += R"(, "nextCursor": ")" + next_cursor + "\"";
  return data + "}}";
}

// Drains the log queue into strings, showing the empty Item that marks the end as "<END_MARKER>".
// An empty queue returns at once.
Strings take_log(LockedList& logq) {
  Strings lines;
  if (logq.size() == 0) return lines;
  for (const Item& item : logq.get_all()) lines.push_back(item ? *item : "<END_MARKER>");
  return lines;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorts the names so that comparisons do not depend on the order of directory iteration.
Strings entries(const fs::path& folder) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// The posts finder over the transport

struct FinderRig {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogPtr logq = std::make_shared<LockedList>();
  OutcomePtr outcome = std::make_shared<RunOutcome>();
  std::stop_source user;
  FinderJob job;

  // Wires one finder job to fakes. The transport answers from queued pages. FakeClock records
  // waits instead of sleeping. The reporter writes into logq and outcome. retries sets how many
  // extra attempts a failing page may get.
  explicit FinderRig(int retries = 0) {
    job.request = Request{GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT};
    job.site_host = "site.test";
    job.retry.retries = retries;
    job.transport = transport;
    job.clock = clock;
    // The pacer shares the rig's clock, so the gaps it imposes show up in clock->waits().
    job.pacer = std::make_shared<ListPacer>(clock);
    job.list_host = "site.test";
    // The abort token is left default. user is the stop source tests can fire or tie to the clock.
    job.stops = Stops{{}, user.get_token()};
    job.reporter = std::make_shared<Reporter>(logq, outcome);
    job.media_urls = std::make_shared<Inventory>();
    job.data_urls = std::make_shared<DataUrls>();
    job.continue_find = std::make_shared<Signal>();
    job.request_stop = std::make_shared<Signal>();
    job.find_cycle_done = std::make_shared<Signal>();
    job.continue_find->set();  // no dialogue: every page follows at once
  }
};

TEST(PostsFinderTest, PagesInOrderWithAPauseAfterEachPageThatHasASuccessor) {
  FinderRig rig;
  // Three pages chained by cursors c2 and c3; the third has no cursor, so the listing ends there.
  rig.transport->page(HOT + "?", posts_page({"https://m/a_700.jpg"}, "c2"));
  rig.transport->page(HOT + "?c2", posts_page({"https://m/b_700.jpg"}, "c3"));
  rig.transport->page(HOT + "?c3", posts_page({"https://m/c_700.jpg"}, ""));
  // The dialogue's part: each find cycle lets the next page go.
  std::jthread dialogue([&](std::stop_token stop) {
    // Keeps setting continue_find until the inventory has ended, so the finder is never left
    // waiting for a dialogue. The yield stops the loop from hogging a core.
    while (!stop.stop_requested() && !rig.job.media_urls->ended()) {
      rig.job.continue_find->set();
      std::this_thread::yield();
    }
  });
  find_media_urls_from_all_userstuff(rig.job);
  // The finder has returned. This stops the loop in case it has not yet seen ended(); the jthread
  // joins when it leaves scope.
  dialogue.request_stop();

  Strings sent;
  for (const auto& request : rig.transport->list_requests()) sent.push_back(request.address);
  EXPECT_EQ(sent, (Strings{HOT + "?", HOT + "?c2", HOT + "?c3"}));
  // data_urls records exactly the listing addresses that were sent.
  EXPECT_EQ(*rig.job.data_urls, sent);
  // Two waits of LIST_REQUEST_GAP, one before page 2 and one before page 3. The first page waits
  // nothing, and the last page has no successor, so it adds no pause.
  EXPECT_EQ(rig.clock->waits(), (std::vector<Clock::Duration>(2, LIST_REQUEST_GAP)));
  EXPECT_EQ(rig.job.media_urls->historic(), (Strings{"https://m/a_700.jpg", "https://m/b_700.jpg", "https://m/c_700.jpg"}));
  EXPECT_TRUE(rig.job.media_urls->ended());
  EXPECT_EQ(rig.outcome->counts().pages, 3u);
  const Strings log = take_log(*rig.logq);
  EXPECT_EQ(log.back(), "Done finding media URLs for default/9gag_hot!\n");
  // The count line sits somewhere in the log, not at a fixed position.
  EXPECT_NE(std::find(log.begin(), log.end(), "Media urls found in total: 3"), log.end());
}

TEST(PostsFinderTest, AStopRequestEndsTheListingBeforeTheNextPage) {
  FinderRig rig;
  rig.transport->page(HOT + "?", posts_page({"https://m/a_700.jpg"}, "c2"));
  // Set before the run starts: the first page is still fetched, then the stop prevents following
  // cursor c2.
  rig.job.request_stop->set();
  find_media_urls_from_all_userstuff(rig.job);
  EXPECT_EQ(rig.transport->list_requests().size(), 1u);
  const Strings log = take_log(*rig.logq);
  // The last two log lines are the stop notice, then the usual closing line.
  EXPECT_EQ(Strings(log.end() - 2, log.end()),
            (Strings{"Stopping thread for getting media for default for 9gag_hot...",
                     "Done finding media URLs for default/9gag_hot!\n"}));
  EXPECT_TRUE(rig.job.media_urls->ended());
}

TEST(PostsFinderTest, AFailingPageIsReportedOnceAndEndsTheListing) {
  // Two retries are allowed, yet the 404 is expected to be tried only once.
  FinderRig rig(/*retries=*/2);
  rig.transport->page(HOT + "?", posts_page({"https://m/a_700.jpg"}, "c2"));
  rig.transport->page(HOT + "?c2", http_failure(404, "404 Not Found"));
  find_media_urls_from_all_userstuff(rig.job);
  EXPECT_EQ(rig.transport->list_requests().size(), 2u);  // no retry of a 404
  // The failure text gives the error kind, the status text, and then the address in parentheses.
  // The log line adds a newline; the stored listing_failure does not.
  const std::string report = "HTTPError: 404 Not Found (" + HOT + "?c2)";
  EXPECT_EQ(take_log(*rig.logq).back(), report + "\n");
  EXPECT_EQ(rig.outcome->counts().listing_failure, std::optional<std::string>(report));
  // Only the successful first page is counted.
  EXPECT_EQ(rig.outcome->counts().pages, 1u);
  EXPECT_TRUE(rig.job.media_urls->ended());
}

// With waits cut, the retry wait after the 503 does not run out. The finder throws Interrupted,
// sends no second request, and records no failure.
TEST(PostsFinderTest, ACutRetryWaitEndsTheFinderAsAnInterruptNotAFailure) {
  FinderRig rig(/*retries=*/3);
  rig.transport->page(HOT + "?", http_failure(503, "503 Service Unavailable"));
  rig.clock->cut_waits(rig.user);
  EXPECT_THROW(find_media_urls_from_all_userstuff(rig.job), Interrupted);
  EXPECT_EQ(rig.transport->list_requests().size(), 1u);
  EXPECT_FALSE(rig.outcome->something_failed());
}

// One pacer spaces the list requests of every finder of the process: a later request's first
// page waits what is left of the gap since the last list request to its host, and only that; a
// finder of another host does not wait.
TEST(PostsFinderTest, OnePacerSpacesTheListRequestsOfEveryFinderByHost) {
  // On a fresh pacer, the first finder's only page waits nothing.
  FinderRig first;
  first.transport->page(HOT + "?", posts_page({"https://m/a_700.jpg"}, ""));
  find_media_urls_from_all_userstuff(first.job);
  EXPECT_EQ(first.clock->waits(), std::vector<Clock::Duration>{}) << "nothing waits before the first";

  FinderRig same_host, other_host;
  for (FinderRig* rig : {&same_host, &other_host}) {
    // Both later rigs share the first rig's clock and pacer; each keeps its own transport and
    // queues.
    rig->job.clock = first.clock;
    rig->job.pacer = first.job.pacer;
  }
  same_host.transport->page(HOT + "?", posts_page({"https://m/b_700.jpg"}, ""));
  // This rig lists from other.test, which has no earlier request in the shared pacer.
  other_host.job.site_host = other_host.job.list_host = "other.test";
  other_host.transport->page("https://other.test/v1/group-posts/type/hot?", posts_page({"https://m/c_700.jpg"}, ""));
  find_media_urls_from_all_userstuff(other_host.job);
  // Waits pile up on the shared clock, and it is still empty after the other host's finder.
  EXPECT_EQ(first.clock->waits(), std::vector<Clock::Duration>{});
  find_media_urls_from_all_userstuff(same_host.job);
  // The wait is the whole gap, so by the fake clock no time has passed since the first finder's
  // request to site.test.
  EXPECT_EQ(first.clock->waits(), std::vector<Clock::Duration>{LIST_REQUEST_GAP});
  EXPECT_EQ(same_host.job.media_urls->historic(), Strings{"https://m/b_700.jpg"});
}

// A retry of a list request keeps the gap too, and its line says the wait it keeps.
TEST(PostsFinderTest, AListRetryWaitsAtLeastTheGapAndSaysSo) {
  // One retry means two attempts in all, as the "of 2" in the retry line shows.
  FinderRig rig(/*retries=*/1);
  Strings said;
  // Captures the retry line directly instead of reading the log queue.
  rig.job.retry.log = [&said](const std::string& line) { said.push_back(line); };
  rig.transport->page(HOT + "?", http_failure(503, "503 Service Unavailable"));
  // Two answers are queued for the same address and served in turn: the 503 first, then the page.
  rig.transport->page(HOT + "?", posts_page({"https://m/a_700.jpg"}, ""));
  find_media_urls_from_all_userstuff(rig.job);
  EXPECT_EQ(rig.transport->list_requests().size(), 2u);
  // Only one wait is recorded, the retry's, and it equals the list gap. The retry line states this
  // delay.
  EXPECT_EQ(rig.clock->waits(), std::vector<Clock::Duration>{LIST_REQUEST_GAP});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(" in 2 s (attempt 2 of 2)"), std::string::npos) << said[0];
}

// ---------------------------------------------------------------------------------------------
// The saver

struct SaverRig {
  ScratchDir dir;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogPtr logq = std::make_shared<LockedList>();
  OutcomePtr outcome = std::make_shared<RunOutcome>();
  std::stop_source user;
  SaverJob job;

  // Creates the request folder under the scratch dir and wires one saver to fakes. Both name sets
  // start empty. sleeptime 0.25 shows up as a 250 ms clock wait after each write.
  explicit SaverRig(int retries = 0) {
    fs::create_directories(folder());
    job.target_folder = folder().string();
    job.existing_files = std::make_shared<const NameSet>();
    job.excluded_files = std::make_shared<const NameSet>();
    job.sleeptime = 0.25;
    job.retry.retries = retries;
    job.transport = transport;
    job.clock = clock;
    job.interrupt = user.get_token();
    job.reporter = std::make_shared<Reporter>(logq, outcome);
    job.media_urls = std::make_shared<Inventory>();
    job.continue_save = std::make_shared<Signal>();
    job.request_stop = std::make_shared<Signal>();
    job.save_complete = std::make_shared<Signal>();
    // Pre-set so the saver never pauses for a dialogue.
    job.continue_save->set();
  }
  fs::path folder() const { return dir.path() / "root" / "9gag_hot"; }
  // Queues `addresses` and the end, and runs one saver over them.
  void save(const Strings& addresses) {
    for (const auto& a : addresses) job.media_urls->put(a);
    // The marker ends the saver's loop; it is expected back in the queue afterwards.
    job.media_urls->put(END_MARKER);
    save_media_worker(job);
  }
};

TEST(SaverTest, WritesThroughATemporaryFileAndSkipsRemovedAndExistingNames) {
  SaverRig rig;
  // Names are matched after the address is turned into a file name with "_700" dropped, so
  // gone_700.jpg is matched as gone.jpg and have_700.jpg as have.jpg.
  rig.job.excluded_files = std::make_shared<const NameSet>(NameSet{"gone.jpg"});
  rig.job.existing_files = std::make_shared<const NameSet>(NameSet{"have.jpg"});
  rig.transport->media("https://m/new_700.jpg", std::string("new body"));
  rig.save({"https://m/gone_700.jpg", "https://m/have_700.jpg", "https://m/new_700.jpg"});

  // Skipped names never reach the transport.
  EXPECT_EQ(rig.transport->downloads(), Strings{"https://m/new_700.jpg"});  // skipped names are never asked for
  EXPECT_EQ(entries(rig.folder()), Strings{"new.jpg"});  // no temporary file is left
  EXPECT_EQ(text_of(rig.folder() / "new.jpg"), "new body");
  EXPECT_EQ(take_log(*rig.logq),
            (Strings{"https://m/gone_700.jpg was manually removed earlier from root/9gag_hot, will not get it again.",
                     "have.jpg already exists in root/9gag_hot, will not overwrite.",
                     "Written new.jpg to root/9gag_hot", "Done saving media for root/9gag_hot!"}));
  const auto c = rig.outcome->counts();
  // written 1, skipped 2 (gone and have), failed 0, bytes 8, the length of "new body".
  EXPECT_EQ(std::tuple(c.written, c.skipped, c.failed, c.bytes), std::tuple(1u, 2u, 0u, 8u));
  // Only the written file adds the sleeptime wait; skipped names add none.
  EXPECT_EQ(rig.clock->waits(), (std::vector<Clock::Duration>{std::chrono::milliseconds(250)}));  // sleeptime
  EXPECT_EQ(rig.job.media_urls->open_tasks(), 1u);  // only the marker, put back for the other savers
}

// Each way an address can fail leaves nothing in the folder and two lines in the log.
TEST(SaverTest, EachFailureLeavesNoFileAndIsReportedOnce) {
  // label names the case in the trace. arrange sets up the transport or the folder. downloads is
  // how many downloads happen before the failure.
  struct Case {
    const char* label;
    std::string address;
    std::function<void(SaverRig&)> arrange;
    std::string report;  // its start
    std::size_t downloads;
  };
  const long name_max = 255;
  // A 255-character stem plus ".jpg" gives a name longer than name_max bytes.
  const std::string long_stem(name_max, 'n');
  const Case cases[] = {
      {"404", "https://m/a_700.jpg", [](SaverRig& r) { r.transport->media("https://m/a_700.jpg", http_failure(404, "404 Not Found")); },
       "HTTPError: 404 Not Found (https://m/a_700.jpg)", 1},
      {"no file name", "https://m/nodot", [](SaverRig&) {}, "FilenameError: ", 0},
      {"name too long", "https://m/" + long_stem + "_700.jpg", [](SaverRig&) {}, "FilenameError: file name ", 0},
      {"folder gone", "https://m/a_700.jpg",
       [](SaverRig& r) {
         // The body is ready but the folder is removed, so the saver cannot create its file.
         // downloads 0 shows this fails before the body is asked for.
         r.transport->media("https://m/a_700.jpg", std::string("body"));
         fs::remove_all(r.folder());
       },
       "FileError: cannot create ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SaverRig rig;
    c.arrange(rig);
    rig.save({c.address});
    // The folder-gone case has no folder left to list.
    if (fs::exists(rig.folder())) {
      EXPECT_EQ(entries(rig.folder()), Strings{});
    }
    const Strings log = take_log(*rig.logq);
    // Three lines; the first two are checked here, as the failure notice and the report.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Could not write to root/9gag_hot");
    // rfind at position 0 works as a starts-with check against the expected start of the report.
    EXPECT_EQ(log[1].rfind(c.report, 0), 0u) << log[1];
    EXPECT_EQ(log[1].back(), '\n');
    EXPECT_EQ(rig.transport->downloads().size(), c.downloads);
    const auto counts = rig.outcome->counts();
    // Each case counts as one failure and no write.
    EXPECT_EQ(std::tuple(counts.written, counts.failed), std::tuple(0u, 1u));
  }
}

TEST(SaverTest, RetriesWaitOnTheClockAndACutWaitNeitherWritesNorFails) {
  {
    // Two 503s, then success. The retries wait 1 s and then 2 s, doubling, before attempts 2 and
    // 3. The 250 ms sleeptime follows the write.
    SaverRig rig(/*retries=*/3);
    rig.transport->media("https://m/a_700.jpg", http_failure(503, "503 Service Unavailable"));
    rig.transport->media("https://m/a_700.jpg", http_failure(503, "503 Service Unavailable"));
    rig.transport->media("https://m/a_700.jpg", std::string("third time"));
    rig.save({"https://m/a_700.jpg"});
    EXPECT_EQ(rig.transport->downloads().size(), 3u);
    EXPECT_EQ(text_of(rig.folder() / "a.jpg"), "third time");
    EXPECT_EQ(rig.clock->waits(), (std::vector<Clock::Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                  std::chrono::milliseconds(250)}));
    EXPECT_EQ(entries(rig.folder()), Strings{"a.jpg"});
  }
  {
    SaverRig rig(/*retries=*/3);
    rig.transport->media("https://m/a_700.jpg", http_failure(503, "503 Service Unavailable"));
    // Waits are cut, so the wait before retrying the 503 does not run out.
    rig.clock->cut_waits(rig.user);
    rig.save({"https://m/a_700.jpg", "https://m/b_700.jpg"});
    EXPECT_EQ(rig.transport->downloads(), Strings{"https://m/a_700.jpg"});  // the saver ends: b is not taken
    EXPECT_EQ(entries(rig.folder()), Strings{});
    // No log line at all, not even "Done saving".
    EXPECT_EQ(take_log(*rig.logq), Strings{});
    const auto c = rig.outcome->counts();
    EXPECT_EQ(std::tuple(c.written, c.failed), std::tuple(0u, 0u));
    EXPECT_FALSE(rig.outcome->something_failed());
    EXPECT_EQ(rig.job.media_urls->open_tasks(), 2u);  // a is settled; b and the marker wait
  }
}

// A clock whose first wait holds until the test lets it go: a saver stays inside its retry.
class HeldFirstWait final : public Clock {
 public:
  // The clock's time never moves. Only the first wait_for blocks, until release(); it returns
  // true, and the saver goes on with its retry.
  TimePoint now() const override { return {}; }
  bool wait_for(Duration, std::stop_token) override {
    std::unique_lock lock(mutex_);
    // waits_ counts every call; calls after the first return at once.
    if (waits_++ > 0) return true;
    // Wakes await_first_wait before blocking, so the test knows a saver is inside its retry.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return true;
  }
  // Blocks the test until some saver has entered its first wait.
  void await_first_wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waits_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  bool released_ = false;
};

// savers_running starts at 2, as if two savers were launched. "Done saving" is expected only after
// the second of them ends, even though the first saver to end met the marker.
TEST(SaverTest, DoneSavingComesAfterTheLastSaverOfTheLaunchHasEnded) {
  SaverRig rig(/*retries=*/1);
  const auto held = std::make_shared<HeldFirstWait>();
  rig.job.clock = held;
  // No sleep after the write, so the only clock wait is the held retry wait.
  rig.job.sleeptime = 0;
  rig.job.savers_running = std::make_shared<std::atomic<long long>>(2);
  rig.transport->media("https://m/a_700.jpg", http_failure(503, "503 Service Unavailable"));
  rig.transport->media("https://m/a_700.jpg", std::string("second time"));
  rig.job.media_urls->put("https://m/a_700.jpg");
  rig.job.media_urls->put(END_MARKER);
  // This saver takes a, gets the 503, and blocks in its retry wait.
  auto retrying = std::async(std::launch::async, [&] { save_media_worker(rig.job); });
  held->await_first_wait();
  // The other saver meets the end of the list while the first still waits to try again.
  save_media_worker(rig.job);
  const Strings before = take_log(*rig.logq);
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& l) { return l.starts_with("Done saving media for "); }),
            0)
      << testing::PrintToString(before);
  held->release();
  // get() rethrows anything the saver thread threw.
  retrying.get();
  const Strings after = take_log(*rig.logq);
  ASSERT_GE(after.size(), 2u);
  // The retried write comes second to last, followed by the single "Done saving" line.
  EXPECT_EQ(after[after.size() - 2], "Written a.jpg to root/9gag_hot");
  EXPECT_EQ(after.back(), "Done saving media for root/9gag_hot!");
}

// ---------------------------------------------------------------------------------------------
// Two requests in one process

class NoInput : public LineReader {
 public:
  // Always reports no line, as if input were closed.
  std::optional<std::string> read_line(const std::string&) override { return std::nullopt; }
};

// A tag request with two savers that stops after 2 files saved, under the scratch root.
RunOptions request_options(const std::string& root, const std::string& tag) {
  RunOptions o;
  o.request = Request{GAG_TYPE::TAG, tag, GAG_SUBTYPE::HOT};
  o.root_folder = root;
  o.removed_folder_suffix = "removed";
  o.should_save = true;
  o.max_save_workers = 2;
  o.site_host = "site.test";
  o.stop_after_saved = 2;
  return o;
}

struct RequestResult {
  Strings log;
  RunOutcome::Counts counts;
  Strings data_urls;
  Strings historic;
};

// Runs one request in order: the finder, then the savers, then the dialogue loop with no input,
// then a wait for the workers. Every handle must be done before join_all_workers.
RequestResult run_request(RunContext& run, LogPtr logq) {
  run.start_finder();
  run.start_savers();
  NoInput input;
  run.keep_running_find(false, input);
  run.wait_for_workers();
  for (const auto& handle : run.handles()) EXPECT_TRUE(handle->done());
  join_all_workers();
  return {take_log(*logq), run.outcome()->counts(), run.data_urls(), run.media_urls()->historic()};
}

TEST(TwoRequestsTest, NothingOfTheFirstRequestCarriesOverToTheSecond) {
  ScratchDir dir;
  auto transport = std::make_shared<FakeTransport>();
  auto clock = std::make_shared<FakeClock>();
  // Tag listings are built from the tag and subtype, each with an empty cursor.
  const std::string cats = "https://site.test/v1/tag-posts/tag/cats/type/hot?";
  const std::string dogs = "https://site.test/v1/tag-posts/tag/dogs/type/hot?";
  transport->page(cats, posts_page({"https://m/c1_700.jpg", "https://m/c2_700.jpg"}, ""));
  // c1 is in both listings, to show the second request does not skip it because of the first.
  transport->page(dogs, posts_page({"https://m/d1_700.jpg", "https://m/c1_700.jpg"}, ""));
  transport->media("https://m/c1_700.jpg", std::string("c1"));
  transport->media("https://m/c2_700.jpg", http_failure(404, "404 Not Found"));
  transport->media("https://m/d1_700.jpg", std::string("d1"));
  std::stop_source abort, user;
  // Both requests share the stops, transport and clock; only the log queue and RunContext are new.
  const Stops stops{abort.get_token(), user.get_token()};

  auto first_log = std::make_shared<LockedList>();
  RunContext first(request_options(dir.str(), "cats"), RunServices{transport, clock, first_log, stops});
  const RequestResult one = run_request(first, first_log);
  // c1 is written and c2's 404 counts as the one failure.
  EXPECT_EQ(one.counts.written, 1u);
  EXPECT_EQ(one.counts.failed, 1u);
  EXPECT_TRUE(first.outcome()->something_failed());
  EXPECT_EQ(one.data_urls, Strings{cats});
  EXPECT_TRUE(fs::exists(dir.path() / "ta_cats" / "c1.jpg"));

  auto second_log = std::make_shared<LockedList>();
  RunContext second(request_options(dir.str(), "dogs"), RunServices{transport, clock, second_log, stops});
  const RequestResult two = run_request(second, second_log);
  // Its own folder, queue, list of requests and counts: nothing of the first request.
  EXPECT_EQ(second.media_folder(), (dir.path() / "ta_dogs").string());
  EXPECT_EQ(two.data_urls, Strings{dogs});
  EXPECT_EQ(two.historic, (Strings{"https://m/d1_700.jpg", "https://m/c1_700.jpg"}));
  // d1 and c1 are both written, reaching stop_after_saved 2, from one page with no failures.
  EXPECT_EQ(std::tuple(two.counts.written, two.counts.skipped, two.counts.failed, two.counts.pages),
            std::tuple(2u, 0u, 0u, 1u));
  EXPECT_FALSE(second.outcome()->something_failed());
  EXPECT_FALSE(two.counts.listing_failure);
  // The saved names of the first folder are not the second's: c1 is fetched again for dogs.
  EXPECT_EQ(entries(second.media_folder()), (Strings{"c1.jpg", "d1.jpg"}));
  // Its own signals: "Done saving" is said once for each request.
  for (const RequestResult* r : {&one, &two}) {
    EXPECT_EQ(std::count_if(r->log.begin(), r->log.end(),
                            [](const std::string& l) { return l.starts_with("Done saving media for "); }),
              1);
  }
  // No line of the second request's log names the first request's folder.
  for (const auto& line : two.log) EXPECT_EQ(line.find("ta_cats"), std::string::npos) << line;
  // The downloads are c1, c2 and d1, plus c1 again for the second request.
  EXPECT_EQ(transport->downloads().size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// A stop after the listing has ended

// A transport whose download of one address, once begun, waits until the test lets it go.
class HeldDownload final : public Transport {
 public:
  // Wraps a FakeTransport. Listing goes straight through, and each downloader is wrapped so that a
  // download of held_ blocks until release().
  HeldDownload(std::shared_ptr<FakeTransport> inner, std::string held)
      : inner_(std::move(inner)), held_(std::move(held)) {}

  Result<std::string> fetch_list(const ListRequest& request) override { return inner_->fetch_list(request); }
  std::unique_ptr<MediaDownloader> open_downloader() override {
    return std::make_unique<Downloader>(*this, inner_->open_downloader());
  }

  // Returns true once the held download has begun, or false after LONG_WAIT, so a broken run fails
  // instead of hanging.
  bool wait_until_begun() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, LONG_WAIT, [&] { return begun_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  class Downloader final : public MediaDownloader {
   public:
    Downloader(HeldDownload& owner, std::unique_ptr<MediaDownloader> inner) : owner_(owner), inner_(std::move(inner)) {}
    // Flags begun and notifies before blocking, so wait_until_begun wakes. The inner download runs
    // only after release, which lets the test act while a file is in hand.
    Result<std::uint64_t> download(const std::string& address, DownloadSink& sink) override {
      if (address == owner_.held_) {
        std::unique_lock lock(owner_.mutex_);
        owner_.begun_ = true;
        owner_.changed_.notify_all();
        owner_.changed_.wait(lock, [&] { return owner_.released_; });
      }
      return inner_->download(address, sink);
    }

   private:
    HeldDownload& owner_;
    std::unique_ptr<MediaDownloader> inner_;
  };

  const std::shared_ptr<FakeTransport> inner_;
  const std::string held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool begun_ = false;     // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Lets the held download go however the test ends, so that no saver waits for ever.
struct Release {
  HeldDownload& held;
  // Releases on scope exit, even when an ASSERT returns early.
  ~Release() { held.release(); }
};

RunOptions hot_options(const std::string& root) {
  RunOptions o;
  o.request = Request{GAG_TYPE::DEFAULT, "9gag_hot", GAG_SUBTYPE::HOT};
  o.root_folder = root;
  o.removed_folder_suffix = "removed";
  o.should_save = true;
  // One saver, so exactly one file is in hand when the stop comes.
  o.max_save_workers = 1;
  o.site_host = "site.test";
  return o;
}

const Strings THREE = {"https://m/a_700.jpg", "https://m/b_700.jpg", "https://m/c_700.jpg"};

// One page with no cursor. Each address's body is "body of " plus the address.
std::shared_ptr<FakeTransport> three_media() {
  auto fake = std::make_shared<FakeTransport>();
  fake->page(HOT + "?", posts_page(THREE, ""));
  for (const std::string& address : THREE) fake->media(address, "body of " + address);
  return fake;
}

// Counts the log lines that begin with start.
std::size_t count_starting(const Strings& log, const std::string& start) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(start); }));
}

TEST(StopAfterListingTest, AStopWhileTheSaversWorkLetsTheFileInHandFinishAndTakesNoMore) {
  ScratchDir dir;
  const auto fake = three_media();
  const auto transport = std::make_shared<HeldDownload>(fake, THREE[0]);
  // Declared after transport, so it is destroyed first, while the transport is still alive.
  const Release release{*transport};
  std::stop_source abort, user;
  const auto logq = std::make_shared<LockedList>();
  RunContext run(hot_options(dir.str()),
                 RunServices{transport, std::make_shared<FakeClock>(), logq, Stops{abort.get_token(), user.get_token()}});
  run.start_finder();
  run.start_savers();
  NoInput input;
  run.keep_running_find(false, input);
  // The listing has ended; the one saver is inside its first download.
  ASSERT_TRUE(run.media_urls()->ended());
  // The single saver is blocked inside the download of a.
  ASSERT_TRUE(transport->wait_until_begun());

  // The wait runs on another thread, because it must block until the saver ends while this thread
  // fires the stop.
  auto waited = std::async(std::launch::async, [&] { return run.wait_for_workers(user.get_token()); });
  user.request_stop();
  // The stop reaches the saver while its download is still held.
  const HandlePtr saver = run.handles().back();
  // eventually polls until the stop reaches the saver's request_stop signal while its download is
  // still held.
  ASSERT_TRUE(eventually([&] { return saver->request_stop()->is_set(); }));
  EXPECT_FALSE(saver->done());
  transport->release();
  ASSERT_EQ(waited.wait_for(LONG_WAIT), std::future_status::ready);
  // true means the wait ended through the stop; the next test gets false without one.
  EXPECT_TRUE(waited.get());
  for (const auto& handle : run.handles()) EXPECT_TRUE(handle->done());
  join_all_workers();

  // The file in hand is whole; nothing was taken after the stop and no abort was needed.
  EXPECT_FALSE(abort.stop_requested());
  // Only a was downloaded; b and c were never asked for.
  EXPECT_EQ(fake->downloads(), Strings{THREE[0]});
  EXPECT_EQ(entries(run.media_folder()), Strings{"a.jpg"});
  EXPECT_EQ(text_of(fs::path(run.media_folder()) / "a.jpg"), "body of " + THREE[0]);
  const Strings log = take_log(*logq);
  const auto at = [&](const std::string& start) {
    return std::find_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  ASSERT_NE(at("Done finding media URLs for "), log.end());
  ASSERT_NE(at("Requesting stop on all threads..."), log.end());
  ASSERT_NE(at("Written a.jpg to "), log.end());
  ASSERT_NE(at("Stopping thread that was writing to "), log.end());
  // Order of events: listing done, stop requested, a written, saver stopping.
  EXPECT_LT(at("Done finding media URLs for "), at("Requesting stop on all threads..."));
  EXPECT_LT(at("Requesting stop on all threads..."), at("Written a.jpg to "));
  EXPECT_LT(at("Written a.jpg to "), at("Stopping thread that was writing to "));
  EXPECT_EQ(count_starting(log, "Written "), 1u);
  // A saver that was stopped does not say "Done saving".
  EXPECT_EQ(count_starting(log, "Done saving media for "), 0u);
  const auto c = run.outcome()->counts();
  EXPECT_EQ(std::tuple(c.written, c.skipped, c.failed), std::tuple(1u, 0u, 0u));
  EXPECT_FALSE(run.outcome()->something_failed());
}

TEST(StopAfterListingTest, WithoutAStopTheWaitSeesEveryAddressSaved) {
  ScratchDir dir;
  const auto fake = three_media();
  std::stop_source abort, user;
  const auto logq = std::make_shared<LockedList>();
  RunContext run(hot_options(dir.str()),
                 RunServices{fake, std::make_shared<FakeClock>(), logq, Stops{abort.get_token(), user.get_token()}});
  run.start_finder();
  run.start_savers();
  NoInput input;
  run.keep_running_find(false, input);
  // false: no stop ended the wait, so every address was saved.
  EXPECT_FALSE(run.wait_for_workers(user.get_token()));
  join_all_workers();
  EXPECT_EQ(entries(run.media_folder()), (Strings{"a.jpg", "b.jpg", "c.jpg"}));
  const Strings log = take_log(*logq);
  EXPECT_EQ(count_starting(log, "Requesting stop on all threads..."), 0u);
  // With no stop, "Done saving" is said exactly once.
  EXPECT_EQ(count_starting(log, "Done saving media for "), 1u);
}

}  // namespace
}  // namespace gagfetch
