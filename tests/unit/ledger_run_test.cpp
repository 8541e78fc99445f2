// The ledger from the savers' side and across whole runs: what each way of settling an address
// leaves in the archive, and requests that share a media folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive_run.h"
#include "archive_store.h"
#include "fake_network.h"
#include "run.h"
#include "saver.h"
#include "test_support.h"
#include "worker.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Strings = std::vector<std::string>;

Strings take_log(LockedList& logq) {
  Strings lines;
  if (logq.size() == 0) return lines;
  for (const Item& item : logq.get_all()) lines.push_back(item ? *item : "<END_MARKER>");
  return lines;
}

// Collects the lines a recorder reports; none is expected.
struct ReportedLines {
  std::mutex mutex;
  Strings lines;
  Recorder::Report report() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  Strings taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// ---------------------------------------------------------------------------------------------
// A saver with an archive

class SaverLedgerTest : public ::testing::Test {
 protected:
  SaverLedgerTest() {
    fs::create_directories(folder());
    key_ = RequestKey{"tag:cats", archive_folder(folder().string())};
    store_ = std::shared_ptr<ArchiveStore>(ArchiveStore::open(dir_.str("archive.db")));
    recorder_ = std::make_shared<Recorder>(*store_, reported_.report());
    auto link = std::make_shared<ArchiveLink>();
    link->store = store_;
    link->recorder = recorder_;
    link->key = key_;
    link_ = link;

    job_.target_folder = folder().string();
    job_.existing_files = std::make_shared<const NameSet>();
    job_.excluded_files = std::make_shared<const NameSet>();
    job_.recorded_files = std::make_shared<const NameSet>();
    job_.archive = link_;
    job_.transport = transport_;
    job_.clock = std::make_shared<FakeClock>();
    job_.reporter = std::make_shared<Reporter>(logq_, outcome_);
    job_.media_urls = std::make_shared<Inventory>();
    job_.continue_save = std::make_shared<Signal>();
    job_.request_stop = std::make_shared<Signal>();
    job_.save_complete = std::make_shared<Signal>();
    job_.continue_save->set();
  }
  ~SaverLedgerTest() override {
    recorder_.reset();
    store_.reset();
  }

  fs::path folder() const { return dir_.path() / "root" / "ta_cats"; }

  // Lists `names` as one page of the request (each "https://m/{stem}_700.{ext}"), so that they
  // are owed, and gives their addresses.
  Strings list(const Strings& names) {
    PageRecord page;
    Strings addresses;
    for (const std::string& name : names) {
      const std::string address = "https://m/" + name.substr(0, name.find('.')) + "_700" + name.substr(name.find('.'));
      page.media.push_back(PendingMedium{name, address, "p-" + name, 1'700'000'000, 0, ""});
      link_->post_ids->put(address, "p-" + name);
      addresses.push_back(address);
    }
    store_->write_page(key_, page);
    return addresses;
  }

  // Runs one saver over `addresses`, then waits until what it did is written.
  void save(const Strings& addresses) {
    for (const auto& address : addresses) job_.media_urls->put(address);
    job_.media_urls->put(END_MARKER);
    save_media_worker(job_);
    recorder_->sync();
  }

  Strings pending_names() {
    Strings names;
    for (const PendingMedium& medium : store_->pending(key_)) names.push_back(medium.file_name);
    return names;
  }

  std::vector<std::pair<std::string, std::uint64_t>> recorded() {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const MediaRecord& record : store_->media_of(key_)) found.emplace_back(record.file_name, record.bytes);
    return found;
  }

  ScratchDir dir_;
  RequestKey key_;
  std::shared_ptr<ArchiveStore> store_;
  ReportedLines reported_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<ArchiveLink> link_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  LogPtr logq_ = std::make_shared<LockedList>();
  OutcomePtr outcome_ = std::make_shared<RunOutcome>();
  SaverJob job_;
};

TEST_F(SaverLedgerTest, EachWayOfSettlingAnAddressLeavesTheLedgerRight) {
  const Strings addresses = list({"new.jpg", "bad.jpg", "gone.jpg", "have.jpg", "known.jpg", "kept.jpg"});
  transport_->media(addresses[0], std::string("new body"));
  transport_->media(addresses[1], http_failure(404, "404 Not Found"));
  job_.excluded_files = std::make_shared<const NameSet>(NameSet{"gone.jpg"});
  // have.jpg was in the folder before any archive; known.jpg is recorded by another request,
  // kept.jpg is in the folder and recorded by this one.
  std::ofstream(folder() / "have.jpg") << "have";
  std::ofstream(folder() / "kept.jpg") << "kept";
  store_->add_media({{"other", key_.media_folder, "known.jpg", "https://m/known.jpg", "", 3, 1},
                     {key_.label, key_.media_folder, "kept.jpg", addresses[5], "p-kept.jpg", 4, 1}});
  job_.existing_files = std::make_shared<const NameSet>(NameSet{"have.jpg", "kept.jpg"});
  job_.recorded_files = std::make_shared<const NameSet>(NameSet{"known.jpg", "kept.jpg"});

  save(addresses);

  EXPECT_EQ(transport_->downloads(), (Strings{addresses[0], addresses[1]}));
  // Only the failed one is still owed, with its failure counted and told.
  const auto owed = store_->pending(key_);
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].file_name, "bad.jpg");
  EXPECT_EQ(owed[0].attempts, 1);
  EXPECT_EQ(owed[0].last_failure, http_failure(404, "404 Not Found").report_text());
  // Written: recorded with its size and post; found in the folder unrecorded: learned; the
  // removed and the known are settled without a record of this request's.
  EXPECT_EQ(recorded(), (std::vector<std::pair<std::string, std::uint64_t>>{
                            {"kept.jpg", 4}, {"new.jpg", 8}, {"have.jpg", 4}}));
  EXPECT_EQ(store_->media_of(key_)[1].post_id, "p-new.jpg");
  EXPECT_EQ(reported_.taken(), Strings{});
}

TEST_F(SaverLedgerTest, AFailureAgainCountsAnotherAttemptAndASuccessSettlesIt) {
  const Strings addresses = list({"flaky.jpg"});
  transport_->media(addresses[0], http_failure(503, "503 Busy"));
  transport_->media(addresses[0], http_failure(500, "500 Broken"));
  transport_->media(addresses[0], std::string("at last"));
  const auto attempts = [&] {
    const auto owed = store_->pending(key_);
    return owed.empty() ? std::pair<std::int64_t, std::string>(-1, "") : std::pair(owed[0].attempts, owed[0].last_failure);
  };
  save(addresses);
  EXPECT_EQ(attempts(), std::pair(std::int64_t{1}, http_failure(503, "503 Busy").report_text()));
  job_.media_urls = std::make_shared<Inventory>();
  save(addresses);
  EXPECT_EQ(attempts(), std::pair(std::int64_t{2}, http_failure(500, "500 Broken").report_text()));
  job_.media_urls = std::make_shared<Inventory>();
  save(addresses);
  EXPECT_EQ(pending_names(), Strings{});
  EXPECT_EQ(recorded(), (std::vector<std::pair<std::string, std::uint64_t>>{{"flaky.jpg", 7}}));
}

// ---------------------------------------------------------------------------------------------
// Requests that share a media folder

class NoInput : public LineReader {
 public:
  std::optional<std::string> read_line(const std::string&) override { return std::nullopt; }
};

const std::string CATS = "https://site.test/v1/tag-posts/tag/cats/type/hot?";

std::string cats_page(const Strings& stems, const std::string& next_cursor) {
  std::string posts;
  for (const std::string& stem : stems) {
    if (!posts.empty()) posts += ",";
    posts += R"({"id": ")" + stem + R"(", "images": {"image700": {"url": "https://m/)" + stem + R"(_700.jpg"}}})";
  }
  std::string data = R"({"data": {"posts": [)" + posts + "]";
  if (!next_cursor.empty()) data += R"(, "nextCursor": ")" + next_cursor + "\"";
  return data + "}}";
}

struct SharedRun {
  std::size_t pages = 0;
  Strings log;
  RunOutcome::Counts counts;
};

// One whole run of the cats request under `label`, with the archive, saving into the folder
// every label of it shares.
SharedRun run_cats(const ScratchDir& dir, const std::string& label, const std::shared_ptr<FakeTransport>& transport,
                   const std::shared_ptr<ArchiveStore>& store, const std::shared_ptr<Recorder>& recorder) {
  RunOptions options;
  options.request = Request{GAG_TYPE::TAG, "cats", GAG_SUBTYPE::HOT};
  options.root_folder = dir.str();
  options.removed_folder_suffix = "removed";
  options.should_save = true;
  options.site_host = "site.test";
  options.stop_after_saved = 2;
  options.label = label;
  auto logq = std::make_shared<LockedList>();
  std::stop_source abort, user;
  RunServices services{transport, std::make_shared<FakeClock>(), logq, Stops{abort.get_token(), user.get_token()}};
  services.archive = store;
  services.recorder = recorder;
  RunContext run(options, services);
  run.start_finder();
  run.start_savers();
  NoInput input;
  run.keep_running_find(false, input);
  run.wait_for_workers();
  join_all_workers();
  run.record_in_archive();
  return {run.data_urls().size(), take_log(*logq), run.outcome()->counts()};
}

TEST(SharedFolderTest, AnotherRequestsRecordsNeverEndAListingEarly) {
  ScratchDir dir;
  auto transport = std::make_shared<FakeTransport>();
  transport->page(CATS, cats_page({"m1", "m2"}, "c2"));
  transport->page(CATS + "c2", cats_page({"m3", "m4"}, "c3"));
  transport->page(CATS + "c3", cats_page({"m5", "m6"}, ""));
  for (const char* stem : {"m1", "m2", "m3", "m4", "m5", "m6"}) {
    transport->media(std::string("https://m/") + stem + "_700.jpg", std::string(stem));
  }
  auto store = std::shared_ptr<ArchiveStore>(ArchiveStore::open(dir.str("archive.db")));
  ReportedLines reported;
  auto recorder = std::make_shared<Recorder>(*store, reported.report());
  const auto stopped_line = [](const SharedRun& run) {
    return std::count(run.log.begin(), run.log.end(), "Stopping: 2 media in a row are already saved.");
  };

  const SharedRun first = run_cats(dir, "first", transport, store, recorder);
  EXPECT_EQ(first.pages, 3u);
  EXPECT_EQ(first.counts.written, 6u);

  // The folder is full of what "first" saved: "second" skips every file, yet its own listing
  // owes what lies below, so the count of saved media does not end it.
  const SharedRun second = run_cats(dir, "second", transport, store, recorder);
  EXPECT_EQ(second.pages, 3u);
  EXPECT_EQ(stopped_line(second), 0);
  EXPECT_EQ(std::tuple(second.counts.written, second.counts.skipped), std::tuple(0u, 6u));

  // "first" again: its own records end its listing after the first page.
  const SharedRun again = run_cats(dir, "first", transport, store, recorder);
  EXPECT_EQ(again.pages, 1u);
  EXPECT_EQ(stopped_line(again), 1);

  const std::string folder = archive_folder((dir.path() / "ta_cats").string());
  EXPECT_EQ(store->media_of({"first", folder}).size(), 6u);
  EXPECT_EQ(store->pending_count({"first", folder}), 0u);
  EXPECT_EQ(store->pending_count({"second", folder}), 0u);
  EXPECT_TRUE(store->stops({"second", folder}).empty());
  recorder.reset();
  EXPECT_EQ(reported.taken(), Strings{});
}

}  // namespace
}  // namespace gagfetch
