// A posts page from the service, however malformed: chosen addresses and cursor, or a
// JSONError; never a crash, and never a control character of the page in a message or a log
// line. The first byte picks the two media switches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive_run.h"
#include "download_posts_media.h"
#include "errors.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool image_only = data[0] & 1;
  const bool with_video = data[0] & 2;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  gagfetch::FoundMedia found(true);  // the posts' facts are read too
  gagfetch::LockedList logq;
  try {
    gagfetch::handle_posts_page(body, found, logq, image_only, with_video, nullptr, "site.test");
  } catch (const gagfetch::Error& e) {
    if (gagfetch::printable(e.what()) != e.what()) std::abort();
  }
  // Every message names an address that was found before it.
  if (logq.size() > found.addresses().size()) std::abort();
  if (logq.size() > 0) {
    for (const gagfetch::Item& line : logq.get_all()) {
      if (line && gagfetch::printable(*line) != *line) std::abort();
    }
  }
  return 0;
}
