// The sweep of temporary files that earlier processes left in a media folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "files.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(StaleTemporaryFilesTest, RemovesOnlyFilesOfProcessesThatNoLongerRun) {
  ScratchDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::set<std::string> removed = {
      ".gagfetch-" + dead + "-1.part",
      ".gagfetch-" + self + "-99999.part",  // our pid, but not a file this process made
  };
  const std::set<std::string> kept_files = {
      ".gagfetch-" + live + "-1.part",
      ".gagfetch-0-1.part",
      ".gagfetch--" + dead + "-1.part",
      ".gagfetch-99999999999999999999-1.part",
      ".gagfetch-" + dead + "-x.part",
      ".gagfetch-" + dead + "-.part",
      ".gagfetch-" + dead + ".part",
      ".gagfetch-" + dead + "-1.part.jpg",
      "gagfetch-" + dead + "-1.part",
      dead + ".jpg",
  };
  for (const auto& name : removed) dir.touch(name);
  for (const auto& name : kept_files) dir.touch(name);
  const std::string folder_name = ".gagfetch-" + dead + "-2.part";
  fs::create_directory(dir.path() / folder_name);
  const std::string link_name = ".gagfetch-" + dead + "-3.part";
  fs::create_symlink(dir.path() / (dead + ".jpg"), dir.path() / link_name);

  remove_stale_temporary_files(dir.str());

  std::set<std::string> want = kept_files;
  want.insert(folder_name);
  want.insert(link_name);
  EXPECT_EQ(names_in(dir.path()), want);
}

TEST(StaleTemporaryFilesTest, AMissingFolderIsNoFailure) {
  ScratchDir dir;
  EXPECT_NO_THROW(remove_stale_temporary_files(dir.str("missing")));
}

}  // namespace
}  // namespace gagfetch
