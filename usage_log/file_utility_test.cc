/*
 * Tests the directory helpers, the log-file record and the uploader locks against real folders
 * from ScopedTestFolder, capturing base-logger output to check which failures are logged and how
 * often. The default-directory test relies on the process-wide once of the missing-base log, and
 * it clears the override at the end. The backup test compares folder change times to show the
 * attribute is not rewritten. The lock test checks exclusion both inside the process and against
 * the flock command in a child shell.
 */
#include "usage_log/file_utility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::foundation::ScopedTestFolder;

// The true makes a directory URL, as the helpers expect for folders.
std::shared_ptr<NSURL> Folder(const std::string& path) { return NSURL::fileURLWithPath(path, true); }

TEST(FileUtilityTest, DefaultLogDirectoryNeedsABase) {
  ScopedTestFolder folder;
  {
    platform::utility::BaseLoggerCapture capture;
    // Needs no app-group container and no override; the second call finds none again but must not
    // log again.
    EXPECT_EQ(JQXTrassenFileUtility::defaultLogDirectory(), nullptr);
    EXPECT_EQ(JQXTrassenFileUtility::defaultLogDirectory(), nullptr);  // said once per process
    EXPECT_THAT(capture.messages(),
                ElementsAre("Trassen could not access Shared App Group: " +
                            ZRBAppGroups::sharedAppGroupName()));
  }
  // With an override, the result adds one more JQXTrassenLogger component below it.
  JQXTrassenFileUtility::setDefaultDirectory(Folder(folder.path() + "/JQXTrassenLogger"));
  EXPECT_EQ(JQXTrassenFileUtility::defaultLogDirectory()->path(),
            folder.path() + "/JQXTrassenLogger/JQXTrassenLogger");
  // Clears the override so later tests again run without a base.
  JQXTrassenFileUtility::setDefaultDirectory(nullptr);
}

TEST(FileUtilityTest, EnsureLogDirectoryMakesAndExcludes) {
  ScopedTestFolder folder;
  auto directory = Folder(folder.path() + "/a/b");
  platform::utility::BaseLoggerCapture capture;
  ASSERT_TRUE(JQXTrassenFileUtility::ensureLogDirectory(directory));
  std::any excluded;
  ASSERT_TRUE(directory->getResourceValue(&excluded, NSURLIsExcludedFromBackupKey, nullptr));
  EXPECT_TRUE(std::any_cast<bool>(excluded));
  // The second call finds the folder and the attribute already in place, and still succeeds
  // without logging.
  EXPECT_TRUE(JQXTrassenFileUtility::ensureLogDirectory(directory));  // again: fine
  EXPECT_THAT(capture.messages(), IsEmpty());

  // A non-file URL fails silently, so the capture stays empty.
  EXPECT_FALSE(JQXTrassenFileUtility::ensureLogDirectory(NSURL::URLWithString("https://x/y")));
  EXPECT_THAT(capture.messages(), IsEmpty());
  std::ofstream(folder.path() + "/file") << "x";
  // A path below a regular file cannot be created, which gives exactly one creation log line.
  EXPECT_FALSE(JQXTrassenFileUtility::ensureLogDirectory(Folder(folder.path() + "/file/sub")));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_THAT(capture.messages()[0], ::testing::StartsWith("Failed to create Trassen log directory: "));
}

// The folder's status-change time, which every attribute write moves on.
timespec ChangeTime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // st_ctim moves on every metadata change, including an extended-attribute write.
  return info.st_ctim;
}
bool Later(const timespec& a, const timespec& b) {
  // Compares seconds first, then nanoseconds.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A folder that is already excluded from backup keeps its attribute as it is.
TEST(FileUtilityTest, TheBackupAttributeIsNotWrittenAgain) {
  ScopedTestFolder folder;
  auto directory = Folder(folder.path() + "/logs");
  ASSERT_TRUE(JQXTrassenFileUtility::ensureLogDirectory(directory));
  const timespec marked = ChangeTime(directory->path());
  // The file system's clock is coarse: wait until a change now would carry a later time.
  const std::string probe = folder.path() + "/probe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Rewrites the probe until its change time passes the marked one, so a second attribute write
  // would now show as later. The deadline turns a stuck clock into a failure instead of an endless
  // loop.
  do {
    std::ofstream(probe) << "x";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the change time never moved on";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (!Later(ChangeTime(probe), marked));
  ASSERT_TRUE(JQXTrassenFileUtility::ensureLogDirectory(directory));
  const timespec after = ChangeTime(directory->path());
  // A change time that is not later means the second call left the attribute alone.
  EXPECT_FALSE(Later(after, marked)) << "the attribute was written again";
}

TEST(FileUtilityTest, UploaderStateFromTheStateFile) {
  ScopedTestFolder folder;
  auto directory = Folder(folder.path());
  EXPECT_EQ(JQXTrassenFileUtility::uploaderStateFileInLogDirectory(*directory)->path(),
            folder.path() + "/state");
  EXPECT_EQ(JQXTrassenFileUtility::uploaderLockFileInLogDirectory(*directory)->path(),
            folder.path() + "/uploader.lock");
  platform::utility::BaseLoggerCapture capture;
  // Without a state file the state is empty (ByteSizeLong 0) and nothing is logged.
  EXPECT_EQ(JQXTrassenFileUtility::uploaderStateInLogDirectory(*directory)->ByteSizeLong(), 0u);
  EXPECT_THAT(capture.messages(), IsEmpty());

  JQXUploaderState state;
  state.set_last_upload_time_milliseconds(42);
  std::ofstream(folder.path() + "/state") << state.SerializeAsString();
  EXPECT_EQ(JQXTrassenFileUtility::uploaderStateInLogDirectory(*directory)
                ->last_upload_time_milliseconds(),
            42);
  // Bytes that do not parse give an empty state and one read-failure line.
  std::ofstream(folder.path() + "/state") << "\xff\xff\xff";
  EXPECT_EQ(JQXTrassenFileUtility::uploaderStateInLogDirectory(*directory)->ByteSizeLong(), 0u);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_THAT(capture.messages()[0], ::testing::StartsWith("Could not read Trassen state file: "));

  // A missing folder gives no value and adds the second log line.
  EXPECT_FALSE(JQXTrassenFileUtility::directoryContents(*Folder(folder.path() + "/none")));
  EXPECT_EQ(capture.messages().size(), 2u);
  // The folder holds only the state file written above.
  EXPECT_EQ(JQXTrassenFileUtility::directoryContents(*directory)->size(), 1u);
}

TEST(LogFileTest, StatusOfAFileOnDisk) {
  ScopedTestFolder folder;
  const std::string path = folder.path() + "/log";
  std::ofstream(path) << "12345";
  auto context = std::make_shared<JQXLogContext>();
  auto file = JQXLogFile::initWithContext(context, NSURL::fileURLWithPath(path));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileSize(), 5u);
  EXPECT_EQ(file->context(), context);
  int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  EXPECT_LE(file->creationTimeMilliseconds(), now + 1000);
  // The window runs from a minute before now to a second after, to allow for slow runs and coarse
  // clocks.
  EXPECT_GE(file->creationTimeMilliseconds(), now - 60000);
  std::remove(path.c_str());
  // Once the file is removed, statx fails and no record is made.
  EXPECT_EQ(JQXLogFile::initWithContext(context, NSURL::fileURLWithPath(path)), nullptr);
}

// The lock excludes other open files of the path: a second lock object here and flock(1) in
// another process.
TEST(FileLockTest, OneHolderAtATime) {
  ScopedTestFolder folder;
  auto file = NSURL::fileURLWithPath(folder.path() + "/uploader.lock");
  JQXFileLockProvider provider;
  auto first = provider.makeUploaderLockForFile(*file);
  // Two objects on one path open separate descriptors, so their flocks conflict within one
  // process.
  auto second = provider.makeUploaderLockForFile(*file);
  // flock -n exits nonzero at once when the file is locked, which checks exclusion from another
  // process.
  const std::string flock_n = "flock -n " + file->path() + " true";

  std::shared_ptr<NSError> error;
  ASSERT_TRUE(first->lock(&error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(second->lock(&error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), kJQXTrassenErrorDomain);
  EXPECT_EQ(error->code(), -2);
  EXPECT_NE(std::system(flock_n.c_str()), 0);

  {
    auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
    platform::foundation::ScopedAssertionHandler scoped(handler);
    // Relocking a held lock records exactly one assertion and still answers true.
    EXPECT_TRUE(first->lock(nullptr));
    ASSERT_EQ(handler->failures().size(), 1u);
    EXPECT_EQ(handler->failures()[0].description, "Trassen uploader lock already locked.");
  }

  first->unlock();
  // After unlock, the outside flock succeeds and the second object can take the lock.
  EXPECT_EQ(std::system(flock_n.c_str()), 0);
  EXPECT_TRUE(second->lock(nullptr));
  second->unlock();

  auto no_op = JQXNoOpLockProvider().makeUploaderLockForFile(*file);
  EXPECT_TRUE(no_op->lock(nullptr));
  // The no-op lock answers true even while it is already locked.
  EXPECT_TRUE(no_op->lock(nullptr));
}

}  // namespace
