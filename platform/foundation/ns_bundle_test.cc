/*
 * Exercises NSBundle against a temporary folder laid out like an app. SetUp builds an "App" folder
 * with a scene-asset subfolder, loose files and a nested resource bundle, and each test looks up
 * resources, shared objects, localizations or code-bundle folders in it. The bundle registry and
 * the main and code path overrides are process-wide, so TearDown clears both overrides to keep one
 * test's settings out of the next. The code-bundle test builds and renames a fake install prefix
 * to check that the data folder is found relative to the library folder.
 */
#include "platform/foundation/ns_bundle.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using platform::foundation::ScopedTestFolder;

// Its address lies in the test executable, so dladdr maps it to this program's image for
// bundleForAddress.
int symbol_in_this_program = 0;

// Computed on its own from /proc/self/exe, so the expected main bundle path does not come from the
// code under test. It keeps everything before the last slash.
std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string file(path, length > 0 ? static_cast<size_t>(length) : 0);
  return file.substr(0, file.rfind('/'));
}

class NSBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = NSFileManager::defaultManager();
    ASSERT_TRUE(
        manager->createDirectoryAtPath(folder_.Path("App/art.scnassets"), true, {}, nullptr));
    ASSERT_TRUE(manager->createDirectoryAtPath(folder_.Path("App/OstrellFaceResources.bundle"),
                                               true, {}, nullptr));
    // Each file holds a few arbitrary bytes; only its existence matters to the lookups.
    for (const char* file : {"App/art.scnassets/cup.scn", "App/shaders.metallib", "App/LICENSE",
                             "App/OstrellFaceResources.bundle/sorvanti_mesh_468_video.binarypb"}) {
      ASSERT_TRUE(NSDataWriteToFile({1, 2, 3}, folder_.Path(file), false));
    }
  }
  void TearDown() override {
    // An empty path restores each default, undoing the overrides set by
    // MainAndCodeBundlesDefaultToTheExecutablesFolder.
    platform::foundation::SetMainBundlePath("");
    platform::foundation::SetCodeBundlePath("");
  }

  ScopedTestFolder folder_;
};

TEST_F(NSBundleTest, ResourcesAreFilesOfTheFolderAndItsSubfolders) {
  auto app = NSBundle::bundleWithPath(folder_.Path("App"));
  ASSERT_NE(app, nullptr);
  // The registry stores the realpath form, so this equality holds only while the test folder's
  // path contains no links.
  EXPECT_EQ(app->bundlePath(), folder_.Path("App"));
  EXPECT_EQ(app->resourcePath(), folder_.Path("App"));
  EXPECT_EQ(app->pathForResource("cup", "scn", "art.scnassets"),
            folder_.Path("App/art.scnassets/cup.scn"));
  EXPECT_EQ(app->pathForResource("shaders", "metallib"), folder_.Path("App/shaders.metallib"));
  // An empty extension looks up the bare name, with no trailing dot.
  EXPECT_EQ(app->pathForResource("LICENSE", ""), folder_.Path("App/LICENSE"));
  EXPECT_EQ(app->pathForResource("cup", "scn"), std::nullopt);  // not in the top folder
  EXPECT_EQ(app->pathForResource("cup", "dae", "art.scnassets"), std::nullopt);
  // An empty name is refused even though a file with that extension exists in the subfolder.
  EXPECT_EQ(app->pathForResource("", "scn", "art.scnassets"), std::nullopt);

  // A bundle inside a bundle, as the face SDK finds its resources.
  auto nested_url = app->URLForResource("OstrellFaceResources", "bundle");
  ASSERT_NE(nested_url, nullptr);
  EXPECT_TRUE(nested_url->hasDirectoryPath());
  auto nested = NSBundle::bundleWithURL(*nested_url);
  ASSERT_NE(nested, nullptr);
  auto graph = nested->URLForResource("sorvanti_mesh_468_video", "binarypb");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->path(),
            folder_.Path("App/OstrellFaceResources.bundle/sorvanti_mesh_468_video.binarypb"));
  EXPECT_EQ(nested->URLForResource("missing", "binarypb", "x"), nullptr);

  EXPECT_EQ(NSBundle::bundleWithPath(folder_.Path("Missing")), nullptr);
  // An existing item that is a file is not a bundle.
  EXPECT_EQ(NSBundle::bundleWithPath(folder_.Path("App/LICENSE")), nullptr);  // not a folder
}

TEST_F(NSBundleTest, OneObjectPerFolderCarriesItsInfoDictionary) {
  auto app = NSBundle::bundleWithPath(folder_.Path("App"));
  EXPECT_EQ(app->bundleIdentifier(), "");
  EXPECT_FALSE(app->objectForInfoDictionaryKey("CFBundleShortVersionString").has_value());
  platform::foundation::SetInfoDictionary(
      *app, {{kCFBundleIdentifierKey, std::string("com.example.face")},
             {"CFBundleShortVersionString", std::string("1.2.3")},
             {"QDLQuendalIDCode", 4711LL}});
  // The same folder, spelt differently, is the same bundle.
  auto again = NSBundle::bundleWithPath(folder_.Path("App/art.scnassets/../"));
  EXPECT_EQ(again, app);
  EXPECT_EQ(again->bundleIdentifier(), "com.example.face");
  EXPECT_EQ(
      std::any_cast<std::string>(again->objectForInfoDictionaryKey("CFBundleShortVersionString")),
      "1.2.3");
  // Values keep their stored type, so the integer comes back only as long long.
  EXPECT_EQ(std::any_cast<long long>(again->infoDictionary().at("QDLQuendalIDCode")), 4711);
}

TEST_F(NSBundleTest, LocalizationsAreTheLprojFolders) {
  auto app = NSBundle::bundleWithPath(folder_.Path("App"));
  EXPECT_TRUE(app->preferredLocalizations().empty());
  for (const char* folder : {"App/fr.lproj", "App/Base.lproj", "App/en.lproj"}) {
    ASSERT_TRUE(NSFileManager::defaultManager()->createDirectoryAtPath(folder_.Path(folder), false,
                                                                       {}, nullptr));
  }
  // The "Base" folder is excluded, and the expected order is by name.
  EXPECT_EQ(app->preferredLocalizations(), (std::vector<std::string>{"en", "fr"}));
}

TEST_F(NSBundleTest, MainAndCodeBundlesDefaultToTheExecutablesFolder) {
  auto main = NSBundle::mainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->bundlePath(), ExecutableFolder());
  auto code = NSBundle::bundleForAddress(&symbol_in_this_program);
  ASSERT_NE(code, nullptr);
  // Both default to the executable's folder here, which holds only while no data folder exists
  // relative to the test binary's folder; the registry then hands out one object for both.
  EXPECT_EQ(code, main);

  platform::foundation::SetMainBundlePath(folder_.Path("App"));
  platform::foundation::SetCodeBundlePath(folder_.Path("App/OstrellFaceResources.bundle"));
  // After the overrides, lookups reach the test layout instead of the executable's folder.
  EXPECT_NE(NSBundle::mainBundle()->pathForResource("cup", "scn", "art.scnassets"), std::nullopt);
  EXPECT_NE(NSBundle::bundleForAddress(&symbol_in_this_program)
                ->pathForResource("sorvanti_mesh_468_video", "binarypb"),
            std::nullopt);
}

// An image's code bundle is its data folder once that exists; a file of that name does not
// count. The data folder is found from the image's folder, so a moved prefix still works.
TEST_F(NSBundleTest, CodeBundleIsTheImagesDataFolderWhenThereIsOne) {
  namespace fs = std::filesystem;
  using platform::foundation::CodeBundleFolder;
  // Deep enough for a data folder some levels above the library folder.
  const std::string lib = folder_.Path("prefix/a/b/lib");
  ASSERT_TRUE(fs::create_directories(lib));
  const fs::path data =
      fs::path(lib + "/" + platform::foundation::kCodeDataFolder).lexically_normal();
  // Checks that the data folder, once ".." is collapsed, still lies inside the test folder, so the
  // items created below never land outside it.
  ASSERT_EQ(data.string().rfind(folder_.path() + "/", 0), 0u) << data;
  // Without a data folder, the image folder is returned unchanged, exactly as given.
  EXPECT_EQ(CodeBundleFolder(lib), lib);
  // Both folders were looked in, the missing data folder too, and a message names them.
  const fs::path real_lib = fs::canonical(lib);
  // With no data folder both candidates are listed: the missing data folder first, then the
  // library folder, both based on the link-free library path.
  EXPECT_EQ(platform::foundation::CodeBundleFoldersOfImage(lib),
            (std::vector<std::string>{
                (real_lib / platform::foundation::kCodeDataFolder).lexically_normal().string(),
                real_lib.string()}));

  ASSERT_TRUE(fs::create_directories(data.parent_path()));
  // A regular file at the data folder's path does not count, so the result stays the library
  // folder.
  ASSERT_TRUE(NSDataWriteToFile({1}, data.string(), false));
  EXPECT_EQ(CodeBundleFolder(lib), lib);

  fs::remove(data);
  ASSERT_TRUE(fs::create_directories(data / "OstrellFaceResources.bundle"));
  // Once the data folder exists it becomes the code bundle, returned in canonical form, and it is
  // the only candidate.
  EXPECT_EQ(CodeBundleFolder(lib), fs::canonical(data).string());
  EXPECT_EQ(platform::foundation::CodeBundleFoldersOfImage(lib),
            std::vector<std::string>{fs::canonical(data).string()});

  // The same prefix under another name.
  fs::rename(folder_.Path("prefix"), folder_.Path("moved"));
  const std::string moved = folder_.Path("moved/a/b/lib");
  const std::string found = CodeBundleFolder(moved);
  EXPECT_EQ(found.rfind(fs::canonical(folder_.Path("moved")).string() + "/", 0), 0u) << found;
  EXPECT_NE(NSBundle::bundleWithPath(found)->pathForResource("OstrellFaceResources", "bundle"),
            std::nullopt);
}

}  // namespace
