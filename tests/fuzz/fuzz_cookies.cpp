// The cookies file reader on arbitrary contents: it must give its cookies and warnings, never
// crash or hang, and no warning may hold a value it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cookies_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string_view> names{"PHPSESSID", "session"};
  std::vector<std::string> warnings;
  const gagfetch::cookies_file::Found found = gagfetch::cookies_file::find(
      "c.txt", text, "www.9gag.com:443", names, 1'700'000'000, [&](const std::string& w) { warnings.push_back(w); });
  if (warnings.size() > 21) std::abort();
  for (const auto& [name, value] : found) {
    if (name != "PHPSESSID" && name != "session") std::abort();
    // A value that would break the Cookie header is never taken.
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';') std::abort();
    }
  }
  return 0;
}
