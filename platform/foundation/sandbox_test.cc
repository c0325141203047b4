/*
 * Tests the sandbox's default root and its folder lookups by steering the environment and the main
 * bundle's identifier. Each case calls SetSandboxRoot("") so the cached default is worked out
 * again. ScopedVariable sets an environment variable for the length of a case and puts the old
 * value back. Tests that change the root or the bundle end by restoring the default, so the tests
 * after them start from the default.
 */
#include "platform/foundation/sandbox.h"

#include <stdlib.h>

#include <optional>

#include "gtest/gtest.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using platform::foundation::ScopedTestFolder;
using platform::foundation::SetSandboxRoot;

// Sets an environment variable (none: unsets it) and puts its old value back at the end.
class ScopedVariable {
 public:
  // The old value is copied before Set runs, because setenv may invalidate the pointer getenv
  // returned. A variable that was unset leaves old_ empty, so the destructor unsets it again.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SandboxTest, DefaultRootIsTheProgramsFolderInTheUsersDataFolder) {
  ScopedTestFolder folder;
  const std::string program = "platform_foundation_sandbox_test";
  struct Case {
    const char* name;
    std::optional<std::string> data_home;  // XDG_DATA_HOME; none: unset
    std::string root;                      // below the test's folder
  } cases[] = {
      {"data home", folder.Path("data"), "data/quillmere/" + program},
      {"data home with trailing slashes", folder.Path("data//"), "data/quillmere/" + program},
      {"no data home", std::nullopt, "home/.local/share/quillmere/" + program},
      {"empty data home", "", "home/.local/share/quillmere/" + program},
      {"relative data home", "data", "home/.local/share/quillmere/" + program},
  };
  // HOME points into the test folder, so the cases without a usable XDG_DATA_HOME land below
  // "home/.local/share" there.
  ScopedVariable home("HOME", folder.Path("home"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable data_home("XDG_DATA_HOME", c.data_home);
    // Without this the root cached by an earlier case would be returned, and the new XDG_DATA_HOME
    // would go unread.
    SetSandboxRoot("");
    const std::string root = folder.Path(c.root);
    EXPECT_EQ(NSHomeDirectory(), root);
    auto manager = NSFileManager::defaultManager();
    for (const char* sub : {"/Documents", "/Library/Caches", "/Library/Preferences", "/tmp"}) {
      bool is_directory = false;
      // The standard folders must already exist, made by the first lookup that NSHomeDirectory
      // triggered just above.
      EXPECT_TRUE(manager->fileExistsAtPath(root + sub, &is_directory) && is_directory) << sub;
    }
  }
  // Drops the cached root under this test's folder, which ScopedTestFolder removes at the end of
  // the test.
  SetSandboxRoot("");
}

TEST(SandboxTest, DefaultRootIsNamedAfterTheMainBundlesIdentifierWhenItHasOne) {
  ScopedTestFolder folder;
  ScopedVariable data_home("XDG_DATA_HOME", folder.path());
  NSBundle& main_bundle = *NSBundle::mainBundle();
  struct Case {
    std::string identifier;
    std::string application;
  } cases[] = {
      {"com.example.facehost", "com.example.facehost"},
      // Identifiers that are no folder name fall back to the program's name.
      {"../escape", "platform_foundation_sandbox_test"},
      {"..", "platform_foundation_sandbox_test"},
      {"", "platform_foundation_sandbox_test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    // Replaces the whole info dictionary with one that holds only the identifier. SetSandboxRoot
    // then forces the default to be derived from it.
    platform::foundation::SetInfoDictionary(main_bundle, {{kCFBundleIdentifierKey, c.identifier}});
    SetSandboxRoot("");
    EXPECT_EQ(platform::foundation::SandboxDirectory(NSDocumentDirectory),
              folder.Path("quillmere/" + c.application + "/Documents"));
  }
  // Empties the dictionary so later tests fall back to the executable's name again.
  platform::foundation::SetInfoDictionary(main_bundle, {});
  SetSandboxRoot("");
}

TEST(SandboxTest, OnlyTheUserDomainHasFolders) {
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true),
            std::vector<std::string>{NSHomeDirectory() + "/Library"});
  EXPECT_TRUE(
      NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSLocalDomainMask, true).empty());
  EXPECT_TRUE(
      NSSearchPathForDirectoriesInDomains(NSItemReplacementDirectory, NSUserDomainMask, true)
          .empty());
}

TEST(SandboxTest, RootsAreTakenWithoutTrailingSlashes) {
  ScopedTestFolder folder;
  // Three trailing slashes are trimmed, so both the Documents and the Preferences paths join with
  // a single "/".
  SetSandboxRoot(folder.Path("root///"));
  EXPECT_EQ(platform::foundation::SandboxDirectory(NSDocumentDirectory),
            folder.Path("root/Documents"));
  EXPECT_EQ(platform::foundation::SandboxPreferencesDirectory(),
            folder.Path("root/Library/Preferences"));
  SetSandboxRoot("");
}

}  // namespace
