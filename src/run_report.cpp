/*
 * Builds the run's JSON report from each request's counts and writes it to a file or to standard
 * output. report_json turns each request into an object through request_json and sums its counts
 * into a totals object laid out by the same put_counts, so a request's fields and the totals'
 * fields have the same names in the same order. report_path_problem checks a path before the run,
 * and write_report later hands the text to write_whole_file in the path's folder. request_end
 * settles how a request ended by a fixed precedence.
 */
#include "run_report.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "errors.h"
#include "files.h"
#include "terminal.h"
#include "text.h"

namespace gagfetch {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The counts a request and the totals both give, in the report's order.
void put_counts(Json& object, const RunOutcome::Counts& c) {
  object["written"] = c.written;
  object["skipped"] = c.skipped;
  object["failed"] = c.failed;
  object["bytes"] = c.bytes;
  object["pages"] = c.pages;
  object["pending"] = c.left_pending;
}

Json request_json(const RequestRecord& request) {
  Json object = Json::object();
  object["label"] = request.label;
  object["media_folder"] = request.media_folder;
  put_counts(object, request.counts);
  object["stopped"] = request_end_name(request.end);
  // The key is always present: a request with no error gets JSON null rather than losing the
  // field.
  object["error"] = request.error ? Json(*request.error) : Json(nullptr);
  Json failures = Json::array();
  for (const auto& [address, reason] : request.counts.first_failures) {
    failures.push_back(Json{{"address", address}, {"reason", reason}});
  }
  object["failures"] = std::move(failures);
  return object;
}

// The folder a report at `path` is written into, and its name there.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const fs::path written(path);
  const fs::path folder = written.parent_path();
  // A bare name such as "r.json" has an empty parent, so "." is used and the file lands in the
  // working folder; "out/r.json" gives {"out", "r.json"}.
  return {folder.empty() ? std::string(".") : folder.string(), written.filename().string()};
}

}  // namespace

const char* request_end_name(RequestEnd end) {
  switch (end) {
    case RequestEnd::end: return "end";
    case RequestEnd::count: return "count";
    case RequestEnd::signal: return "signal";
    case RequestEnd::answer: return "answer";
    case RequestEnd::error: return "error";
    case RequestEnd::unreachable: return "unreachable";
    case RequestEnd::not_run: return "not_run";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer, which is
  // then reported as not run.
  return "not_run";
}

// The order of the checks is the precedence. A request that reached its count and was also stopped
// by a signal reports "signal", and a stop outranks an unreachable service.
RequestEnd request_end(const RunOutcome::Counts& c, bool broke) {
  if (broke) return RequestEnd::error;
  if (c.stop) return *c.stop == RunOutcome::Stop::signal ? RequestEnd::signal : RequestEnd::answer;
  if (c.unreachable) return RequestEnd::unreachable;
  if (c.listing_failure) return RequestEnd::error;
  if (c.count_reached) return RequestEnd::count;
  return RequestEnd::end;
}

std::string utc_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fails when the year does not fit in std::tm, and a fixed text is returned in place of
  // an unfilled buffer.
  if (::gmtime_r(&seconds, &utc) == nullptr) return "0000-00-00T00:00:00Z";
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string report_json(const RunRecord& run) {
  Json document = Json::object();
  document["version"] = run.version;
  document["started"] = utc_time_text(run.started);
  document["ended"] = utc_time_text(run.ended);
  document["status"] = run.status;
  Json requests = Json::array();
  // Only the six fields summed below are filled in, and they are the only ones put_counts reads.
  RunOutcome::Counts total;
  for (const RequestRecord& request : run.requests) {
    requests.push_back(request_json(request));
    const RunOutcome::Counts& c = request.counts;
    total.written += c.written;
    total.skipped += c.skipped;
    total.failed += c.failed;
    total.bytes += c.bytes;
    total.pages += c.pages;
    total.left_pending += c.left_pending;
  }
  document["requests"] = std::move(requests);
  Json totals = Json::object();
  put_counts(totals, total);
  document["totals"] = std::move(totals);
  // Folder names and labels come from outside; a byte that is no UTF-8 must not lose the report.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> report_path_problem(const std::string& path) {
  if (path == REPORT_TO_STDOUT) return std::nullopt;
  std::error_code ec;
  // The error code is not checked: a path that cannot be examined counts as no folder, and only
  // its parent is checked after that.
  if (fs::is_directory(path, ec)) return "--report: \"" + printable(path) + "\" is a folder";
  const std::string folder = folder_and_name(path).first;
  const fs::file_status status = fs::status(folder, ec);
  // When status fails, the file_status it returns holds no existing type, so a folder that cannot
  // be examined is reported as missing.
  if (!fs::exists(status)) return "--report: the folder \"" + printable(folder) + "\" does not exist";
  if (!fs::is_directory(status)) return "--report: \"" + printable(folder) + "\" is not a folder";
  return std::nullopt;
}

void write_report(const std::string& path, std::string_view json) {
  if (path == REPORT_TO_STDOUT) {
    if (!terminal::write_document(json)) {
      // errno is read first, before the message is built, because building it can change errno; a
      // zero errno gets the generic "write failed".
      const int error = errno;
      throw FileError("--report: cannot write to standard output: " +
                      std::string(error != 0 ? std::strerror(error) : "write failed"));
    }
    return;
  }
  const auto [folder, name] = folder_and_name(path);
  try {
    write_whole_file(folder, name, json);
  } catch (const FileError& e) {
    throw FileError("--report: cannot write \"" + printable(path) + "\": " + e.what());
  }
}

}  // namespace gagfetch
