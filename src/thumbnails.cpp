#include "thumbnails.h"

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <vips/vips.h>
extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "text.h"

namespace gagfetch {
namespace {

// How much of a video's length to skip for its poster frame: the very first frame is often
// black or a title card.
constexpr int VIDEO_SEEK_PERCENT = 10;
// Small pictures viewed in a grid: artefacts are hard to see at this quality, and the files
// stay a few KiB each.
constexpr int JPEG_QUALITY = 80;

// The only formats the program saves as pictures. Every other loader of the image library is
// blocked: a file in the folder is whatever the service sent, and the library picks its
// loader by the content, not by the name, so a ".jpg" could otherwise reach the parsers of
// PDF, SVG, TIFF or the like.
constexpr std::array PICTURE_LOADERS = {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                                        "VipsForeignLoadWebp"};

bool is_video(const std::string& source) {
  std::string extension = std::filesystem::path(source).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  return extension == ".mp4" || extension == ".webm" || extension == ".mov" || extension == ".mkv";
}

// The first line of a library's message, fit for a report line; `fallback` when there is none.
std::string first_line(std::string_view text, std::string_view fallback) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return printable(text.empty() ? fallback : text);
}

std::string cannot_read(const std::string& source, std::string_view why) {
  return "cannot read " + printable(source) + ": " + std::string(why);
}

// The first warning the image library gave on this thread during the thumbnail under way. Some
// of its loaders tell why they fail only as a warning ("not enough data" for a cut PNG) and
// leave the error buffer empty; their header is read on the calling thread, so it is found here.
thread_local std::string vips_warning;

void note_vips_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (vips_warning.empty() && message != nullptr) vips_warning = message;
}

// Takes the image library's message and empties its buffer, so that the next failure does not
// report this one's text too. The buffer is the library's, one for the whole process: two
// thumbnails failing at the same moment can see each other's line or none, hence the fallbacks.
std::string take_vips_error() {
  char* text = vips_error_buffer_copy();
  std::string line = first_line(text && *text ? std::string_view(text) : std::string_view(vips_warning),
                                "the image library gave no reason");
  g_free(text);
  vips_warning.clear();
  return line;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// `image` saved as a JPEG at `path`; false with the library's error set otherwise. A picture
// with transparency is laid on white, as a page shows it, rather than on whatever colour its
// transparent pixels happen to hold.
bool save_jpeg(VipsImage* image, const std::string& path) {
  Image flat;
  if (vips_image_hasalpha(image)) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* out = nullptr;
    const int status = vips_flatten(image, &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (status != 0) return false;
    flat.reset(out);
    image = out;
  }
  // Without metadata: a camera's EXIF (places, serial numbers) has no business in a gallery,
  // and the orientation it held is already applied.
  return vips_jpegsave(image, path.c_str(), "Q", JPEG_QUALITY, "strip", TRUE, nullptr) == 0;
}

// `picture` shrunk to at most the thumbnail's long side (never enlarged) and saved at `path`.
// The pixels are decoded only now, as they are written: a picture that is damaged past its
// header fails here.
std::optional<std::string> shrink_and_save(VipsImage* picture, const std::string& source, const std::string& path) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(picture, &out, THUMBNAIL_LONG_SIDE, "height", THUMBNAIL_LONG_SIDE, "size", VIPS_SIZE_DOWN,
                           nullptr) != 0) {
    return cannot_read(source, take_vips_error());
  }
  const Image thumbnail(out);
  if (!save_jpeg(thumbnail.get(), path)) return cannot_read(source, take_vips_error());
  return std::nullopt;
}

// The picture formats the program saves, told by their first bytes. The image library is never
// left to find a loader itself: to do so it offers the file to the sniffing code of every loader
// it was built with (ImageMagick and cfitsio among them), blocked or not, and those are no parsers
// to hand a file that came from the network.
enum class PictureFormat { jpeg, png, gif, webp };

std::optional<PictureFormat> picture_format(const std::string& source) {
  unsigned char head[12] = {};
  std::FILE* file = std::fopen(source.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return got >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return PictureFormat::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return PictureFormat::png;
  if (starts("GIF87a") || starts("GIF89a")) return PictureFormat::gif;
  if (starts("RIFF") && starts("WEBP", 8)) return PictureFormat::webp;
  return std::nullopt;
}

// `source` through the one loader of its format, at 1/`shrink` of its size where the format can
// decode smaller outright (JPEG by 2, 4 or 8; WebP by any factor); the others at full size.
VipsImage* load_picture(const std::string& source, PictureFormat format, int shrink) {
  VipsImage* image = nullptr;
  int status = -1;
  switch (format) {
    case PictureFormat::jpeg: status = vips_jpegload(source.c_str(), &image, "shrink", shrink, nullptr); break;
    case PictureFormat::png: status = vips_pngload(source.c_str(), &image, nullptr); break;
    case PictureFormat::gif: status = vips_gifload(source.c_str(), &image, nullptr); break;
    case PictureFormat::webp: status = vips_webpload(source.c_str(), &image, "scale", 1.0 / shrink, nullptr); break;
  }
  return status == 0 ? image : nullptr;
}

// A picture shrunk while it loads, so a large photo costs little more than its thumbnail: its
// header gives its size, and it is then decoded at the largest reduction that still leaves the
// long side at least THUMBNAIL_LONG_SIDE. Never enlarged: a small picture keeps its size. An
// animation gives its first frame.
std::optional<std::string> write_picture_thumbnail(const std::string& source, const std::string& path) {
  const std::optional<PictureFormat> format = picture_format(source);
  if (!format) return cannot_read(source, "not a JPEG, PNG, GIF or WebP picture");
  Image header(load_picture(source, *format, 1));
  if (!header) return cannot_read(source, take_vips_error());
  const int long_side = std::max(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
  int shrink = 1;
  if (*format == PictureFormat::jpeg || *format == PictureFormat::webp) {
    while (shrink < 8 && long_side / (shrink * 2) >= THUMBNAIL_LONG_SIDE) shrink *= 2;
  }
  Image picture = shrink == 1 ? std::move(header) : Image(load_picture(source, *format, shrink));
  if (!picture) return cannot_read(source, take_vips_error());
  return shrink_and_save(picture.get(), source, path);
}

// What the video library says about the failure of the call under way on this thread. Its
// callback takes no context, and each thread runs its own call from start to end, so the text
// is kept per thread.
thread_local std::string video_error;

void note_video_message(ThumbnailerLogLevel level, const char* message) {
  if (level == ThumbnailerLogLevelError && video_error.empty() && message != nullptr) video_error = message;
}

struct ThumbnailerDestroy {
  void operator()(video_thumbnailer* thumbnailer) const { video_thumbnailer_destroy(thumbnailer); }
};
struct ImageDataDestroy {
  void operator()(image_data* data) const { video_thumbnailer_destroy_image_data(data); }
};

// A frame a little into the video, decoded at its own size and then shrunk as a picture is:
// the video library would enlarge a small video to the thumbnail's size, and its JPEG would
// differ from the pictures' in quality and metadata.
std::optional<std::string> write_video_thumbnail(const std::string& source, const std::string& path) {
  const std::unique_ptr<video_thumbnailer, ThumbnailerDestroy> thumbnailer(video_thumbnailer_create());
  const std::unique_ptr<image_data, ImageDataDestroy> frame(video_thumbnailer_create_image_data());
  if (!thumbnailer || !frame) return cannot_read(source, "out of memory");
  video_thumbnailer_set_size(thumbnailer.get(), 0, 0);  // the frame as it is decoded
  thumbnailer->seek_percentage = VIDEO_SEEK_PERCENT;
  thumbnailer->maintain_aspect_ratio = 1;
  thumbnailer->thumbnail_image_type = Rgb;
  video_thumbnailer_set_log_callback(thumbnailer.get(), note_video_message);
  video_error.clear();
  const int status = video_thumbnailer_generate_thumbnail_to_buffer(thumbnailer.get(), source.c_str(), frame.get());
  if (status != 0) {
    std::string why = first_line(video_error, "the video library gave no reason");
    video_error.clear();
    return cannot_read(source, why);
  }
  const int width = frame->image_data_width;
  const int height = frame->image_data_height;
  if (width <= 0 || height <= 0 || frame->image_data_ptr == nullptr ||
      static_cast<long long>(frame->image_data_size) != 3LL * width * height) {
    return cannot_read(source, "the video library gave no frame");
  }
  // The image only borrows the frame's memory, which outlives it in this scope.
  const Image rgb(vips_image_new_from_memory(frame->image_data_ptr, static_cast<size_t>(frame->image_data_size),
                                             width, height, 3, VIPS_FORMAT_UCHAR));
  if (!rgb) return cannot_read(source, take_vips_error());
  return shrink_and_save(rgb.get(), source, path);
}

}  // namespace

void start_thumbnails() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("gagfetch") != 0) {
      // Only a broken installation gets here; every thumbnail then fails with its reason.
      vips_error_clear();
      return;
    }
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : PICTURE_LOADERS) vips_operation_block_set(loader, FALSE);
    // The gallery makes several thumbnails at once on threads of its own; one worker each
    // keeps the machine from being asked for cores times cores threads.
    vips_concurrency_set(1);
    // No operation is reused: every thumbnail reads another file once. A cache would only
    // hold memory, and give a file rewritten under the same name its old picture.
    vips_cache_set_max(0);
    // A damaged picture or video is reported through the answer, not in the middle of the
    // console's lines.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      note_vips_warning, nullptr);
    av_log_set_level(AV_LOG_QUIET);
  });
}

std::optional<std::string> make_thumbnail(const std::string& source, const std::string& target) {
  start_thumbnails();
  vips_warning.clear();
  std::string folder = std::filesystem::path(target).parent_path().string();
  if (folder.empty()) folder = ".";
  try {
    // A locked temporary name of the program's own kind: removed on every failure below, and
    // swept with the other leftovers if the process is killed while it is written. The
    // libraries write it by its name; the sweep's lock stays on this descriptor.
    std::vector<char> no_buffer;
    // A thumbnail can be made again from its medium at any time: not worth a sync per file.
    Durability unsynced;
    unsynced.sync = false;
    TemporaryFile file(folder, no_buffer, unsynced);
    const auto failure =
        is_video(source) ? write_video_thumbnail(source, file.path()) : write_picture_thumbnail(source, file.path());
    if (failure) return failure;
    file.commit(target);
  } catch (const FileError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace gagfetch
