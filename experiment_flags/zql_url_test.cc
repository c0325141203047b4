/*
 * Tests how ZQLURL lays out and writes the flag store's files, against paths built by the
 * fixture's Shared and Local helpers. They check where each kind of record file lands, and that
 * marking the shared root as excluded from backup happens once per process unless it fails. They
 * also cover whole-record writes and listings that skip other files, the refusal of names that
 * would leave their folder, and how shared and local paths behave without a default directory. One
 * test makes a folder immutable to force the marking to fail, and skips itself where that cannot
 * be done.
 */
#include "experiment_flags/zql_url.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <any>
#include <string>

#include "experiment_flags/marovic_error.h"
#include "experiment_flags/store_test_util.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"

namespace {

using ZQLURLTest = StoreFolderTest;

std::string PathOf(const std::shared_ptr<NSURL>& url) { return url ? url->path() : "<none>"; }

// Every call below shares one error, which is checked only after the loop: any call that sets it
// fails the test.
TEST_F(ZQLURLTest, RecordFilesLandWhereEveryReaderLooks) {
  std::shared_ptr<NSError> error;
  // Pairs a URL as ZQLURL built it with the path where readers of that record look for it.
  struct Case {
    std::shared_ptr<NSURL> url;
    std::string path;
  } cases[] = {
      {ZQLURL::sharedSubDirectoryWithName("registration", "com.a#b", &error),
       Shared("registration/com.a#b.pb")},
      {ZQLURL::localSubDirectory("log_sources", "all", &error), Local("log_sources/all.pb")},
      {ZQLURL::uncommittedURLForPackage("p", "", &error), Shared("uncommitted/logged_out/p.pb")},
      {ZQLURL::uncommittedURLForPackage("p", "acct", &error), Shared("uncommitted/acct/p.pb")},
      {ZQLURL::sharedSubDirectoryWithName("cross", "q-p", &error), Shared("cross/q-p.pb")},
      {ZQLURL::localSubDirectory("committed", "p-acct", &error), Local("committed/p-acct.pb")},
      {ZQLURL::sharedSubDirectoryWithName("global", "lock", &error), Shared("global/lock.pb")},
  };
  // Each case was built above, so each folder has been made by the time the loop checks it.
  for (const Case& c : cases) {
    EXPECT_EQ(PathOf(c.url), c.path);
    // The folder is made, the file is not.
    EXPECT_TRUE(Exists(c.url->URLByDeletingLastPathComponent()->path()));
    EXPECT_FALSE(Exists(c.path));
  }
  // None of the seven calls reported an error.
  EXPECT_EQ(error, nullptr);

  // The shared root is excluded from backup once per process: a later loss of the mark is not
  // repaired by the next call.
  std::any excluded;
  // The mark set by the calls above must be present; std::any_cast<bool> would throw if no bool
  // had been read.
  ASSERT_TRUE(NSURL::fileURLWithPath(Shared(), true)
                  ->getResourceValue(&excluded, NSURLIsExcludedFromBackupKey, &error));
  EXPECT_TRUE(std::any_cast<bool>(excluded));
  NSURL::fileURLWithPath(Shared(), true)
      ->setResourceValue(false, NSURLIsExcludedFromBackupKey, &error);
  // The process has already marked the root, so this call leaves the cleared mark alone.
  ZQLURL::sharedDirectoryWithError(&error);
  NSURL::fileURLWithPath(Shared(), true)
      ->getResourceValue(&excluded, NSURLIsExcludedFromBackupKey, &error);
  EXPECT_FALSE(std::any_cast<bool>(excluded));
}

// Sets or clears the immutable flag of a folder; false where the file system or the process's
// rights do not allow it. An immutable folder refuses even root's attribute writes.
bool SetImmutable(const std::string& path, bool immutable) {
  // Opens the folder itself, read-only, as a handle for the flag ioctls.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reading the current flags first lets the next step flip only the immutable bit and keep every
  // other attribute flag.
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Closed on both outcomes once the open has succeeded.
  close(fd);
  return done;
}

// A failed marking of the shared root is tried again at the next call.
TEST_F(ZQLURLTest, AFailedBackupExclusionIsTriedAgain) {
  // Without the reset, a marking done by an earlier test in this process would keep this call from
  // trying at all.
  ZQLURL::resetBackupExclusionForTesting();
  // The folder must exist before it can be made immutable.
  ASSERT_TRUE(NSFileManager::defaultManager()->createDirectoryAtPath(Shared(), true, {}, nullptr));
  if (!SetImmutable(Shared(), true)) GTEST_SKIP() << "folders cannot be made immutable here";
  // The destructor lifts the flag even when an ASSERT below returns early, so the folder is not
  // left immutable.
  struct Mutable {
    std::string path;
    ~Mutable() { SetImmutable(path, false); }
  } restore{Shared()};
  // The pointer form of any_cast gives null instead of throwing when no bool was read; that counts
  // as not excluded.
  auto excluded = [&] {
    std::any value;
    NSURL::fileURLWithPath(Shared(), true)
        ->getResourceValue(&value, NSURLIsExcludedFromBackupKey, nullptr);
    const bool* flag = std::any_cast<bool>(&value);
    return flag != nullptr && *flag;
  };
  platform::utility::BaseLoggerCapture capture;
  std::shared_ptr<NSError> error;
  // The root is still returned although its marking failed.
  EXPECT_NE(ZQLURL::sharedDirectoryWithError(&error), nullptr);
  EXPECT_FALSE(excluded());
  ASSERT_EQ(capture.messages().size(), 1u);
  // rfind with position 0 tests for a prefix: only the fixed start of the message is compared, not
  // the system error text that follows it.
  EXPECT_EQ(capture.messages()[0].rfind(
                "Failed to exclude existing Marovic flat file folder from back up: ", 0),
            0u)
      << capture.messages()[0];

  // Once the flag is lifted, the next call tries the marking again and succeeds.
  ASSERT_TRUE(SetImmutable(Shared(), false));
  EXPECT_NE(ZQLURL::sharedDirectoryWithError(&error), nullptr);
  EXPECT_TRUE(excluded());
  // A successful marking logs nothing, so the count stays at one.
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(ZQLURLTest, WritesAreWholeRecordsAndListingsSkipOtherFiles) {
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(ZQLURL::writeDataToSharedDirectory("one", "cross", "a", &error));
  // The second write replaces the whole record: the file holds "two", not a mix of the two writes.
  ASSERT_TRUE(ZQLURL::writeDataToSharedDirectory("two", "cross", "a", &error));
  ASSERT_TRUE(ZQLURL::writeDataToLocalDirectory("three", "committed", "p", &error));
  EXPECT_EQ(Read(Shared("cross/a.pb")), "two");
  EXPECT_EQ(Read(Local("committed/p.pb")), "three");
  // Three decoys: the wrong extension, a hidden .pb file, and d.pb.tmp, whose extension is "tmp"
  // rather than "pb".
  Write(Shared("cross/b.txt"), "x");
  Write(Shared("cross/.c.pb"), "x");
  Write(Shared("cross/d.pb.tmp"), "x");
  auto listed = ZQLURL::crossExperimentTokenURLsWithError(&error);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->lastPathComponent(), "a.pb");

  // The sync metadata sits beside the account folders and is in no listing.
  ASSERT_TRUE(ZQLURL::writeDataToSharedDirectory("m", "uncommitted", "sync_metadata", &error));
  // A registration folder with no records lists nothing and reports no error.
  EXPECT_TRUE(ZQLURL::registrationURLsWithError(&error).empty());
  EXPECT_EQ(error, nullptr);

  // A listing that fails answers an empty list and a file error.
  Write(folder_.Path("plain"), "x");
  // A plain file stands where a folder is expected, so listing it fails.
  EXPECT_TRUE(
      ZQLURL::protoFilesAtURL(*NSURL::fileURLWithPath(folder_.Path("plain/")), &error).empty());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ZQLMarovicErrorCodeFileError);
  // The system's own error is attached beneath the store's file error.
  EXPECT_NE(error->underlyingError(), nullptr);
}

TEST_F(ZQLURLTest, NamesThatLeaveTheirFolderAreRefused) {
  // The NUL name is built with an explicit length of 4, because the char* constructor would stop
  // at the NUL.
  const std::string names[] = {
      "", ".", "..", "a/b", "../x", "../../escape", std::string("n\0ul", 4)};
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    std::shared_ptr<NSError> error;
    EXPECT_EQ(ZQLURL::sharedSubDirectoryWithName("cross", name, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), kZQLMarovicErrorDomain);
    EXPECT_EQ(error->code(), ZQLMarovicErrorCodeFileError);
    // Cleared so the next check sees only the error of the next call.
    error = nullptr;
    EXPECT_FALSE(ZQLURL::writeDataToLocalDirectory("x", "committed", name, &error));
    EXPECT_EQ(error->code(), ZQLMarovicErrorCodeFileError);
    if (!name.empty()) {  // "" names the logged-out folder
      error = nullptr;
      EXPECT_EQ(ZQLURL::uncommittedURLForPackage("p", name, &error), nullptr);
      EXPECT_EQ(error->code(), ZQLMarovicErrorCodeFileError);
    }
  }
  // Nothing was written anywhere outside the folders the store made.
  EXPECT_FALSE(Exists(folder_.Path("escape.pb")));
  // Had it been accepted, "../x" under cross would have resolved to x.pb in the shared root
  // itself.
  EXPECT_FALSE(Exists(Shared("x.pb")));
  EXPECT_TRUE(ZQLURL::crossExperimentTokenURLsWithError(nullptr).empty());
}

TEST_F(ZQLURLTest, WithoutDefaultDirectorySharedPathsFailButLocalOnesWork) {
  // Records assertions instead of aborting, so the check below can show whether any fired.
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  ZQLMarovicUtil::setDefaultDirectory(nullptr);
  platform::utility::BaseLoggerCapture capture;

  std::shared_ptr<NSError> error;
  EXPECT_EQ(ZQLURL::sharedDirectoryWithError(&error), nullptr);
  // -9: the shared root cannot even be located.
  EXPECT_EQ(error->code(), ZQLMarovicErrorCodeNoDefaultDirectory);
  error = nullptr;
  EXPECT_FALSE(ZQLURL::writeDataToSharedDirectory("x", "registration", "p", &error));
  EXPECT_EQ(error->code(), ZQLMarovicErrorCodeNoDefaultDirectory);
  error = nullptr;
  // Listing a shared folder fails the same way and still returns an empty list.
  EXPECT_TRUE(ZQLURL::registrationURLsWithError(&error).empty());
  EXPECT_EQ(error->code(), ZQLMarovicErrorCodeNoDefaultDirectory);
  // A host without the app group is no misuse: it is logged once per process, and nothing is
  // asserted.
  EXPECT_TRUE(handler->failures().empty()) << handler->failures()[0].description;
  // The three failing calls above leave exactly this one message.
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre(
                  "The flag store cannot access the shared app group; the app's entitlements must "
                  "allow the group " +
                  ZRBAppGroups::sharedAppGroupName()));

  error = nullptr;
  // The local root lies under Caches and needs no default directory.
  EXPECT_TRUE(ZQLURL::writeDataToLocalDirectory("x", "log_sources", "all", &error));
  EXPECT_EQ(Read(Local("log_sources/all.pb")), "x");
}

}  // namespace
