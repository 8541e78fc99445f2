/*
 * Gathers what one run of a request brings to the archive. The finder fills PostIds, PostTimes and
 * FoundMedia page by page, and its ListingTrail writes each page's pending media, posts and the
 * run's stop through ArchiveStore::write_page, every store write inside Recorder::guard. Savers
 * report each address through ArchiveLink as LedgerEvents, which a BeforeBatch such as
 * record_only_durable may alter before they are applied. The rest reads an archive whole and
 * prints the --archive-info lines.
 */
#include "archive_run.h"

#include <algorithm>
#include <filesystem>
#include <utility>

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
  // Returns a copy made under the lock, since the map may change as soon as the lock is released.
  return it == ids_.end() ? std::string() : it->second;
}

void PostTimes::put(const std::string& address, std::int64_t created) {
  std::lock_guard lock(mutex_);
  times_.insert_or_assign(address, created);
}

std::optional<std::int64_t> PostTimes::of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = times_.find(address);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

bool FoundMedia::add(const std::string& address, std::string post_id, std::optional<std::int64_t> created) {
  ++offered_;
  // An empty address never enters seen_, so each one is taken. Example: "", "", "a", "a" gives
  // offered_ 4, again_ 1 and three entries on the page.
  if (!address.empty() && !seen_.insert(address).second) {
    ++again_;
    return false;
  }
  page_.push_back(FoundMedium{address, std::move(post_id), created});
  return true;
}

// Marks the address without counting it as offered, so a later page that lists it counts it as
// listed again.
void FoundMedia::already_have(const std::string& address) { seen_.insert(address); }

void FoundMedia::add_post(PostFacts facts) { posts_.push_back(std::move(facts)); }

std::vector<FoundMedium> FoundMedia::take_media() {
  std::vector<FoundMedium> taken;
  taken.swap(page_);
  return taken;
}

std::vector<PostFacts> FoundMedia::take_posts() {
  std::vector<PostFacts> taken;
  taken.swap(posts_);
  return taken;
}

std::size_t FoundMedia::take_offered_again() { return std::exchange(again_, 0); }

std::vector<std::string> FoundMedia::addresses() const {
  std::vector<std::string> out;
  out.reserve(page_.size());
  for (const FoundMedium& medium : page_) out.push_back(medium.address);
  return out;
}

std::string archive_folder(const std::string& folder) {
  // lexically_normal keeps a trailing separator, as in "/a/b/" from "/a/b/c/..". The loop below
  // strips it but keeps "/" itself, whose size is 1.
  std::string text = fs::absolute(fs::path(folder)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

MediaRecord ArchiveLink::record_of(const std::string& file_name, const std::string& address,
                                   std::uint64_t bytes) const {
  // The post id is looked up when the event is made ("" when the finder gave none), and the
  // record's time is now.
  return MediaRecord{key.label, key.media_folder, file_name, address, post_ids->of(address), bytes, archive_now()};
}

void ArchiveLink::saved(const std::string& file_name, const std::string& address, std::uint64_t bytes) const {
  recorder->add(LedgerEvent{LedgerEvent::Kind::Saved, record_of(file_name, address, bytes), false, {}});
}

void ArchiveLink::settled(const std::string& file_name, const std::string& address,
                          std::optional<std::uint64_t> learned_bytes) const {
  // With nothing learned, the record carries 0 bytes and learn false, so applying it only drops
  // the pending row.
  recorder->add(LedgerEvent{LedgerEvent::Kind::Settled, record_of(file_name, address, learned_bytes.value_or(0)),
                            learned_bytes.has_value(), {}});
}

void ArchiveLink::failed(const std::string& file_name, const std::string& address, const std::string& report) const {
  recorder->add(LedgerEvent{LedgerEvent::Kind::Failed, record_of(file_name, address, 0), false, report});
}

Recorder::BeforeBatch record_only_durable(FolderSyncPtr folders) {
  return [folders = std::move(folders)](std::vector<LedgerEvent>& batch) {
    const auto saved = [](const LedgerEvent& event) { return event.kind == LedgerEvent::Kind::Saved; };
    if (std::none_of(batch.begin(), batch.end(), saved)) return;
    // One sync covers every folder for the whole batch. On failure only Saved events turn Failed,
    // so apply counts an attempt on their pending rows instead of recording the media; Settled and
    // Failed events pass unchanged.
    const std::optional<std::string> failure = folders->sync();
    if (!failure) return;
    for (LedgerEvent& event : batch) {
      if (!saved(event)) continue;
      event.kind = LedgerEvent::Kind::Failed;
      event.failure = "FileError: " + *failure;
    }
  };
}

ListingTrail::ListingTrail(std::shared_ptr<ArchiveStore> store, std::shared_ptr<Recorder> recorder, RequestKey key,
                           bool resume, std::function<void(const std::string&)> say, std::int64_t run_time)
    : store_(std::move(store)),
      recorder_(std::move(recorder)),
      key_(std::move(key)),
      resume_(resume),
      say_(std::move(say)),
      run_time_(run_time) {
  // The stops are read once, newest first as the store orders them; changes other runs make later
  // are not seen here.
  pending_ = store_->stops(key_);
}

void ListingTrail::fetching(const std::string& cursor) {
  // Only the first stop at this cursor is entered, and the break also keeps the loop off the
  // iterator that erase invalidated.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->cursor != cursor) continue;
    // The listing has come down to where an earlier run stopped: from the next page on, the
    // run's own stop stands for that part.
    entered_.push_back(it->id);
    pending_.erase(it);
    break;
  }
}

void ListingTrail::listed(const std::optional<std::string>& next, const std::vector<FoundMedium>& media,
                          const std::vector<PostFacts>& posts,
                          const std::function<std::string(const std::string&)>& file_name) {
  write(next, media, posts, file_name);
}

void ListingTrail::listed_partly(const std::string& cursor, const std::vector<FoundMedium>& media,
                                 const std::vector<PostFacts>& posts,
                                 const std::function<std::string(const std::string&)>& file_name) {
  // The top needs no stop: every run starts there.
  if (cursor.empty() && !own_) {
    // With no stop of its own yet, a partial top page writes only its media and posts. The page
    // has no next, own_stop or entered, so write_page neither makes, moves nor deletes any stop,
    // and own_, entered_ and reached_end_ stay as they were.
    recorder_->guard([&] {
      PageRecord page;
      const std::int64_t now = archive_now();
      for (const FoundMedium& medium : media) {
        const std::string name = file_name(medium.address);
        if (!name.empty()) page.media.push_back(PendingMedium{name, medium.address, medium.post_id, now, 0, {}});
      }
      page.posts = posts;
      store_->write_page(key_, page);
    });
    return;
  }
  write(cursor, media, posts, file_name);
}

void ListingTrail::write(const std::optional<std::string>& next, const std::vector<FoundMedium>& media,
                         const std::vector<PostFacts>& posts,
                         const std::function<std::string(const std::string&)>& file_name) {
  PageRecord page;
  const std::int64_t now = archive_now();
  for (const FoundMedium& medium : media) {
    const std::string name = file_name(medium.address);
    if (name.empty()) continue;  // gives no file: nothing is owed
    page.media.push_back(PendingMedium{name, medium.address, medium.post_id, now, 0, {}});
  }
  page.posts = posts;
  page.next = next;
  page.run_time = run_time_;
  page.own_stop = own_;
  page.entered = entered_;
  if (!next) {
    // The end of the list: every part of it has been listed.
    reached_end_ = true;
    // Cleared before the write, so that count_reached has nothing to go on from even when the
    // write fails.
    pending_.clear();
  }
  recorder_->guard([&] {
    // write_page gives the run's stop after this page: moved, newly made, or none at the end.
    // Inside guard, a failed write is reported and leaves own_, entered_ and resumed_ as they
    // were.
    own_ = store_->write_page(key_, page);
    entered_.clear();
    resumed_.reset();
    if (!next) store_->forget_stops(key_);
  });
}

std::optional<std::string> ListingTrail::count_reached(const std::function<bool(const std::string&)>& requested) {
  // What the listing went through since it entered its part was listed before: the part is done.
  PageRecord done;
  // A page with no next, so write_page deletes the entered stops and the run's own. Example: own_
  // 7 and entered_ {3} delete stops 3 and 7 and leave own_ empty.
  done.own_stop = own_;
  done.entered = entered_;
  recorder_->guard([&] {
    own_ = store_->write_page(key_, done);
    entered_.clear();
  });
  // Without resume the listing ends here, and the pending stops stay in the archive for a later
  // run.
  if (!resume_) return std::nullopt;
  while (!pending_.empty()) {
    ArchiveStop stop = pending_.front();
    pending_.erase(pending_.begin());
    // A page this listing requested already is not asked twice: its part was listed on the way.
    if (requested(stop.cursor)) {
      recorder_->guard([&] { store_->forget_stop(stop.id); });
      continue;
    }
    if (say_) {
      say_("gagfetch: " + printable(key_.label) + ": going on from where the run of " + archive_time_text(stop.time) +
           " stopped");
    }
    // entered_ makes the next written page delete this stop. resumed_ lets resumed_page_gone take
    // it back while no page from it has been written.
    entered_.push_back(stop.id);
    resumed_ = stop;
    return stop.cursor;
  }
  return std::nullopt;
}

void ListingTrail::resumed_page_gone(const std::string& reason) {
  if (!resumed_) return;
  const ArchiveStop stop = *resumed_;
  resumed_.reset();
  // Taken out of entered_ and forgotten here at once, rather than with the next page.
  std::erase(entered_, stop.id);
  if (say_) {
    say_("gagfetch: " + printable(key_.label) + ": the page where the run of " + archive_time_text(stop.time) +
         " stopped is gone (" + reason + "); listing down to the end instead");
  }
  recorder_->guard([&] { store_->forget_stop(stop.id); });
}

std::vector<std::string> archive_info_lines(ArchiveStore& store) {
  std::vector<std::string> lines;
  for (const ArchiveInfoRow& row : store.info()) {
    // Appended piece by piece: g++ 12 takes a chain of `+` for an overlapping copy (-Wrestrict).
    std::string line = printable(row.label);
    line += '\t';
    line += printable(row.media_folder);
    line += '\t';
    line += std::to_string(row.media_count) + " media, " + std::to_string(row.media_bytes) + " bytes (";
    line += size_text(row.media_bytes);
    line += ")\t";
    line += std::to_string(row.pending_count) + " pending, " + std::to_string(row.failed_count) + " failed";
    if (row.failed_count > 0) {
      line += " (last failure: ";
      line += printable(row.last_failure);
      line += ')';
    }
    line += "\tlast run ";
    if (row.last_run_time) {
      line += archive_time_text(*row.last_run_time);
      line += " (";
      line += printable(row.last_outcome);
      line += ')';
    } else {
      line += "none";
    }
    line += '\t';
    line += archive_listing_state(row);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::unique_ptr<ArchiveStore> open_archive_to_read(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ArchiveError(path + ": no archive there");
  auto store = ArchiveStore::open_read_only(path);
  // A look at the archive is where damage should show, even where no query of the lines would
  // meet it (an index, say): it is worth reading the whole file once.
  const std::string check = store->quick_check();
  // Only the first line of quick_check's answer goes into the message. The true flag is the same
  // one fail gives for damage.
  if (check != "ok") throw ArchiveError(path + ": the archive is damaged: " + check.substr(0, check.find('\n')), true);
  return store;
}

int show_archive_info(const std::string& path) {
  if (path.empty()) {
    terminal::write_error("gagfetch: error: --archive-info needs an archive: --archive FILE or the archive key\n");
    return 1;
  }
  std::vector<std::string> lines;
  try {
    const auto store = open_archive_to_read(path);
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
