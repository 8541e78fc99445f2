/*
 * Decides which file names count as saved for a request, counts runs of saved addresses so that a
 * re-run can stop listing early, and writes each post or comment object into its own JSON file.
 * saved_names gives the set a SavedRun checks each listed address against. metadata_file_name
 * checks the item's id and builds the name. MetadataWriter::write streams the pretty-printed
 * object through a CappedFileSink into a TemporaryFile and commits it under that name.
 * write_or_tell turns any failure of write into a report instead of an exception.
 */
#include "archive.h"

#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <streambuf>
#include <vector>

#include "errors.h"
#include "files.h"
#include "service_json.h"
#include "text.h"

namespace gagfetch {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

NameSet saved_names(const std::string& media_folder, const std::string& removed_folder, bool overwrite) {
  NameSet names = get_removed_filenames(removed_folder);
  // merge moves over only the names not in the set already, so a name that is both removed and
  // present in the folder is kept once.
  if (!overwrite) names.merge(existing_file_names(media_folder));
  return names;
}

SavedRun::SavedRun(NameSetPtr saved, std::uint64_t limit) : saved_(std::move(saved)), limit_(limit) {}

void SavedRun::see(const std::string& address) {
  std::string name;
  try {
    name = filename_from_url(address);
  } catch (const FilenameError&) {
    return;
  }
  if (saved_->contains(name)) {
    // Example with limit 3: saved, saved, not saved, saved, saved, saved sets reached_ at the
    // sixth address, because the third reset the count to 0. Nothing clears reached_ afterwards.
    if (++in_a_row_ >= limit_) reached_ = true;
  } else {
    in_a_row_ = 0;
  }
}

namespace {

// Takes a decoded code point, not a byte: the C0 controls (NUL included), DEL, and the C1 range
// U+0080 to U+009F.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// How a message shows the id of an item: never serialised (it may be nested deeper than any
// stack), never with control characters.
std::string id_text(const ordered_json& item, std::string_view id_member) {
  const auto it = item.find(std::string(id_member));
  if (it == item.end() || it->is_null()) return "unknown";
  return it->is_string() ? printable(it->get_ref<const std::string&>()) : json_kind(*it);
}

constexpr std::size_t WRITE_BUFFER_SIZE = 64 << 10;

// Where a metadata file's text goes as it is made: into its temporary file, failing once it
// would pass MAX_METADATA_SIZE, so that the walk ends there too.
class CappedFileSink : public std::streambuf {
 public:
  CappedFileSink(TemporaryFile& file, const std::string& name) : file_(file), name_(name) {}

 protected:
  int_type overflow(int_type c) override {
    // The sink never sets a put area, so the stream hands each single character here and each run
    // of characters to xsputn. An eof argument is only a request to flush, with nothing to add,
    // and not_eof tells the stream it succeeded.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    take(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    take(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  void take(const char* s, std::size_t n) {
    // Written as a subtraction so that size plus n cannot overflow. Example: with the file 10
    // bytes short of 16 MiB, an 11-byte write throws and a 10-byte one goes in.
    if (n > MAX_METADATA_SIZE - file_.size()) {
      throw ResponseError("metadata file " + printable(name_) + " would be larger than " +
                          std::to_string(MAX_METADATA_SIZE >> 20) + " MiB");
    }
    if (!file_.append(s, n)) throw FileError("cannot write " + printable(file_.path()) + ": " + std::strerror(file_.error()));
  }

  TemporaryFile& file_;
  const std::string& name_;
};

}  // namespace

std::string metadata_file_name(const ordered_json& item, std::string_view id_member) {
  const std::string member(id_member);
  const auto it = item.is_object() ? item.find(member) : item.end();
  if (it == item.end()) throw FilenameError("no \"" + member + "\" to name the metadata file");
  if (!it->is_string()) throw FilenameError("\"" + member + "\" is " + json_kind(*it) + ", not text");
  const std::string& id = it->get_ref<const std::string&>();
  const std::string shown = "\"" + member + "\" \"" + printable(id) + "\"";
  if (id.empty()) throw FilenameError("\"" + member + "\" is empty");
  if (id == "." || id == "..") throw FilenameError(shown + " is no file name");
  // Walks the id one code point at a time. Checking id[i], the first byte of each step, finds
  // every '/' because a multi-byte UTF-8 sequence never starts with that byte; NUL is caught as a
  // control character.
  for (std::size_t i = 0; i < id.size();) {
    const Utf8Step step = utf8_step(id, i);
    if (!step.valid) throw FilenameError(shown + " is not UTF-8");
    if (id[i] == '/') throw FilenameError(shown + " holds \"/\"");
    if (is_control(step.code)) throw FilenameError(shown + " holds a control character");
    i += step.length;
  }
  std::string name = id + ".json";
  // NAME_MAX counts bytes, ".json" included: where it is 255, a 251-byte id gives a 256-byte name
  // and is refused.
  if (name.size() > NAME_MAX) {
    throw FilenameError(shown + " makes a file name longer than " + std::to_string(NAME_MAX) + " bytes");
  }
  return name;
}

MetadataWriter::MetadataWriter(std::string folder, bool overwrite, ReporterPtr reporter, Durability durability,
                               bool post_times)
    : folder_(std::move(folder)),
      overwrite_(overwrite),
      reporter_(std::move(reporter)),
      durability_(std::move(durability)),
      post_times_(post_times) {}

bool MetadataWriter::write(const ordered_json& item, std::string_view id_member,
                           std::optional<std::int64_t> created) const {
  const std::string name = metadata_file_name(item, id_member);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a symlink counts as present, even a dangling one.
  // An error that leaves the type none is read, like not_found, as no entry.
  const fs::file_type there = fs::symlink_status(fs::path(folder_) / name, ec).type();
  if (!overwrite_ && there != fs::file_type::not_found && there != fs::file_type::none) return false;
  if (nested_deeper_than(item, MAX_METADATA_DEPTH)) {
    throw ResponseError("nested more than " + std::to_string(MAX_METADATA_DEPTH) + " levels deep");
  }
  // The finder may get here before the saver launch has made the folder.
  fs::create_directories(folder_, ec);
  if (ec) throw FileError("cannot make " + folder_ + ": " + ec.message());
  std::vector<char> buffer;
  buffer.reserve(WRITE_BUFFER_SIZE);
  TemporaryFile file(folder_, buffer, durability_);
  {
    // The sink and the stream live in their own block so that they are gone before commit. A throw
    // from inside the block skips commit altogether.
    CappedFileSink sink(file, name);
    std::ostream out(&sink);
    out.exceptions(std::ios::badbit);  // the sink's own failure comes through as it is
    out << std::setw(2) << item << '\n';  // as dump(2): indent 2, UTF-8 unescaped, strict
  }
  file.commit((fs::path(folder_) / name).string(), post_times_ ? created : std::nullopt);
  if (reporter_) reporter_->metadata_written();
  return true;
}

void MetadataWriter::write_or_tell(const ordered_json& item, std::string_view id_member, std::string_view what,
                                   std::optional<std::int64_t> created) const {
  try {
    write(item, id_member, created);
  } catch (...) {
    if (reporter_) reporter_->metadata_failed(what, id_text(item, id_member), report_text(std::current_exception()));
  }
}

}  // namespace gagfetch
