#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "errors.h"

namespace gagfetch {

std::string temporary_name() {
  static std::atomic<unsigned long> counter{0};
  return ".gagfetch-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part";
}

void write_whole_file(const std::string& folder, const std::string& filename, std::string_view content) {
  const std::string path = (std::filesystem::path(folder) / temporary_name()).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("cannot create " + path + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what, int error) {
    ::unlink(path.c_str());
    throw FileError(what + ": " + std::strerror(error));
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail("cannot write " + path, error);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) fail("cannot write " + path, errno);
  const std::string target = (std::filesystem::path(folder) / filename).string();
  if (::rename(path.c_str(), target.c_str()) != 0) fail("cannot rename " + path + " to " + target, errno);
}

}  // namespace gagfetch
