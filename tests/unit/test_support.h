// Small helpers shared by the unit tests: bounded waits, a scratch folder and reading files back.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace gagfetch::test_support {

using namespace std::chrono_literals;

// Generous bound for anything a test waits for; a correct program is far quicker.
inline constexpr auto LONG_WAIT = 10s;
// Short window used only to show that something stays blocked.
inline constexpr auto SHORT_WAIT = 100ms;

// Polls `condition` until it holds or `limit` has passed; gives whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = LONG_WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether `condition` stays false for the whole of `window`.
inline bool stays_false(const std::function<bool()>& condition, std::chrono::steady_clock::duration window = SHORT_WAIT) {
  return !eventually(condition, window);
}

// A fresh folder per instance, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("gagfetch-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& relative = "") const { return (path_ / relative).string(); }

  // Writes a small file at `relative`, making its folders.
  std::filesystem::path touch(const std::string& relative) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of `file`, empty when it cannot be read.
inline std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the entries of `folder`.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace gagfetch::test_support
