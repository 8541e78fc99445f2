// Temporary files in a media folder that several processes save into at once: their names, their
// locks, and the sweep of what killed processes left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "files.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::names_in;
using test_support::text_of;



// A pipe between the test and a child it forks; each end closes with the object.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() { close_end(fds_[0]); }
  void close_write() { close_end(fds_[1]); }
  void send(const std::string& text) const {
    const std::string line = text + "\n";
    EXPECT_EQ(::write(fds_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line, without its break; empty at the end of the pipe.
  std::string receive() const {
    std::string line;
    char c = 0;
    while (::read(fds_[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Runs `body` in a child process, which ends with status 0 unless `body` throws.
template <class Body>
pid_t run_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  return child;
}

int exit_status(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file locked the way a writing process holds its temporary file, through a separate open.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_WRONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

const std::regex TEMPORARY_NAME(R"(\.gagfetch-[0-9a-f]{32}\.part)");

TEST(StaleTemporaryFilesTest, RemovesExactlyTheUnlockedLeftovers) {
  ScratchDir dir;
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const std::string random = ".gagfetch-0123456789abcdef0123456789abcdef.part";
  const std::set<std::string> removed = {
      random,
      ".gagfetch-" + parent + "-1.part",  // a running pid says nothing: nobody holds it
      ".gagfetch-" + self + "-1.part",
      ".gagfetch-1-1.part",
  };
  const std::set<std::string> locked = {
      ".gagfetch-fedcba9876543210fedcba9876543210.part",
      ".gagfetch-1-2.part",  // pid 1 of another container, still writing
  };
  const std::set<std::string> other_names = {
      ".gagfetch-.part", ".gagfetch-a.b.part", ".gagfetch-a_b.part", ".gagfetch-a.part.jpg", "gagfetch-a.part",
      ".gagfetch-a.part.json", "a.jpg", ".part",
  };
  for (const auto& name : removed) dir.touch(name);
  for (const auto& name : locked) dir.touch(name);
  for (const auto& name : other_names) dir.touch(name);
  std::vector<std::unique_ptr<HeldLock>> locks;
  for (const auto& name : locked) locks.push_back(std::make_unique<HeldLock>(dir.path() / name));
  const std::string folder_name = ".gagfetch-00000000000000000000000000000001.part";
  fs::create_directory(dir.path() / folder_name);
  const std::string link_name = ".gagfetch-00000000000000000000000000000002.part";
  fs::create_symlink(dir.path() / "a.jpg", dir.path() / link_name);

  remove_stale_temporary_files(dir.str());

  std::set<std::string> want = locked;
  want.insert(other_names.begin(), other_names.end());
  want.insert(folder_name);
  want.insert(link_name);
  EXPECT_EQ(names_in(dir.path()), want);

  // Once its writer has let go, a file is a leftover like any other.
  locks.clear();
  remove_stale_temporary_files(dir.str());
  for (const auto& name : locked) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
}

TEST(StaleTemporaryFilesTest, AMissingFolderIsNoFailure) {
  ScratchDir dir;
  EXPECT_NO_THROW(remove_stale_temporary_files(dir.str("missing")));
}

// Another process's write goes on whole through a sweep; what a killed one left is swept.
TEST(StaleTemporaryFilesTest, AnotherProcessWritingKeepsItsFileAKilledOneLosesIt) {
  ScratchDir dir;
  Pipe to_test, to_child;
  const pid_t writer = run_child([&] {
    std::vector<char> buffer;
    buffer.reserve(4);  // small, so that what is appended reaches the file at once
    TemporaryFile file(dir.str(), buffer);
    if (!file.append("first ", 6)) throw FileError("append");
    to_test.send(file.path());
    if (to_child.receive() != "go on") throw FileError("told to stop");
    if (!file.append("second", 6)) throw FileError("append");
    file.commit(dir.str("done.jpg"));
  });
  const std::string live = to_test.receive();
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(std::regex_match(fs::path(live).filename().string(), TEMPORARY_NAME)) << live;

  Pipe from_victim;
  const pid_t victim = run_child([&] {
    std::vector<char> buffer;
    buffer.reserve(4);
    TemporaryFile file(dir.str(), buffer);
    if (!file.append("partial", 7)) throw FileError("append");
    from_victim.send(file.path());
    for (;;) ::pause();  // until killed
  });
  const std::string left = from_victim.receive();
  ASSERT_FALSE(left.empty());
  ::kill(victim, SIGKILL);
  EXPECT_EQ(exit_status(victim), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(left));

  remove_stale_temporary_files(dir.str());
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(left));

  to_child.send("go on");
  EXPECT_EQ(exit_status(writer), 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"done.jpg"});
  EXPECT_EQ(text_of(dir.path() / "done.jpg"), "first second");
}

TEST(StaleTemporaryFilesTest, OwnFilesBeingWrittenSurviveASweep) {
  ScratchDir dir;
  std::vector<char> buffer;
  buffer.reserve(64);
  TemporaryFile file(dir.str(), buffer);
  ASSERT_TRUE(file.append("abc", 3));
  remove_stale_temporary_files(dir.str());
  ASSERT_TRUE(fs::exists(file.path()));
  file.commit(dir.str("a.jpg"));
  EXPECT_EQ(text_of(dir.path() / "a.jpg"), "abc");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.jpg"});
}

// The time a commit is given is the file's under its name, also when the last bytes reach the
// file only at the commit (a write after the time was set would move it on again).
TEST(TemporaryFileTest, CommitSetsTheGivenTimeAfterTheLastWrite) {
  struct Case {
    std::optional<std::int64_t> modified;
  };
  const Case cases[] = {{std::nullopt}, {1500000000}, {0}, {-86400}, {4102444800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modified ? std::to_string(*c.modified) : "none");
    ScratchDir dir;
    std::vector<char> buffer;
    buffer.reserve(64);  // larger than the text: it is written at the commit
    const std::int64_t before = static_cast<std::int64_t>(::time(nullptr));
    TemporaryFile file(dir.str(), buffer);
    ASSERT_TRUE(file.append("abc", 3));
    file.commit(dir.str("a.jpg"), c.modified);
    struct stat st {};
    ASSERT_EQ(::stat(dir.str("a.jpg").c_str(), &st), 0);
    EXPECT_EQ(text_of(dir.path() / "a.jpg"), "abc");
    if (c.modified) {
      EXPECT_EQ(st.st_mtim.tv_sec, *c.modified);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
      EXPECT_EQ(st.st_atim.tv_sec, *c.modified);
    } else {
      EXPECT_GE(st.st_mtim.tv_sec, before);
    }
  }
}

// Three processes, each holding many temporary files at once in one folder: every name is new.
TEST(TemporaryNamesTest, NeverCollideAcrossProcesses) {
  constexpr int PER_PROCESS = 200;
  ScratchDir dir;
  auto make_many = [&](const Pipe* to_test) {
    std::vector<std::vector<char>> buffers(PER_PROCESS);
    std::vector<std::unique_ptr<TemporaryFile>> files;
    std::vector<std::string> names;
    for (auto& buffer : buffers) {
      files.push_back(std::make_unique<TemporaryFile>(dir.str(), buffer));
      names.push_back(files.back()->path());
    }
    if (to_test != nullptr) {
      for (const auto& name : names) to_test->send(name);
    }
    return names;
  };
  Pipe first, second;
  const pid_t a = run_child([&] { make_many(&first); });
  const pid_t b = run_child([&] { make_many(&second); });
  first.close_write();
  second.close_write();
  std::vector<std::string> all = make_many(nullptr);
  for (const Pipe* pipe : {&first, &second}) {
    for (std::string name = pipe->receive(); !name.empty(); name = pipe->receive()) all.push_back(name);
  }
  EXPECT_EQ(exit_status(a), 0);
  EXPECT_EQ(exit_status(b), 0);
  ASSERT_EQ(all.size(), 3u * PER_PROCESS);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  for (const auto& path : all) {
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), TEMPORARY_NAME)) << path;
  }
  EXPECT_TRUE(names_in(dir.path()).empty());  // each removed its own, uncommitted
}

}  // namespace
}  // namespace gagfetch
