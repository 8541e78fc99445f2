// One process at a time in a media folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "errors.h"
#include "folder_lock.h"
#include "test_support.h"

namespace gagfetch {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// A child process that takes the lock of `folder`, tells the parent through a pipe whether it
// got it, and holds it until the parent closes its end of the other pipe (or kills it).
class Holder {
 public:
  // Both pipes exist before the fork, so each side can close the ends it does not use. The
  // constructor returns only after the child has answered, so got() already reflects the child's
  // attempt. If the child ends without writing, the read sees end of file and got_ stays false.
  explicit Holder(const std::string& folder) {
    int told[2];
    int hold[2];
    if (::pipe(told) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(hold[1]);
      // The answers are 'n' for refused, 'y' for taken and 'e' for an exception. The parent treats
      // anything other than 'y' as not got.
      char answer = 'n';
      // The optional keeps the lock alive past the try block, for as long as the child waits
      // below.
      std::optional<FolderLock> lock;
      try {
        FolderLockAttempt attempt = FolderLock::try_acquire(folder);
        if (attempt) {
          lock = std::move(attempt.lock);
          answer = 'y';
        }
      } catch (...) {
        answer = 'e';
      }
      // _exit ends the forked copy without running the test framework's exit handlers or
      // destructors inherited from the parent.
      if (::write(told[1], &answer, 1) != 1) ::_exit(2);
      char ignored = 0;
      // The read blocks until the parent closes its write end and end of file arrives. That can
      // only happen because the child closed its own copy of hold[1] above.
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      // The lock is released by hand because _exit runs no destructors.
      lock.reset();
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(hold[0]);
    // The parent keeps only the write end of `hold`. Closing it in end() is the child's signal to
    // let go.
    hold_ = hold[1];
    char answer = 0;
    // This blocks until the child has tried the lock and answered.
    got_ = ::read(told[0], &answer, 1) == 1 && answer == 'y';
    ::close(told[0]);
  }
  // Waiting here means no test leaves a holder running or a lock held behind it.
  ~Holder() { end(); }

  pid_t pid() const { return pid_; }
  bool got() const { return got_; }

  // Lets the child go and waits for it to end; with `kill`, ends it by SIGKILL instead.
  void end(bool kill = false) {
    // pid_ becomes -1 after the first call, so the destructor's call after an explicit end() does
    // nothing.
    if (pid_ <= 0) return;
    // After SIGKILL the child's lock is never reset, so only the end of the process can free it.
    if (kill) ::kill(pid_, SIGKILL);
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool got_ = false;
};

TEST(FolderLockTest, ASecondProcessIsRefusedAndToldTheHoldersPid) {
  // The same checks run with the holder let go normally and with it killed.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder ended");
    ScratchDir dir;
    const std::string folder = dir.str("root/ta_cats");
    Holder holder(folder);
    ASSERT_TRUE(holder.got());
    EXPECT_TRUE(fs::is_empty(folder));  // nothing is written into the folder for the lock

    FolderLockAttempt refused = FolderLock::try_acquire(folder);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(refused.lock.has_value());
    // A refused attempt carries the pid of the process that holds the folder.
    EXPECT_EQ(refused.holder, holder.pid());

    holder.end(killed);  // the lock goes with the process, however it ends
    FolderLockAttempt taken = FolderLock::try_acquire(folder);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken.lock->held());
    // The holder made the folder, so this attempt found it already there.
    EXPECT_FALSE(taken.lock->created_folder());
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST(FolderLockTest, ReleasedLockIsFreeForTheNextProcessAndLeavesNothing) {
  ScratchDir dir;
  const std::string folder = dir.str("up_jo");
  FolderLockAttempt first = FolderLock::try_acquire(folder);
  ASSERT_TRUE(first);
  // up_jo did not exist before this attempt, so the attempt made it.
  EXPECT_TRUE(first.lock->created_folder());
  EXPECT_EQ(first.lock->folder(), folder);
  {
    Holder other(folder);
    EXPECT_FALSE(other.got());
  }
  // A second attempt of the same process is refused as well: one run per folder.
  EXPECT_EQ(FolderLock::try_acquire(folder).holder, ::getpid());

  first.lock->release();
  EXPECT_FALSE(first.lock->held());
  // release() frees the lock but keeps the folder it made.
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  Holder next(folder);
  EXPECT_TRUE(next.got());
}

TEST(FolderLockTest, MovedLockStaysHeldUntilItsLastOwnerEnds) {
  ScratchDir dir;
  const std::string folder = dir.str("t");
  std::optional<FolderLock> kept;
  {
    FolderLockAttempt attempt = FolderLock::try_acquire(folder);
    ASSERT_TRUE(attempt);
    // The lock moves out of `attempt`. The moved-from object ending with its scope must not
    // release it, as the next line checks.
    kept = std::move(attempt.lock);
  }
  EXPECT_FALSE(FolderLock::try_acquire(folder));
  kept.reset();
  EXPECT_TRUE(FolderLock::try_acquire(folder));
}

TEST(FolderLockTest, RemovingTheFolderHappensOnlyWhenNothingIsThere) {
  ScratchDir dir;
  const std::string empty = dir.str("empty");
  FolderLockAttempt a = FolderLock::try_acquire(empty);
  ASSERT_TRUE(a);
  std::error_code error;
  // An empty folder is removed together with the lock.
  EXPECT_TRUE(a.lock->release_removing_folder(error)) << error.message();
  EXPECT_FALSE(a.lock->held());
  EXPECT_FALSE(fs::exists(empty));

  const std::string used = dir.str("used");
  FolderLockAttempt b = FolderLock::try_acquire(used);
  ASSERT_TRUE(b);
  dir.touch("used/k7Q2.jpg");
  // With a file inside, removal fails and `error` is set. The lock is still released, as the next
  // holder shows, and the file stays.
  EXPECT_FALSE(b.lock->release_removing_folder(error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(b.lock->held());
  EXPECT_TRUE(fs::exists(fs::path(used) / "k7Q2.jpg"));
  Holder next(used);
  EXPECT_TRUE(next.got());
}

TEST(FolderLockTest, AFolderThatCannotBeMadeIsAFileError) {
  ScratchDir dir;
  dir.touch("plain");
  // A plain file in the path makes the folder impossible to create, both as a parent and as the
  // folder itself.
  EXPECT_THROW(FolderLock::try_acquire(dir.str("plain/sub")), FileError);
  EXPECT_THROW(FolderLock::try_acquire(dir.str("plain")), FileError);
}

TEST(FolderLockTest, AFolderThatIsALinkToNothingIsToldSo) {
  ScratchDir dir;
  const std::string folder = dir.str("media");
  fs::create_symlink(dir.str("gone"), folder);
  try {
    FolderLock::try_acquire(folder);
    ADD_FAILURE() << "locked";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot open the folder " + folder + ": it is a symbolic link to " +
                                             dir.str("gone") + ", which does not exist");
  }
  // The failed attempt does not create the link's missing target.
  EXPECT_FALSE(fs::exists(dir.str("gone")));
  // A link to a folder that is there is the folder.
  fs::create_directory(dir.str("gone"));
  Holder linked(folder);
  EXPECT_TRUE(linked.got());
}

// After the folder is removed and made again, created_folder() is true and another process is
// refused. The lock follows the new folder.
TEST(FolderLockTest, AnAttemptOnAFolderRemovedAndMadeAgainLocksTheNewOne) {
  ScratchDir dir;
  const std::string folder = dir.str("f");
  FolderLockAttempt first = FolderLock::try_acquire(folder);
  ASSERT_TRUE(first);
  std::error_code error;
  ASSERT_TRUE(first.lock->release_removing_folder(error));
  FolderLockAttempt again = FolderLock::try_acquire(folder);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.lock->created_folder());
  Holder other(folder);
  EXPECT_FALSE(other.got());
}

TEST(FolderLockTest, InUseLineNamesLabelFolderAndPid) {
  // With a pid the line names it. With nullopt it leaves the pid out.
  EXPECT_EQ(folder_in_use_line("tag:cats:hot", "root/ta_cats", 4242),
            "gagfetch: tag:cats:hot: root/ta_cats is in use by another gagfetch (pid 4242); not run");
  EXPECT_EQ(folder_in_use_line("user_likes:jo", "root/ul_jo", std::nullopt),
            "gagfetch: user_likes:jo: root/ul_jo is in use by another gagfetch; not run");
  // Control bytes in the label and the folder are shown as \xHH with upper-case hex: \x1b becomes
  // \x1B and the newline becomes \x0A.
  EXPECT_EQ(folder_in_use_line("tag:a\x1b[2J:hot", "r/\n", 1),
            "gagfetch: tag:a\\x1B[2J:hot: r/\\x0A is in use by another gagfetch (pid 1); not run");
}

}  // namespace
}  // namespace gagfetch
