// Small pictures of saved media, for the gallery of the archive.
#pragma once

#include <optional>
#include <string>

namespace gagfetch {

// The long side of a thumbnail at most, in pixels; the aspect ratio is kept.
inline constexpr int THUMBNAIL_LONG_SIDE = 320;

// Once per process, before the first thumbnail: starts the image library with its loaders of
// untrusted formats blocked. Safe to call more than once.
void start_thumbnails();

// Writes a JPEG thumbnail of the media file `source` at `target`: a picture shrunk while it
// loads, or a poster frame of a video (told apart by the name's extension: .mp4, .webm, .mov
// and .mkv are videos). Written through a temporary file beside `target` and a rename, so a
// thumbnail is whole or absent. Gives why it could not be made ("cannot read ...: ..."), or
// nothing. Thread-safe: the gallery calls it from several threads at once.
std::optional<std::string> make_thumbnail(const std::string& source, const std::string& target);

}  // namespace gagfetch
