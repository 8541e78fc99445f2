// A comment page and a continuation text from the service, however malformed: addresses and a
// continuation, or a JSONError/ValueError; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download_postcomments_media.h"
#include "errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gagfetch::Inventory media_urls;
  gagfetch::LockedList logq;
  try {
    gagfetch::handle_comment_page(text, "k1", media_urls, logq);
  } catch (const gagfetch::Error&) {
  }
  // Each distinct address of a page is logged once, as it is queued.
  if (logq.size() != media_urls.so_far()) std::abort();
  try {
    gagfetch::parse_continuation(text);
  } catch (const gagfetch::Error&) {
  }
  return 0;
}
