#include "outcome.h"

#include <cstdio>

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

void RunOutcome::failed() {
  std::lock_guard lock(mutex_);
  ++counts_.failed;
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

void RunOutcome::listing_failed(std::string report) {
  std::lock_guard lock(mutex_);
  if (!counts_.listing_failure) counts_.listing_failure = std::move(report);
}

RunOutcome::Counts RunOutcome::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool RunOutcome::something_failed() const {
  std::lock_guard lock(mutex_);
  return counts_.failed > 0 || counts_.metadata_failed > 0 || counts_.listing_failure.has_value();
}

std::string summary_text(const RunOutcome::Counts& c, std::chrono::duration<double> elapsed) {
  char line[256];
  std::snprintf(line, sizeof line, "gagfetch: %llu written (%.1f MiB), %llu skipped, %llu failed",
                static_cast<unsigned long long>(c.written), static_cast<double>(c.bytes) / (1024.0 * 1024.0),
                static_cast<unsigned long long>(c.skipped), static_cast<unsigned long long>(c.failed));
  std::string text = line;
  if (c.metadata > 0) text += ", " + std::to_string(c.metadata) + " metadata files";
  if (c.metadata_failed > 0) text += ", " + std::to_string(c.metadata_failed) + " metadata failed";
  std::snprintf(line, sizeof line, "; %llu page%s in %.1f s\n", static_cast<unsigned long long>(c.pages),
                c.pages == 1 ? "" : "s", elapsed.count());
  text += line;
  if (c.listing_failure) text += "gagfetch: listing stopped early: " + *c.listing_failure + "\n";
  return text;
}

}  // namespace gagfetch
