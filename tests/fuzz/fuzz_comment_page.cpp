// A comment page and a continuation text from the service, however malformed: addresses and a
// continuation, or a JSONError/ValueError; never a crash, and never a control character of the
// page in a message or a log line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive_run.h"
#include "download_postcomments_media.h"
#include "errors.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gagfetch::FoundMedia found(true);  // the comments' facts are read too
  gagfetch::LockedList logq;
  try {
    gagfetch::handle_comment_page(text, "k1", found, logq, nullptr, "site.test");
  } catch (const gagfetch::Error& e) {
    if (gagfetch::printable(e.what()) != e.what()) std::abort();
  }
  // Each distinct address of a page is logged once, as it is found.
  if (logq.size() != found.addresses().size()) std::abort();
  if (logq.size() > 0) {
    for (const gagfetch::Item& line : logq.get_all()) {
      if (line && gagfetch::printable(*line) != *line) std::abort();
    }
  }
  try {
    gagfetch::parse_continuation(text);
  } catch (const gagfetch::Error& e) {
    if (gagfetch::printable(e.what()) != e.what()) std::abort();
  }
  return 0;
}
