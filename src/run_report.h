// The run's report (`--report FILE`): one JSON document, written at the end of a run, that a
// scheduler or a health check reads instead of the console. It is made from the same counts
// the summaries are made from, so that the two never tell different stories.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"

namespace gagfetch {

// How a request of the run ended, as the report names it.
enum class RequestEnd {
  end,          // the listing reached the end of the list
  count,        // `stop_after_saved` media in a row were saved already
  signal,       // SIGINT, SIGTERM or SIGHUP stopped it
  answer,       // the answer "s" at the question, or no answer, stopped it
  error,        // a list request failed, or a failure ended the request
  unreachable,  // its first list request found no connection to the service
  not_run,      // it never started: a signal came first, its host could not be reached, or
                // another gagfetch held its media folder
};

// The report's name of `end`: "end", "count", "signal", "answer", "error", "unreachable",
// "not_run".
const char* request_end_name(RequestEnd end);

// How a request that ran ended: a failure that ended it (`broke`) first, then a stop by the
// user, then a service that could not be reached, a failed list request, the count, else the
// end of the list.
RequestEnd request_end(const RunOutcome::Counts& counts, bool broke);

// One request of the run, in the order the run planned them.
struct RequestRecord {
  std::string label;
  std::string media_folder;
  RunOutcome::Counts counts;  // all zero for a request not run
  RequestEnd end = RequestEnd::not_run;
  // What ended the request early, as its report line ("HTTPError: 500 ... (address)"): the
  // failed list request, or the failure it ended on.
  std::optional<std::string> error;
};

struct RunRecord {
  std::string version;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  int status = 0;
  std::vector<RequestRecord> requests;
};

// `when` in UTC, ISO 8601, to the second: "2026-12-17T23:15:02Z".
std::string utc_time_text(std::chrono::system_clock::time_point when);

// The report: an object of "version", "started", "ended", "status", "requests" (each with
// "label", "media_folder", "written", "skipped", "failed", "bytes", "pages", "pending",
// "stopped", "error" and "failures", a list of {"address", "reason"}) and "totals" (the counts
// summed), indented by two, ending in a line break. Text that is no UTF-8 is written with
// U+FFFD in its place.
std::string report_json(const RunRecord& run);

// The standard output's name as a report path.
inline constexpr std::string_view REPORT_TO_STDOUT = "-";

// Why the report could not be written at `path`, checked before anything starts: "--report:
// the folder \"{folder}\" does not exist" (or "is not a folder"), or "--report: \"{path}\" is a
// folder"; nothing when it can be tried. Standard output can always be tried.
std::optional<std::string> report_path_problem(const std::string& path);

// Writes `json` onto `path` through a temporary file in its folder, renamed onto it once whole
// and synced; or, for REPORT_TO_STDOUT, onto standard output. Throws FileError: "--report:
// cannot write \"{path}\": {why}" or "--report: cannot write to standard output: {why}".
void write_report(const std::string& path, std::string_view json);

}  // namespace gagfetch
