/*
 * Implements the shared machinery of a fetch run. Inventory is a mutex-guarded queue with task
 * accounting between a finder and its savers. LockedList gathers log lines from every thread for
 * the one printer loop, which reports how many it wrote so a waiter can order console output after
 * them. The kind tables give names, values and list addresses. save_media_worker takes addresses
 * from an Inventory, skips removed or existing names, downloads the rest with retries, and logs
 * and counts each result.
 */
#include "utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <thread>

#include "console.h"
#include "errors.h"
#include "http_client.h"
#include "signal_event.h"
#include "terminal.h"

namespace gagfetch {

// ---------------------------------------------------------------------------------------------
// Inventory

void Inventory::put(Item item) {
  {
    // Every put, the end marker included, queues the item and opens a task; only addresses enter
    // historic_ and cur_count_, while the marker just sets ended_.
    std::lock_guard lock(mutex_);
    if (is_end_marker(item)) {
      ended_ = true;
    } else {
      historic_.push_back(*item);
      ++cur_count_;
    }
    queue_.push_back(std::move(item));
    ++open_tasks_;
  }
  item_added_.notify_one();
}

Item Inventory::get(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so an item already queued is taken even after a stop request;
  // false comes only on a stop while the queue is empty.
  if (!item_added_.wait(lock, stop, [&] { return !queue_.empty(); })) throw Interrupted();
  Item item = std::move(queue_.front());
  queue_.pop_front();
  // cur_count_ is the number of addresses still queued, so a taken marker never lowers it.
  if (!is_end_marker(item)) --cur_count_;
  return item;
}

void Inventory::task_done() {
  bool none_open;
  {
    std::lock_guard lock(mutex_);
    if (open_tasks_ == 0) throw ValueError("task_done() called more times than items were put");
    none_open = --open_tasks_ == 0;
  }
  // All joiners are woken, as any number may wait for the count to reach zero.
  if (none_open) all_done_.notify_all();
}

void Inventory::join(std::stop_token interrupt) const {
  std::unique_lock lock(mutex_);
  if (!all_done_.wait(lock, interrupt, [&] { return open_tasks_ == 0; })) throw Interrupted();
}

std::vector<std::string> Inventory::historic() const {
  std::lock_guard lock(mutex_);
  return historic_;
}

std::vector<std::string> Inventory::historic_since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  // A start at or past the end gives an empty list: with 3 addresses, from 1 gives the last two
  // and from 5 gives none.
  if (from >= historic_.size()) return {};
  return std::vector<std::string>(historic_.begin() + static_cast<std::ptrdiff_t>(from), historic_.end());
}

bool Inventory::historic_empty() const {
  std::lock_guard lock(mutex_);
  return historic_.empty();
}

std::size_t Inventory::so_far() const {
  std::lock_guard lock(mutex_);
  return historic_.size();
}

std::size_t Inventory::cur_count() const {
  std::lock_guard lock(mutex_);
  return cur_count_;
}

bool Inventory::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t Inventory::open_tasks() const {
  std::lock_guard lock(mutex_);
  return open_tasks_;
}

// ---------------------------------------------------------------------------------------------
// LockedList and the printer loop

void LockedList::put(Item item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ++put_count_;
  }
  not_empty_.notify_one();
}

void LockedList::put_many(std::vector<Item> items) {
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items) items_.push_back(std::move(item));
    // Moving the elements leaves items.size() unchanged, so every item is counted; one notify
    // suffices for the single printer.
    put_count_ += items.size();
  }
  not_empty_.notify_one();
}

std::vector<Item> LockedList::get_all() {
  std::unique_lock lock(mutex_);
  // This wait takes no stop token: a printer blocked here resumes only when something is put, such
  // as END_MARKER.
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  // A printer taking items is running, so an ended flag left by an earlier printer no longer
  // releases waiters.
  printer_ended_ = false;
  std::vector<Item> taken;
  taken.swap(items_);
  return taken;
}

void LockedList::mark_written(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    written_count_ += count;
  }
  written_.notify_all();
}

void LockedList::printer_ended() {
  {
    std::lock_guard lock(mutex_);
    printer_ended_ = true;
  }
  written_.notify_all();
}

void LockedList::wait_written(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The target is fixed at the call, so later puts do not extend the wait: with put_count_ 10 and
  // written_count_ 7 it waits for three more marks or the printer's end.
  const std::size_t target = put_count_;
  if (!written_.wait(lock, stop, [&] { return written_count_ >= target || printer_ended_; })) throw Interrupted();
}

std::string LockedList::text() const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += is_end_marker(items_[i]) ? "<END_MARKER>" : "'" + *items_[i] + "'";
  }
  return out + "]";
}

std::size_t LockedList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void print_from_pq(LockedList& pq, std::FILE* out) {
  // However the printer ends, nobody waits any longer for it to write.
  struct Ended {
    LockedList& pq;
    ~Ended() { pq.printer_ended(); }
  } ended{pq};
  for (;;) {
    // Written outside the queue's lock: producers never wait for the console.
    const std::vector<Item> batch = pq.get_all();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (is_end_marker(batch[i])) {
        // With a batch of 5 and the marker at index 2, this marks 3, so the written count also
        // covers the dropped items.
        pq.mark_written(batch.size() - i);  // the marker and what follows it are dropped
        return;
      }
      if (!terminal::write_line(out, *batch[i])) {
        throw FileError(std::string("cannot write the log: ") + std::strerror(errno));
      }
      // Marked line by line, so a waiter is released as soon as the lines it waits for are out.
      pq.mark_written(1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Request kinds

namespace {

struct TypeInfo {
  GAG_TYPE type;
  std::string_view name;
  std::string_view value;
};

// Rows must stay in enum order, because info() indexes this array by the enum's underlying value.
constexpr std::array<TypeInfo, 8> TYPE_INFO = {{
    {GAG_TYPE::POST_COMMENTS, "POST_COMMENTS", "pcomments"},
    {GAG_TYPE::USER_POSTS, "USER_POSTS", "uposts"},
    {GAG_TYPE::USER_LIKES, "USER_LIKES", "ulikes"},
    {GAG_TYPE::USER_COMMENTS, "USER_COMMENTS", "ucomments"},
    {GAG_TYPE::USER_SAVED, "USER_SAVED", "usaved"},
    {GAG_TYPE::TAG, "TAG", "tag"},
    {GAG_TYPE::INTEREST, "INTEREST", "interest"},
    {GAG_TYPE::DEFAULT, "DEFAULT", "9gag"},
}};

struct SubtypeInfo {
  GAG_SUBTYPE subtype;
  std::string_view name;
  std::string_view value;
};

constexpr std::array<SubtypeInfo, 5> SUBTYPE_INFO = {{
    {GAG_SUBTYPE::HOT, "HOT", "hot"},
    {GAG_SUBTYPE::FRESH, "FRESH", "fresh"},
    {GAG_SUBTYPE::HOME, "HOME", "home"},
    {GAG_SUBTYPE::TOP, "TOP", "top"},
    {GAG_SUBTYPE::TRENDING, "TRENDING", "trending"},
}};

const TypeInfo& info(GAG_TYPE t) { return TYPE_INFO[static_cast<std::size_t>(t)]; }
const SubtypeInfo& info(GAG_SUBTYPE s) { return SUBTYPE_INFO[static_cast<std::size_t>(s)]; }

bool is_user_kind(GAG_TYPE t) {
  return t == GAG_TYPE::USER_POSTS || t == GAG_TYPE::USER_LIKES || t == GAG_TYPE::USER_COMMENTS ||
         t == GAG_TYPE::USER_SAVED;
}

}  // namespace

std::string_view name(GAG_TYPE t) { return info(t).name; }
std::string_view value(GAG_TYPE t) { return info(t).value; }
// The value's first two characters: USER_POSTS gives "up", DEFAULT gives "9g".
std::string_view folder_prefix(GAG_TYPE t) { return value(t).substr(0, 2); }
// Drops the leading "u" of a user kind's value: "ulikes" gives "likes".
std::string_view user_list_type(GAG_TYPE t) { return is_user_kind(t) ? value(t).substr(1) : std::string_view(); }

std::string lower_name(GAG_TYPE t) {
  std::string out(name(t));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view name(GAG_SUBTYPE s) { return info(s).name; }
std::string_view value(GAG_SUBTYPE s) { return info(s).value; }

std::optional<GAG_TYPE> gag_type_from_name(std::string_view member) {
  for (const auto& i : TYPE_INFO) {
    if (i.name == member) return i.type;
  }
  return std::nullopt;
}

std::optional<GAG_SUBTYPE> gag_subtype_from_name(std::string_view member) {
  for (const auto& i : SUBTYPE_INFO) {
    if (i.name == member) return i.subtype;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_url_and_method(GAG_TYPE gag_type, const std::string& token,
                                                                      GAG_SUBTYPE gag_subtype,
                                                                      const std::string& site_host) {
  const std::string base = "https://" + site_host;
  const std::string segment = percent_encode_segment(token);
  const std::string sub(value(gag_subtype));
  // User kinds ignore the sub-kind and are sent as POST to one address per list type.
  if (is_user_kind(gag_type)) {
    return std::pair{base + "/v1/user-posts/username/" + segment + "/type/" + std::string(user_list_type(gag_type)),
                     std::string("POST")};
  }
  switch (gag_type) {
    case GAG_TYPE::TAG:
      return std::pair{base + "/v1/tag-posts/tag/" + segment + "/type/" + sub, std::string("GET")};
    case GAG_TYPE::INTEREST:
      return std::pair{base + "/v1/interest-posts/interest/" + segment + "/type/" + sub, std::string("GET")};
    case GAG_TYPE::DEFAULT:
      // For DEFAULT only HOME selects the feed address; every other sub-kind uses the group
      // address.
      if (gag_subtype == GAG_SUBTYPE::HOME) return std::pair{base + "/v1/feed-posts/type/" + sub, std::string("GET")};
      return std::pair{base + "/v1/group-posts/type/" + sub, std::string("GET")};
    // POST_COMMENTS, the only kind left here, has no list address.
    default:
      return std::nullopt;
  }
}

}  // namespace gagfetch

// ---------------------------------------------------------------------------------------------
// Saving

namespace gagfetch {

namespace fs = std::filesystem;

Signal& save_complete() {
  static Signal signal;
  return signal;
}

std::string target_folder_name(const std::string& target_folder) {
  // Traced: "/data/media/up_jo/" keeps its trailing slash through normalising; it is stripped, and
  // the slash before "media" marks where the kept part starts.
  std::string normal = fs::path(target_folder).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const auto last = normal.rfind('/');
  // With no slash, or only a leading one, the whole path is the name: "up_jo" or "/up_jo".
  if (last == std::string::npos || last == 0) return normal;
  const auto before = normal.rfind('/', last - 1);
  return before == std::string::npos ? normal : normal.substr(before + 1);
}

std::string filename_from_url(const std::string& m_url) {
  const auto slash = m_url.rfind('/');
  const std::string last = slash == std::string::npos ? m_url : m_url.substr(slash + 1);
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto dot = last.find('.', start);
    pieces.push_back(last.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A last part with no dot gives one piece and fails here; "a.b.c" gives three pieces, of which
  // "b" is the stem.
  if (pieces.size() < 2) throw FilenameError("no file name in address " + printable(m_url));
  const std::string& stem = pieces[pieces.size() - 2];
  // The stem is cut at its first "_", or kept whole when it has none, and joined to the last
  // piece.
  const std::string filename = stem.substr(0, stem.find('_')) + "." + pieces.back();
  // Names that would step out of the folder, or hold a NUL byte, are refused.
  if (filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    throw FilenameError("address " + printable(m_url) + " gives no file name that stays inside the media folder");
  }
  return filename;
}

NameSet get_removed_filenames(const std::string& removed_folder) {
  NameSet names;
  std::error_code ec;
  // A missing path, or one that is not a folder, gives the empty set rather than an error.
  if (!fs::is_directory(removed_folder, ec)) return names;
  fs::recursive_directory_iterator it(removed_folder, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the scan, and the names gathered so far are returned.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // If the type check fails, is_directory gives false and the entry is counted as a name.
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

NameSet existing_file_names(const std::string& folder) {
  NameSet names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Subfolders are not entered, and an error ends the scan early.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

bool create_folder(const std::string& target_folder) {
  std::error_code ec;
  // symlink_status does not follow links, so anything at the path, even a dangling link, or a
  // status error gives false with nothing made.
  if (fs::symlink_status(target_folder, ec).type() != fs::file_type::not_found) return false;
  return fs::create_directories(target_folder, ec) && !ec;
}

namespace {

// One share for all savers of the process: TLS sessions and DNS answers are reused across
// their connections.
std::shared_ptr<DownloadShare> download_share() {
  static auto share = std::make_shared<DownloadShare>();
  return share;
}

}  // namespace

void save_media_worker(InventoryPtr media_urls, LogPtr logq, std::string target_folder, NameSetPtr existing_files,
                       NameSetPtr excluded_files, std::shared_ptr<Signal> continue_save,
                       std::shared_ptr<Signal> stop_future, bool overwrite, double sleeptime,
                       SaverConfigPtr config) {
  const std::string folder_name = target_folder_name(target_folder);
  Downloader downloader(download_share(), config->http);
  const std::stop_token abort = interrupt::abort_token();
  RunOutcome& outcome = *config->outcome;

  try {
    for (;;) {
      // The abort is checked before each address, so a saver between items ends without taking
      // another.
      if (interrupt::abort_requested()) return;
      continue_save->wait(abort);
      // A stop request ends this saver with a log line; the addresses left stay queued.
      if (stop_future->is_set()) {
        logq->put("Stopping thread that was writing to " + folder_name + "...");
        return;
      }
      Item item = media_urls->get(abort);
      // The marker is put back below so every other saver also meets it and ends; then the taken
      // marker's task is closed.
      if (is_end_marker(item)) {
        // Only the saver holding the marker runs this, so the test and set need no lock.
        if (!save_complete().is_set()) {
          save_complete().set();
          logq->put("Done saving media for " + folder_name + "!");
        }
        media_urls->put(END_MARKER);
        media_urls->task_done();
        return;
      }

      const std::string& m_url = *item;
      // Tracks whether this address's task is closed, so neither catch closes it a second time.
      bool marked_done = false;
      try {
        const std::string filename = filename_from_url(m_url);
        // Removed names are checked first, so a removed file is reported as removed even when it
        // also exists.
        if (excluded_files->contains(filename)) {
          // Logged before the task closes, so that a total counted after the drain follows it.
          logq->put(printable(m_url) + " was manually removed earlier from " + folder_name +
                    ", will not get it again.");
          outcome.skipped();
          marked_done = true;
          media_urls->task_done();
          continue;
        }
        if (!overwrite && existing_files->contains(filename)) {
          logq->put(printable(filename) + " already exists in " + folder_name + ", will not overwrite.");
          outcome.skipped();
          marked_done = true;
          media_urls->task_done();
          continue;
        }
        // with_retries gets the policy, the address and the attempt; the bytes it returns are
        // counted as written.
        const std::uint64_t bytes =
            with_retries(config->retry, m_url, [&] { return downloader.download(m_url, target_folder, filename); });
        outcome.written(bytes);
        marked_done = true;
        media_urls->task_done();
        logq->put("Written " + printable(filename) + " to " + folder_name);
        // The pause follows only a written download, never a skip.
        if (sleeptime > 0) {
          interrupt::pause_unless_aborted(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(sleeptime)));
        }
      } catch (const Interrupted&) {
        // The task is closed before the abort reaches the outer catch, which ends the saver
        // without a word.
        if (!marked_done) media_urls->task_done();
        throw;
      } catch (...) {
        // The two lines go together, so that no other saver's message splits them.
        outcome.failed();
        // Any other failure, a FilenameError included, is counted and logged, and the saver goes
        // on to the next address.
        logq->put_many({"Could not write to " + folder_name, report_line(std::current_exception())});
        if (!marked_done) media_urls->task_done();
      }
    }
  } catch (const Interrupted&) {
    // The user aborted: the download in hand is cut short and nothing more is taken.
  }
}

}  // namespace gagfetch
