// The run's report: how a request's end is named, the JSON document, and where it can go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "outcome.h"
#include "run_report.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using Json = nlohmann::json;

// One row of the end table: the counts and broke flag passed to request_end, and the word
// request_end_name must return. The label only names the row in test output.
struct EndCase {
  const char* label;
  RunOutcome::Counts counts;
  bool broke;
  const char* name;
};
// Lets gtest print a failing row by its label instead of dumping the struct's bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

// Starts from default Counts and lets a captureless lambda set only the fields a row needs, so
// each table entry stays one expression.
RunOutcome::Counts counts_with(void (*set)(RunOutcome::Counts&)) {
  RunOutcome::Counts c;
  set(c);
  return c;
}

class RequestEndTest : public ::testing::TestWithParam<EndCase> {};

// Chains the two calls: request_end picks the end from the counts and the broke flag, and
// request_end_name turns it into the word the report prints.
TEST_P(RequestEndTest, NamesWhatEndedTheRequest) {
  EXPECT_STREQ(request_end_name(request_end(GetParam().counts, GetParam().broke)), GetParam().name);
}

// The rows expect a ranking. Empty counts give "end". A listing failure outranks a reached count.
// An unreachable host outranks the listing failure set with it. A signal stop outranks a listing
// failure. broke=true outranks even a signal stop and gives "error".
INSTANTIATE_TEST_SUITE_P(
    Ends, RequestEndTest,
    ::testing::Values(
        EndCase{"nothing", {}, false, "end"},
        EndCase{"count", counts_with([](RunOutcome::Counts& c) { c.count_reached = true; }), false, "count"},
        EndCase{"listing failed",
                counts_with([](RunOutcome::Counts& c) {
                  c.count_reached = true;
                  // The count was reached as well, yet the listing failure decides the name.
                  c.listing_failure = "HTTPError: 500";
                }),
                false, "error"},
        EndCase{"unreachable",
                counts_with([](RunOutcome::Counts& c) {
                  c.listing_failure = "ConnectionError: refused (https://h/)";
                  // Both fields are set here, and "unreachable" is expected to win over the
                  // listing failure.
                  c.unreachable = "ConnectionError: refused";
                }),
                false, "unreachable"},
        EndCase{"signal over a failed listing",
                counts_with([](RunOutcome::Counts& c) {
                  c.listing_failure = "HTTPError: 500";
                  c.stopped_by = "SIGTERM";
                  // A signal stop is expected to beat the listing failure set above it.
                  c.stop = RunOutcome::Stop::signal;
                }),
                false, "signal"},
        EndCase{"answer",
                counts_with([](RunOutcome::Counts& c) {
                  c.stopped_by = "the answer \"s\"";
                  c.stop = RunOutcome::Stop::answer;
                }),
                false, "answer"},
        EndCase{"broke over a signal",
                counts_with([](RunOutcome::Counts& c) {
                  // The counts alone would name "signal"; the broke flag in this row turns the end
                  // into "error".
                  c.stopped_by = "SIGINT";
                  c.stop = RunOutcome::Stop::signal;
                }),
                true, "error"}));

// stopped keeps only its first call. A later signal replaces neither the who string nor the Stop
// kind of an earlier answer.
TEST(RunOutcomeStop, KeepsTheFirstStopAndWho) {
  RunOutcome outcome;
  outcome.stopped("the answer \"s\"", RunOutcome::Stop::answer);
  outcome.stopped("SIGINT", RunOutcome::Stop::signal);
  EXPECT_EQ(outcome.counts().stopped_by, "the answer \"s\"");
  EXPECT_EQ(outcome.counts().stop, RunOutcome::Stop::answer);
}

// Converts whole seconds since the epoch into a time point, so the report's UTC stamps come out
// exact to the second.
std::chrono::system_clock::time_point at(std::time_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }

TEST(RunReportJson, HoldsEveryRequestInOrderWithItsCountsFailuresAndTotals) {
  RunRecord run;
  run.version = "1.2.3";
  run.started = at(1797549302);  // 2026-12-17T23:15:02Z
  // 67 s after the start, so the expected "ended" stamp is "started" plus one minute and seven
  // seconds.
  run.ended = at(1797549302 + 67);
  run.status = 3;

  RequestRecord failed;  // a failed medium, stopped at the count, one left pending
  failed.label = "tag:cats:hot";
  failed.media_folder = "/srv/9gag/ta_cats";
  failed.counts.written = 3;
  failed.counts.skipped = 20;
  // known has no key in the expected document, and neither has owed below. "pending" is taken from
  // left_pending.
  failed.counts.known = 2;
  failed.counts.failed = 2;
  failed.counts.bytes = 1258291;
  failed.counts.pages = 2;
  failed.counts.owed = 4;
  failed.counts.left_pending = 1;
  // Each pair becomes an object with "address" and "reason", in the order given.
  failed.counts.first_failures = {{"https://img/a_460sv.mp4", "HTTPError: 404 Not Found"},
                                  {"https://img/b.jpg", "TimeoutError: read timed out"}};
  // Written as "stopped": "count". The unset error stays null.
  failed.end = RequestEnd::count;

  RequestRecord broken;  // its listing failed
  broken.label = "user_likes:jo";
  broken.media_folder = "/srv/9gag/ul_jo";
  broken.counts.written = 1;
  broken.counts.bytes = 10;
  broken.counts.pages = 1;
  broken.end = RequestEnd::error;
  // This text appears unchanged as the request's "error", alongside "stopped": "error".
  broken.error = "HTTPError: 500 Internal Server Error (https://9gag.com/v1/x)";

  // Left at its defaults, this record must report "not_run" with zero counts, a null error and an
  // empty failures list.
  RequestRecord not_run;  // a signal came first
  not_run.label = "default:hot";
  not_run.media_folder = "/srv/9gag/9gag_hot";
  run.requests = {failed, broken, not_run};

  // The text must end with the closing brace plus a newline. Content is then compared as parsed
  // JSON, so whitespace and key order do not count.
  const std::string text = report_json(run);
  ASSERT_TRUE(text.ends_with("}\n"));
  // The totals add up every request: written 3+1+0=4, bytes 1258291+10=1258301, pages 2+1=3,
  // pending 1+0=1. Failures are not totalled.
  const Json expected = Json::parse(R"json({
    "version": "1.2.3",
    "started": "2026-12-17T23:15:02Z",
    "ended": "2026-12-17T23:16:09Z",
    "status": 3,
    "requests": [
      {"label": "tag:cats:hot", "media_folder": "/srv/9gag/ta_cats", "written": 3, "skipped": 20, "failed": 2,
       "bytes": 1258291, "pages": 2, "pending": 1, "stopped": "count", "error": null,
       "failures": [{"address": "https://img/a_460sv.mp4", "reason": "HTTPError: 404 Not Found"},
                    {"address": "https://img/b.jpg", "reason": "TimeoutError: read timed out"}]},
      {"label": "user_likes:jo", "media_folder": "/srv/9gag/ul_jo", "written": 1, "skipped": 0, "failed": 0,
       "bytes": 10, "pages": 1, "pending": 0, "stopped": "error",
       "error": "HTTPError: 500 Internal Server Error (https://9gag.com/v1/x)", "failures": []},
      {"label": "default:hot", "media_folder": "/srv/9gag/9gag_hot", "written": 0, "skipped": 0, "failed": 0,
       "bytes": 0, "pages": 0, "pending": 0, "stopped": "not_run", "error": null, "failures": []}
    ],
    "totals": {"written": 4, "skipped": 20, "failed": 2, "bytes": 1258301, "pages": 3, "pending": 1}
  })json");
  // JSON equality ignores key order, so the order of keys is checked separately against the raw
  // text.
  EXPECT_EQ(Json::parse(text), expected);
  // The fields come in the order the manual lists them.
  const auto first = text.find("\"label\"");
  // Each key's first appearance in the text must come after the first "label" key.
  for (const char* field : {"\"media_folder\"", "\"written\"", "\"skipped\"", "\"failed\"", "\"bytes\"", "\"pages\"",
                            "\"pending\"", "\"stopped\"", "\"error\"", "\"failures\""}) {
    EXPECT_LT(first, text.find(field)) << field;
  }
  // Top-level keys: version before started, status before requests, requests before totals.
  EXPECT_LT(text.find("\"version\""), text.find("\"started\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"requests\""));
  EXPECT_LT(text.find("\"requests\""), text.find("\"totals\""));
}

// With no requests, "requests" is still an empty array and "totals" still has every key at zero.
TEST(RunReportJson, ARunWithoutRequestsAndTextThatIsNoUtf8) {
  RunRecord run;
  run.version = "1.0.0";
  run.status = 1;
  EXPECT_EQ(Json::parse(report_json(run))["requests"], Json::array());
  EXPECT_EQ(Json::parse(report_json(run))["totals"],
            Json::parse(R"({"written":0,"skipped":0,"failed":0,"bytes":0,"pages":0,"pending":0})"));
  RequestRecord odd;
  odd.label = "tag:x";
  // The byte 0xff can never appear in UTF-8. The report is expected to replace it with the
  // replacement character U+FFFD instead of failing.
  odd.media_folder = "/srv/\xff/ta_x";
  run.requests = {odd};
  EXPECT_EQ(Json::parse(report_json(run))["requests"][0]["media_folder"], "/srv/\xEF\xBF\xBD/ta_x");
}

// report_path_problem returns nullopt for a usable target, and otherwise the error message quoting
// the path.
TEST(RunReportPath, RefusesAMissingFolderAndAFolderAndTakesTheRest) {
  const ScratchDir dir;
  const std::string root = dir.str();
  fs::create_directory(root + "/reports");
  std::ofstream(root + "/file") << "x";
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  };
  // "-" is accepted, and so is an existing plain file, which gets replaced. A trailing slash on a
  // folder still counts as a folder. A path through a plain file names that file as "not a
  // folder".
  for (const Case& c : std::vector<Case>{
           {"-", std::nullopt},
           {root + "/reports/r.json", std::nullopt},
           {root + "/file", std::nullopt},  // replaced by the report
           {root + "/missing/r.json", "--report: the folder \"" + root + "/missing\" does not exist"},
           {root + "/reports", "--report: \"" + root + "/reports\" is a folder"},
           {root + "/reports/", "--report: \"" + root + "/reports/\" is a folder"},
           {root + "/file/r.json", "--report: \"" + root + "/file\" is not a folder"},
       }) {
    // Streaming the path makes a failing row say which case it was.
    EXPECT_EQ(report_path_problem(c.path), c.problem) << c.path;
  }
}

// The old content "old" must be gone entirely, replaced by the new text.
TEST(RunReportWrite, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  const ScratchDir dir;
  const std::string path = dir.str("r.json");
  std::ofstream(path) << "old";
  write_report(path, "{\"status\": 0}\n");
  EXPECT_EQ(test_support::text_of(path), "{\"status\": 0}\n");
  std::size_t files = 0;
  // Counts every entry in the scratch folder, so a leftover temporary file would make the count
  // two.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace gagfetch
