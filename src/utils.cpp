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
  if (!item_added_.wait(lock, stop, [&] { return !queue_.empty(); })) throw Interrupted();
  Item item = std::move(queue_.front());
  queue_.pop_front();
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
  }
  not_empty_.notify_one();
}

void LockedList::put_many(std::vector<Item> items) {
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items) items_.push_back(std::move(item));
  }
  not_empty_.notify_one();
}

std::vector<Item> LockedList::get_all() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  std::vector<Item> taken;
  taken.swap(items_);
  return taken;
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
  for (;;) {
    // Written outside the queue's lock: producers never wait for the console.
    for (const Item& item : pq.get_all()) {
      if (is_end_marker(item)) return;
      if (!terminal::write_line(out, *item)) {
        throw FileError(std::string("cannot write the log: ") + std::strerror(errno));
      }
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
std::string_view folder_prefix(GAG_TYPE t) { return value(t).substr(0, 2); }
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
      if (gag_subtype == GAG_SUBTYPE::HOME) return std::pair{base + "/v1/feed-posts/type/" + sub, std::string("GET")};
      return std::pair{base + "/v1/group-posts/type/" + sub, std::string("GET")};
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Text helpers

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = s[at];
  if (b < 0x80) return {1, true, b};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, code = b & 0x1F;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0, code = b & 0x0F;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3, code = b & 0x0F;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F, code = b & 0x0F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90, code = b & 0x07;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4, code = b & 0x07;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F, code = b & 0x07;
  } else {
    return {1, false, 0};
  }
  std::size_t valid = 1;  // bytes of a well-formed prefix so far
  while (valid < len && at + valid < n) {
    const unsigned char c = s[at + valid];
    const bool ok = valid == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    code = (code << 6) | (c & 0x3F);
    ++valid;
  }
  if (valid == len) return {len, true, code};
  return {valid, false, 0};
}

namespace {

// Appends `bytes` read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_replacing(std::string& out, const std::string& bytes) {
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes, i, step.length);
    } else {
      out += REPLACEMENT;
    }
    i += step.length;
  }
}

constexpr char HEX[] = "0123456789ABCDEF";

void append_escaped(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += HEX[(value >> 4) & 15];
  out += HEX[value & 15];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      const char32_t c = step.code;
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
        append_escaped(out, "\\x", static_cast<unsigned>(c));
      } else {
        out.append(text.substr(i, step.length));
      }
    } else {
      // Bytes that are no UTF-8: only those a terminal could take for C1 controls are escaped.
      for (std::size_t k = 0; k < step.length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b >= 0x80 && b <= 0x9F) {
          append_escaped(out, "\\x", b);
        } else {
          out += static_cast<char>(b);
        }
      }
    }
    i += step.length;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string run;  // consecutive escaped bytes, decoded together as UTF-8
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      append_utf8_replacing(out, run);
      run.clear();
    }
    out += text[i++];
  }
  if (!run.empty()) append_utf8_replacing(out, run);
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      append_escaped(out, "%", c);
    }
  }
  return out;
}

std::string encode_cursor(std::string_view cursor) {
  std::string out;
  out.reserve(cursor.size());
  for (const char ch : cursor) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '#' || c >= 0x7F) {
      append_escaped(out, "%", c);
    } else {
      out += ch;
    }
  }
  return out;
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
  std::string normal = fs::path(target_folder).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const auto last = normal.rfind('/');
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
  if (pieces.size() < 2) throw FilenameError("no file name in address " + printable(m_url));
  const std::string& stem = pieces[pieces.size() - 2];
  const std::string filename = stem.substr(0, stem.find('_')) + "." + pieces.back();
  if (filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    throw FilenameError("address " + printable(m_url) + " gives no file name that stays inside the media folder");
  }
  return filename;
}

NameSet get_removed_filenames(const std::string& removed_folder) {
  NameSet names;
  std::error_code ec;
  if (!fs::is_directory(removed_folder, ec)) return names;
  fs::recursive_directory_iterator it(removed_folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

NameSet existing_file_names(const std::string& folder) {
  NameSet names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

bool create_folder(const std::string& target_folder) {
  std::error_code ec;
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
      if (interrupt::abort_requested()) return;
      continue_save->wait(abort);
      if (stop_future->is_set()) {
        logq->put("Stopping thread that was writing to " + folder_name + "...");
        return;
      }
      Item item = media_urls->get(abort);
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
      bool marked_done = false;
      try {
        const std::string filename = filename_from_url(m_url);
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
        const std::uint64_t bytes =
            with_retries(config->retry, m_url, [&] { return downloader.download(m_url, target_folder, filename); });
        outcome.written(bytes);
        marked_done = true;
        media_urls->task_done();
        logq->put("Written " + printable(filename) + " to " + folder_name);
        if (sleeptime > 0) {
          interrupt::pause_unless_aborted(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(sleeptime)));
        }
      } catch (const Interrupted&) {
        if (!marked_done) media_urls->task_done();
        throw;
      } catch (...) {
        // The two lines go together, so that no other saver's message splits them.
        outcome.failed();
        logq->put_many({"Could not write to " + folder_name, report_line(std::current_exception())});
        if (!marked_done) media_urls->task_done();
      }
    }
  } catch (const Interrupted&) {
    // The user aborted: the download in hand is cut short and nothing more is taken.
  }
}

}  // namespace gagfetch
