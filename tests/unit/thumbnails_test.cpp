// Thumbnails of saved media: their size and kind, what is left when a medium cannot be read, and
// several made at once. The pictures are drawn by the image library itself and the videos made
// with the ffmpeg command, so every case is a real file of its format.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "thumbnails.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::names_in;
using test_support::text_of;

// What jpeg_size reads back: pixel width, height and number of bands. All three stay zero when the
// file cannot be loaded, so the checks that use it then fail instead of reading a null image.
struct Size {
  int width = 0;
  int height = 0;
  int bands = 0;
};



// Each test gets its own ScratchDir in dir. It is built before SetUp runs and removed with
// everything in it after the test, so the file listings checked below start empty.
class ThumbnailsTest : public testing::Test {
 protected:
  // Runs before every test, ahead of any call to the image library or make_thumbnail.
  void SetUp() override { start_thumbnails(); }

  // A picture of noise, `bands` 3 (RGB) or 4 (RGBA, fully transparent), saved in the format its
  // name's extension tells.
  std::string picture(const std::string& name, int width, int height, int bands = 3) {
    const std::string path = dir.str(name);
    VipsImage* noise = nullptr;
    VipsImage* grey = nullptr;
    VipsImage* out = nullptr;
    // vips_gaussnoise gives float pixels around 128 with spread 40. The cast that follows clips
    // them to 0–255 bytes, so the picture is varied rather than one flat colour.
    EXPECT_EQ(vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 40.0, nullptr), 0);
    EXPECT_EQ(vips_cast_uchar(noise, &grey, nullptr), 0);
    // With 4 bands the noise is not used. Every band of out, alpha included, is zero, so each
    // pixel is fully transparent black.
    if (bands == 4) {
      // Black where it is transparent: shown as such, the thumbnail would be black too.
      VipsImage* black = nullptr;
      EXPECT_EQ(vips_black(&black, width, height, "bands", 4, nullptr), 0);
      EXPECT_EQ(vips_cast_uchar(black, &out, nullptr), 0);
      g_object_unref(black);
    } else {
      // The same grey band repeated three times gives an RGB picture with R, G and B equal.
      VipsImage* channels[] = {grey, grey, grey};
      EXPECT_EQ(vips_bandjoin(channels, &out, 3, nullptr), 0);
    }
    // The library picks the saver from the extension of path, e.g. .png, .gif, .webp or .tif. On
    // failure the library's error text is printed.
    EXPECT_EQ(vips_image_write_to_file(out, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(out);
    g_object_unref(grey);
    g_object_unref(noise);
    return path;
  }

  // A one-second test-pattern video made by the ffmpeg command.
  std::string video(const std::string& name, int width, int height, const std::string& codec) {
    const std::string path = dir.str(name);
    // testsrc at 10 frames a second for one second gives about ten frames. -y overwrites an
    // earlier file, and -nostdin keeps ffmpeg from reading the test's input.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":rate=10:duration=1 -c:v " + codec + " -pix_fmt yuv420p '" +
                                path + "'";
    // std::system gives 0 only when the command ran and exited with 0. When ffmpeg is not
    // installed, the test fails here and prints the command.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(fs::exists(path));
    return path;
  }

  // The JPEG at `path` as the image library reads it; a failure of the test otherwise.
  static Size jpeg_size(const std::string& path) {
    // The raw bytes are checked first because every JPEG begins FF D8 FF. A PNG written under a
    // .jpg name would still load in the library but fails here.
    const std::string bytes = text_of(path);
    EXPECT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF", 3)) << path << " is no JPEG";
    VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
    EXPECT_NE(image, nullptr) << vips_error_buffer();
    if (image == nullptr) return {};
    const Size size{image->Xsize, image->Ysize, image->Bands};
    g_object_unref(image);
    return size;
  }

  // The thumbnail of a `width` x `height` medium fits THUMBNAIL_LONG_SIDE on its long side, is
  // never larger than the medium, and keeps its shape to within a pixel.
  static void expect_shrunk(const Size& got, int width, int height) {
    // Worked example with the 320 long side the tests expect: 1000x600 gives scale 320/1000 = 0.32
    // and so 320x192. For 100x50 the ratio 3.2 is capped at 1.0, so the thumbnail is never
    // enlarged.
    const double scale = std::min(1.0, double(THUMBNAIL_LONG_SIDE) / std::max(width, height));
    EXPECT_EQ(std::max(got.width, got.height), std::max(width, height) > THUMBNAIL_LONG_SIDE
                                                    ? THUMBNAIL_LONG_SIDE
                                                    : std::max(width, height));
    // The one-pixel margin allows for rounding. For 300x900 the scale is 320/900, so the width is
    // about 106.7 and either 106 or 107 passes.
    EXPECT_NEAR(got.width, width * scale, 1.0);
    EXPECT_NEAR(got.height, height * scale, 1.0);
  }

  ScratchDir dir;
};

TEST_F(ThumbnailsTest, WidePictureIsShrunkToTheLongSide) {
  const std::string source = picture("wide.jpg", 1000, 600);
  const std::string target = dir.str("wide.thumb.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  // 1000x600 at scale 0.32 gives exactly 320x192. Three bands show that the RGB source stays RGB.
  EXPECT_EQ(size.width, 320);
  EXPECT_EQ(size.height, 192);
  EXPECT_EQ(size.bands, 3);
}

TEST_F(ThumbnailsTest, TallPngIsShrunkToTheLongSide) {
  // Tall case: the height is the long side, so it must come out at exactly 320.
  const std::string source = picture("tall.png", 300, 900);
  const std::string target = dir.str("tall.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.height, 320);
  expect_shrunk(size, 300, 900);
}

TEST_F(ThumbnailsTest, SmallPictureKeepsItsSize) {
  // Both sides are under the limit, so the size is kept rather than scaled up.
  const std::string source = picture("small.jpg", 100, 50);
  const std::string target = dir.str("small.thumb.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.height, 50);
}

TEST_F(ThumbnailsTest, GifAndWebpAreShrunkToo) {
  // name is a const char*, hence the std::string(name) below. 400x1200 scales by 320/1200 to about
  // 107x320.
  for (const auto& [name, width, height] : {std::tuple{"a.gif", 640, 480}, std::tuple{"b.webp", 400, 1200}}) {
    SCOPED_TRACE(name);
    const std::string source = picture(name, width, height);
    const std::string target = dir.str(std::string(name) + ".jpg");
    EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
    expect_shrunk(jpeg_size(target), width, height);
  }
}

TEST_F(ThumbnailsTest, TransparentPictureIsLaidOnWhite) {
  // Transparent black laid on white must come out white. A darkest value of at least 250 leaves
  // room for JPEG noise, and 3 bands show the alpha was dropped.
  const std::string source = picture("clear.png", 200, 100, 4);
  const std::string target = dir.str("clear.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.bands, 3);
  VipsImage* image = vips_image_new_from_file(target.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  double darkest = 0;
  EXPECT_EQ(vips_min(image, &darkest, nullptr), 0);
  EXPECT_GE(darkest, 250.0);
  g_object_unref(image);
}

TEST_F(ThumbnailsTest, ExistingThumbnailIsReplaced) {
  const std::string source = picture("new.jpg", 640, 640);
  const std::string target = dir.str("new.thumb.jpg");
  // A file already sits at the target. The JPEG check and the listing below show it was replaced
  // in place, with no other file left beside it.
  std::ofstream(target) << "an older thumbnail";
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.width, 320);
  EXPECT_EQ(size.height, 320);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.jpg", "new.thumb.jpg"}));
}

TEST_F(ThumbnailsTest, TextNamedLikeAPictureGivesAReasonAndLeavesNothing) {
  const std::string source = dir.str("not-a-picture.jpg");
  // An HTML page under a .jpg name. The answer must start with "cannot read <source>: ", add some
  // reason, fit on one line, and no target may appear.
  std::ofstream(source) << "<html>an error page saved under the name of a picture</html>\n";
  const std::string target = dir.str("thumb.jpg");
  const auto error = make_thumbnail(source, target);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("cannot read " + source + ": ")) << *error;
  EXPECT_GT(error->size(), ("cannot read " + source + ": ").size());
  EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"not-a-picture.jpg"});
}

TEST_F(ThumbnailsTest, FailureLeavesAnEarlierThumbnailAsItWas) {
  const std::string source = dir.str("broken.png");
  // The first bytes are a valid PNG signature, so the file looks like a PNG and only fails once it
  // is decoded.
  std::ofstream(source) << "\x89PNG\r\n\x1a\n but nothing after the signature";
  const std::string target = dir.str("broken.thumb.jpg");
  std::ofstream(target) << "the thumbnail of an earlier run";
  const auto error = make_thumbnail(source, target);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("cannot read " + source + ": ")) << *error;
  // The loader tells this one only as a warning; the answer still says why.
  EXPECT_EQ(error->find("gave no reason"), std::string::npos) << *error;
  // The earlier thumbnail is kept byte for byte, not emptied or overwritten.
  EXPECT_EQ(text_of(target), "the thumbnail of an earlier run");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"broken.png", "broken.thumb.jpg"}));
}

TEST_F(ThumbnailsTest, MissingSourceGivesAReason) {
  const std::string source = dir.str("gone.jpg");
  const auto error = make_thumbnail(source, dir.str("gone.thumb.jpg"));
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("cannot read " + source + ": ")) << *error;
  // The source never existed, so the folder must still be empty afterwards.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(ThumbnailsTest, FormatsTheProgramNeverSavesAreNotRead) {
  // A TIFF (which the image library could read) under the name of a picture: its first bytes
  // are told before any loader of the library sees the file, and only the saved formats pass.
  const std::string tiff = picture("real.tif", 64, 64);
  const std::string source = dir.str("disguised.jpg");
  // The TIFF bytes are copied under a .jpg name, so only the content, not the extension, can
  // reject it. The exact message is required.
  fs::copy_file(tiff, source);
  const auto error = make_thumbnail(source, dir.str("disguised.thumb.jpg"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "cannot read " + source + ": not a JPEG, PNG, GIF or WebP picture");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"real.tif", "disguised.jpg"}));
}

TEST_F(ThumbnailsTest, FolderThatCannotHoldTheThumbnailGivesAReason) {
  const std::string source = picture("fine.jpg", 500, 400);
  // The target's folder does not exist. The answer must name it, and the listing shows that no
  // folder or file was created.
  const auto error = make_thumbnail(source, dir.str("no-such-folder/fine.jpg"));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("no-such-folder"), std::string::npos) << *error;
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fine.jpg"});
}

TEST_F(ThumbnailsTest, VideoGivesAPosterFrame) {
  // 640x360 scales by 0.5 to 320x180.
  const std::string source = video("clip.mp4", 640, 360, "libx264");
  const std::string target = dir.str("clip.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.width, 320);
  EXPECT_EQ(size.height, 180);
  EXPECT_EQ(size.bands, 3);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"clip.mp4", "clip.jpg"}));
}

TEST_F(ThumbnailsTest, SmallVideoIsNotEnlargedAndItsExtensionMayBeCapitals) {
  // 160x240 is under the limit, so it keeps its size. The upper-case .WEBM extension must still be
  // taken as a video.
  const std::string source = video("SMALL.WEBM", 160, 240, "libvpx");
  const std::string target = dir.str("small.jpg");
  EXPECT_EQ(make_thumbnail(source, target), std::nullopt);
  const Size size = jpeg_size(target);
  EXPECT_EQ(size.width, 160);
  EXPECT_EQ(size.height, 240);
}

TEST_F(ThumbnailsTest, BrokenVideoGivesAReasonAndLeavesNothing) {
  const std::string source = dir.str("broken.mp4");
  // Text under a .mp4 name must be refused without leaving a thumbnail behind.
  std::ofstream(source) << "not a video at all";
  const auto error = make_thumbnail(source, dir.str("broken.jpg"));
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("cannot read " + source + ": ")) << *error;
  EXPECT_GT(error->size(), ("cannot read " + source + ": ").size());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"broken.mp4"});
}

TEST_F(ThumbnailsTest, SeveralThreadsAtOnceAllSucceed) {
  // Four threads each make four picture thumbnails and then one from the shared clip. That gives
  // 16 + 4 = 20 results.
  constexpr int THREADS = 4;
  constexpr int EACH = 4;
  std::vector<std::string> sources;
  for (int i = 0; i < THREADS * EACH; ++i) {
    // Odd i gives PNG and even i gives JPEG. Widths run from 600 to 750 in steps of 10, so each
    // thumbnail's expected width differs, e.g. 600x400 gives 320x213.
    sources.push_back(picture("p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"), 600 + 10 * i, 400));
  }
  const std::string clip = video("clip.mp4", 480, 270, "libx264");
  // Slots 0–15 hold the pictures and 16–19 hold each thread's clip thumbnail. Each element is
  // written by one thread only, and the vector is not resized while the threads run.
  std::vector<std::optional<std::string>> results(THREADS * EACH + THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < EACH; ++k) {
        const int i = t * EACH + k;
        results[i] = make_thumbnail(sources[i], dir.str("t" + std::to_string(i) + ".jpg"));
      }
      // All four threads read the same clip at about the same time, each writing to its own
      // target.
      results[THREADS * EACH + t] = make_thumbnail(clip, dir.str("clip" + std::to_string(t) + ".jpg"));
    });
  }
  // Every thread is joined before results or files are read.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, std::nullopt);
  for (int i = 0; i < THREADS * EACH; ++i) expect_shrunk(jpeg_size(dir.str("t" + std::to_string(i) + ".jpg")), 600 + 10 * i, 400);
  for (int t = 0; t < THREADS; ++t) expect_shrunk(jpeg_size(dir.str("clip" + std::to_string(t) + ".jpg")), 480, 270);
  // Expected count: 16 sources, 16 picture thumbnails, the clip and 4 clip thumbnails make 37.
  EXPECT_EQ(names_in(dir.path()).size(), std::size_t(THREADS * EACH * 2 + 1 + THREADS));
}

}  // namespace
}  // namespace gagfetch
