// Small pictures of saved media, for the gallery of the archive.
#pragma once

#include <optional>
#include <string>

namespace gagfetch {

// The long side of a thumbnail at most, in pixels; the aspect ratio is kept.
inline constexpr int THUMBNAIL_LONG_SIDE = 320;

// Once per process, before the first thumbnail: starts the image library with its loaders of
// untrusted formats blocked (only JPEG, PNG, GIF and WebP are read, whatever a file's name),
// one worker thread per thumbnail and no cache of operations, and keeps the libraries' own
// warnings off the console. Safe to call more than once, from any thread; make_thumbnail
// calls it too.
void start_thumbnails();

// Writes a JPEG thumbnail of the media file `source` at `target`: a picture shrunk while it
// loads, or a poster frame of a video (told apart by the name's extension, in any case: .mp4,
// .webm, .mov and .mkv are videos); never larger than the medium itself. Written through a
// temporary file beside `target` and a rename, so a thumbnail is whole or absent, and an
// earlier one stays as it was when a new one cannot be made. Not synced: it can be made again
// from its medium. Gives why it could not be made, or nothing: "cannot read {source}: {the
// library's reason}" for a medium that is missing, damaged or of another format, the file's
// error ("cannot create ...", "cannot rename ...") for a folder that cannot take it.
// Thread-safe: the gallery calls it from several threads at once.
std::optional<std::string> make_thumbnail(const std::string& source, const std::string& target);

}  // namespace gagfetch
