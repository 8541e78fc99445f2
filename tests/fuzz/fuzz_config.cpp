// The configuration reader on arbitrary file contents: it must give a record or a ConfigError,
// never crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "errors.h"
#include "keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/gagfetch-fuzz-config-" + std::to_string(::getpid()) + ".txt";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    gagfetch::settings::read_config_file(path);
  } catch (const gagfetch::Error&) {
  }
  return 0;
}
