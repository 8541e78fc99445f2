#include "archive_run.h"

#include <filesystem>

#include "outcome.h"
#include "terminal.h"
#include "text.h"

namespace gagfetch {

namespace fs = std::filesystem;

void PostIds::put(const std::string& address, std::string id) {
  std::lock_guard lock(mutex_);
  ids_.insert_or_assign(address, std::move(id));
}

std::string PostIds::of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(address);
  return it == ids_.end() ? std::string() : it->second;
}

std::string archive_folder(const std::string& folder) {
  std::string text = fs::absolute(fs::path(folder)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void ArchiveLink::record(const std::string& file_name, const std::string& address, std::uint64_t bytes) const {
  recorder->add(MediaRecord{label, media_folder, file_name, address, post_ids->of(address), bytes, archive_now()});
}

ListingTrail::ListingTrail(std::shared_ptr<ArchiveStore> store, std::string label, bool resume,
                           std::function<void(const std::string&)> say)
    : store_(std::move(store)), label_(std::move(label)), resume_(resume), say_(std::move(say)) {
  pending_ = store_->stops(label_);
}

void ListingTrail::enter(std::optional<ArchiveStop> stop) {
  // The part the listing was in has been listed down to where the next one starts.
  if (inside_) store_->forget_stop(inside_->id);
  inside_ = std::move(stop);
}

bool ListingTrail::fetching(const std::string& cursor) {
  next_ = cursor;
  if (!requested_.insert(cursor).second) return false;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->cursor != cursor) continue;
    // The listing has come down to where an earlier run stopped: it is in that stop's part now.
    ArchiveStop stop = *it;
    pending_.erase(it);
    enter(std::move(stop));
    break;
  }
  return true;
}

void ListingTrail::listed(const std::optional<std::string>& next) {
  if (next) {
    next_ = *next;
    return;
  }
  next_.reset();
  reached_end_ = true;
  inside_.reset();
  pending_.clear();
  store_->forget_stops(label_);
}

std::optional<std::string> ListingTrail::count_reached() {
  // What the listing went through since it entered its part was listed before: the part is done.
  enter(std::nullopt);
  next_.reset();
  if (!resume_) return std::nullopt;
  while (!pending_.empty()) {
    ArchiveStop stop = pending_.front();
    pending_.erase(pending_.begin());
    // A page this listing requested already is not asked twice: its part was listed on the way.
    if (requested_.contains(stop.cursor)) {
      store_->forget_stop(stop.id);
      continue;
    }
    if (say_) {
      say_("gagfetch: " + printable(label_) + ": going on from where the run of " + archive_time_text(stop.time) +
           " stopped");
    }
    std::string cursor = stop.cursor;
    inside_ = std::move(stop);
    next_ = cursor;
    return cursor;
  }
  return std::nullopt;
}

void ListingTrail::stopped_early() {
  if (stopped_early_ || reached_end_ || !next_) return;
  stopped_early_ = true;
  const std::int64_t now = archive_now();
  if (inside_) {
    // This run's stop takes the place of the one whose part it was listing.
    store_->replace_stop(inside_->id, label_, *next_, now);
    inside_.reset();
  } else {
    store_->add_stop(label_, *next_, now);
  }
}

std::vector<std::string> archive_info_lines(ArchiveStore& store) {
  std::vector<std::string> lines;
  for (const ArchiveInfoRow& row : store.info()) {
    std::string line = printable(row.label) + "\t" + printable(row.media_folder) + "\t" +
                       std::to_string(row.media_count) + " media, " + std::to_string(row.media_bytes) + " bytes (" +
                       size_text(row.media_bytes) + ")\tlast run ";
    if (row.last_run_time) {
      line += archive_time_text(*row.last_run_time) + " (" + printable(row.last_outcome) + ")";
    } else {
      line += "none";
    }
    line += "\t" + archive_listing_state(row);
    lines.push_back(std::move(line));
  }
  return lines;
}

int show_archive_info(const std::string& path) {
  if (path.empty()) {
    terminal::write_error("gagfetch: error: --archive-info needs an archive: --archive FILE or the archive key\n");
    return 1;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    terminal::write_error("gagfetch: error: " + path + ": no archive there\n");
    return 1;
  }
  std::vector<std::string> lines;
  try {
    const auto store = ArchiveStore::open(path);
    lines = archive_info_lines(*store);
  } catch (const ArchiveError& e) {
    terminal::write_error("gagfetch: error: " + std::string(e.what()) + "\n");
    return 1;
  }
  for (const std::string& line : lines) {
    if (!terminal::write_line(stdout, line)) {
      terminal::write_error("gagfetch: error: cannot write to standard output\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace gagfetch
