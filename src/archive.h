// Keeping an archive current across runs of the same request: how far a re-run needs to list
// before the rest is saved already, and the metadata files written beside the media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files.h"
#include "reporter.h"
#include "queues.h"
#include "saver.h"

namespace gagfetch {

// The names that count as saved for a request, by the rules its savers apply: the removed
// names, and the media folder's own names unless `overwrite` is on (then those are fetched
// again, so they are not saved in the sense that matters here).
NameSet saved_names(const std::string& media_folder, const std::string& removed_folder, bool overwrite);

// Counts the addresses a finder lists, in the order listed, against the saved names taken
// before the run wrote anything: `limit` saved names in a row mean that what follows was saved
// by an earlier run. A name that is not saved starts the count again; an address that gives no
// file name (its saver fails it) neither counts nor breaks the row. Once reached it stays so.
//
// Used by the finder's thread only, so it has no lock.
class SavedRun {
 public:
  SavedRun(NameSetPtr saved, std::uint64_t limit);

  void see(const std::string& address);
  bool reached() const { return reached_; }
  std::uint64_t limit() const { return limit_; }

 private:
  NameSetPtr saved_;
  std::uint64_t limit_;
  std::uint64_t in_a_row_ = 0;
  bool reached_ = false;
};

// The deepest nesting of containers a metadata file is written for: serialising recurses on
// the depth, and the service's documents may be nested deeper than any stack.
inline constexpr std::size_t MAX_METADATA_DEPTH = 512;

// The largest metadata file written. Pretty-printing indents every level, so a page of deeply
// nested arrays would otherwise turn a few hundred kilobytes into gigabytes.
inline constexpr std::uint64_t MAX_METADATA_SIZE = std::uint64_t{16} << 20;

// The name of the metadata file of a post or comment: "{id}.json", where the id is member
// `id_member` of `item`. Throws FilenameError for an id that is missing or no text, or that
// would not make a plain name inside the media folder: empty, "." or "..", holding "/", NUL or
// another control character, not UTF-8, or making a name longer than a file name may be.
std::string metadata_file_name(const nlohmann::ordered_json& item, std::string_view id_member);

// Writes the metadata files of one request into its media folder: each post or comment object
// exactly as the service sent it, members in the order received, as pretty-printed UTF-8 JSON,
// streamed into the file (never built whole in memory) and at most MAX_METADATA_SIZE bytes.
// Built on the main thread and then only read; `write` may be called from any thread.
class MetadataWriter {
 public:
  // `post_times`: a file is given the time of its post, when the caller knows it.
  MetadataWriter(std::string folder, bool overwrite, ReporterPtr reporter, Durability durability = {},
                 bool post_times = false);

  // Writes `item` into "{id}.json" through a temporary file, making the media folder when it
  // is not there yet, and reports it. With `post_times` and `created` (seconds since 1970), the
  // file's modification and access times are `created` before it takes its name. Leaves an
  // existing entry of that name alone unless `overwrite` is on. Gives whether it wrote. Throws
  // FilenameError for an unsafe id, ResponseError for an object nested deeper than
  // MAX_METADATA_DEPTH or whose file would be larger than MAX_METADATA_SIZE (nothing is left of
  // it then), FileError.
  bool write(const nlohmann::ordered_json& item, std::string_view id_member,
             std::optional<std::int64_t> created = std::nullopt) const;

  // The same for one item of a page; a failure is reported (two log lines, "Could not write
  // metadata for {what} {id}" and its report line, and one count) and goes no further.
  void write_or_tell(const nlohmann::ordered_json& item, std::string_view id_member, std::string_view what,
                     std::optional<std::int64_t> created = std::nullopt) const;

 private:
  std::string folder_;
  bool overwrite_;
  ReporterPtr reporter_;
  Durability durability_;
  bool post_times_;
};

using MetadataWriterPtr = std::shared_ptr<const MetadataWriter>;

}  // namespace gagfetch
