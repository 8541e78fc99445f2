/*
 * Tallies what a run did, from any thread: each RunOutcome method takes `mutex_` and changes or
 * reads `counts_`, so savers and the lister can report at once. `counts()` hands out a snapshot,
 * which `summary_text` and `failures_text` turn into the closing lines. Reasons for stopping,
 * listing failures and unreachability keep only their first report.
 */
#include "outcome.h"

#include <cstdio>
#include <iterator>

namespace gagfetch {

void RunOutcome::written(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  ++counts_.written;
  counts_.bytes += bytes;
}

void RunOutcome::skipped() {
  std::lock_guard lock(mutex_);
  ++counts_.skipped;
}

// Raises both `skipped` and `known`, so the summary's skipped figure already includes the ones
// known from the archive.
void RunOutcome::skipped_known() {
  std::lock_guard lock(mutex_);
  ++counts_.skipped;
  ++counts_.known;
}

void RunOutcome::failed() {
  std::lock_guard lock(mutex_);
  ++counts_.failed;
}

// Every failure is counted, but only the first KEPT_FAILURES keep their address and report; the
// rest appear only in the "... and N more" line of failures_text.
void RunOutcome::failed(std::string address, std::string report) {
  std::lock_guard lock(mutex_);
  ++counts_.failed;
  if (counts_.first_failures.size() < KEPT_FAILURES) {
    counts_.first_failures.emplace_back(std::move(address), std::move(report));
  }
}

// The first stop is the one reported; later calls change neither the reason nor who stopped.
void RunOutcome::stopped(std::string by, Stop who) {
  std::lock_guard lock(mutex_);
  if (counts_.stopped_by) return;
  counts_.stopped_by = std::move(by);
  counts_.stop = who;
}

void RunOutcome::metadata_written() {
  std::lock_guard lock(mutex_);
  ++counts_.metadata;
}

void RunOutcome::metadata_failed() {
  std::lock_guard lock(mutex_);
  ++counts_.metadata_failed;
}

void RunOutcome::page_listed() {
  std::lock_guard lock(mutex_);
  ++counts_.pages;
}

// Sets the figure rather than adding to it, so the last call wins; left_pending works the same
// way.
void RunOutcome::owed(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  counts_.owed = count;
}

void RunOutcome::left_pending(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  counts_.left_pending = count;
}

void RunOutcome::listing_failed(std::string report) {
  std::lock_guard lock(mutex_);
  if (!counts_.listing_failure) counts_.listing_failure = std::move(report);
}

void RunOutcome::unreachable(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!counts_.unreachable) counts_.unreachable = std::move(reason);
}

void RunOutcome::count_reached() {
  std::lock_guard lock(mutex_);
  counts_.count_reached = true;
}

// The copy is made under the lock, so the fields agree with each other even while workers keep
// counting.
RunOutcome::Counts RunOutcome::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool RunOutcome::something_failed() const {
  std::lock_guard lock(mutex_);
  return counts_.failed > 0 || counts_.metadata_failed > 0 || counts_.listing_failure.has_value();
}

// Always at least KiB: 512 bytes gives "0.5 KiB", and 3,145,728 bytes is 3072 KiB, then "3.0 MiB".
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // GiB is the largest unit, so 5 TiB shows as "5120.0 GiB".
  while (unit + 1 < std::size(UNITS) && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string summary_text(const RunOutcome::Counts& c, std::chrono::duration<double> elapsed, bool saving,
                         std::size_t found) {
  std::string text = "gagfetch: ";
  if (saving) {
    text += std::to_string(c.written) + " written (" + size_text(c.bytes) + "), " + std::to_string(c.skipped) +
            " skipped, " + std::to_string(c.failed) + " failed";
    if (c.metadata > 0) text += ", " + std::to_string(c.metadata) + " metadata files";
    if (c.metadata_failed > 0) text += ", " + std::to_string(c.metadata_failed) + " metadata failed";
    if (c.known > 0) text += ", " + std::to_string(c.known) + " known from the archive";
    if (c.owed > 0) text += ", " + std::to_string(c.owed) + " pending from earlier runs";
    if (c.left_pending > 0) text += ", " + std::to_string(c.left_pending) + " left pending";
  } else {
    text += std::to_string(found) + " found";
  }
  char line[128];
  // One page gives "; 1 page in 2.3 s", any other count the plural.
  std::snprintf(line, sizeof line, "; %llu page%s in %.1f s", static_cast<unsigned long long>(c.pages),
                c.pages == 1 ? "" : "s", elapsed.count());
  text += line;
  if (c.stopped_by) text += "; stopped by " + *c.stopped_by;
  text += "\n";
  if (c.listing_failure) text += "gagfetch: listing stopped early: " + *c.listing_failure + "\n";
  return text;
}

std::string failures_text(const RunOutcome::Counts& c) {
  std::string text;
  for (const auto& [address, report] : c.first_failures) text += "gagfetch: failed: " + address + ": " + report + "\n";
  // The excess also covers failures counted by the overload without an address, which never enter
  // first_failures.
  if (c.failed > c.first_failures.size()) {
    text += "gagfetch: ... and " + std::to_string(c.failed - c.first_failures.size()) + " more failures\n";
  }
  return text;
}

}  // namespace gagfetch
