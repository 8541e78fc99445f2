/*
 * Each Reporter method first updates the shared RunOutcome and then puts its line or lines on the
 * log queue, so every counted outcome also shows in the log; page_done, metadata_written and
 * service_unreachable only count. Each method takes one lock at a time, the outcome's and then the
 * queue's, never both together.
 */
#include "reporter.h"

#include "retry.h"
#include "text.h"

namespace gagfetch {

namespace {

// A report text stands on its own line, followed by an empty one.
std::string report_item(const std::string& report) { return report + "\n"; }

}  // namespace

Reporter::Reporter(LogPtr logq, OutcomePtr outcome) : logq_(std::move(logq)), outcome_(std::move(outcome)) {}

void Reporter::written(const std::string& filename, const std::string& folder_name, std::uint64_t bytes) {
  outcome_->written(bytes);
  logq_->put("Written " + printable(filename) + " to " + folder_name);
}

void Reporter::skipped_removed(const std::string& address, const std::string& folder_name) {
  outcome_->skipped();
  logq_->put(printable(address) + " was manually removed earlier from " + folder_name + ", will not get it again.");
}

void Reporter::skipped_existing(const std::string& filename, const std::string& folder_name) {
  outcome_->skipped();
  logq_->put(printable(filename) + " already exists in " + folder_name + ", will not overwrite.");
}

void Reporter::skipped_known(const std::string& filename, const std::string& folder_name) {
  outcome_->skipped_known();
  // The log line matches skipped_existing word for word; only the counting differs, adding to
  // known as well as skipped.
  logq_->put(printable(filename) + " already exists in " + folder_name + ", will not overwrite.");
}

void Reporter::failed(const std::string& folder_name, const std::string& address, const std::string& reason,
                      bool reason_names_address) {
  // The outcome keeps the printable address and the raw reason for the failures list after the
  // summary.
  outcome_->failed(printable(address), reason);
  // The address is appended only when the reason does not already show it.
  const std::string report = reason_names_address ? reason : reason + address_suffix(address);
  // The two lines go together, so that no other saver's message splits them.
  logq_->put_many({"Could not write to " + folder_name, report_item(report)});
}

void Reporter::page_done() { outcome_->page_listed(); }

void Reporter::listing_failed(const std::string& report) {
  outcome_->listing_failed(report);
  // Counted first, so the outcome keeps the earliest listing failure even if several are logged.
  logq_->put(report_item(report));
}

void Reporter::service_unreachable(const std::string& reason) { outcome_->unreachable(reason); }

void Reporter::stopped_at_saved(std::uint64_t limit) {
  outcome_->count_reached();
  logq_->put("Stopping: " + std::to_string(limit) + " media in a row are already saved.");
}

void Reporter::metadata_written() { outcome_->metadata_written(); }

void Reporter::metadata_failed(std::string_view what, const std::string& id, const std::string& report) {
  outcome_->metadata_failed();
  logq_->put_many({"Could not write metadata for " + std::string(what) + " " + id, report_item(report)});
}

void Reporter::line(std::string text) { logq_->put(std::move(text)); }

}  // namespace gagfetch
