// A posts page from the service, however malformed: chosen addresses and cursor, or a
// JSONError; never a crash. The first byte picks the two media switches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download_posts_media.h"
#include "errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool image_only = data[0] & 1;
  const bool with_video = data[0] & 2;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  gagfetch::Inventory media_urls;
  gagfetch::LockedList logq;
  try {
    gagfetch::handle_posts_page(body, media_urls, logq, image_only, with_video);
  } catch (const gagfetch::Error&) {
  }
  // Every message names an address that was queued before it.
  if (logq.size() > media_urls.so_far()) std::abort();
  return 0;
}
