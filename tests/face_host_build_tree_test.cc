// The example host (examples/face_host) built in the build tree against libquillmere.so, as a
// host that uses the library where the build left it. It sets no bundle path, so the library
// finds its resource bundles through its default lookup alone: the data folder an installed
// library has is missing here, and the bundles lie beside the library, in the next folder it
// looks in. The host runs as a process of its own; its sandbox goes in a test folder.
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "tests/run_program.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(FaceHostInTheBuildTreeTest, FindsTheBundlesBesideTheLibraryWithNoBundlePathSet) {
  const fs::path library_folder = fs::path(QM_FRAMEWORK_PATH).parent_path();
  ASSERT_FALSE(fs::exists(library_folder / QM_CODE_DATA_FOLDER));
  ASSERT_TRUE(fs::is_directory(library_folder / "OstrellFaceResources.bundle"));

  platform::foundation::ScopedTestFolder folder;
  const std::string run = platform::foundation::WaitWithin("the host to end", [&] {
    return quillmere_testing::RunProgram(std::string("'") + QM_FACE_HOST + "' 30 '" +
                                         folder.path() + "'");
  });
  EXPECT_THAT(run, HasSubstr(": face at ("));
  EXPECT_THAT(run, EndsWith("exit 0"));
}

}  // namespace
