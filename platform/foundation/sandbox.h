// The application sandbox: where the standard folders of this process live.
//
// An app on the platform owns a home folder with fixed sub-folders that it keeps from one launch
// to the next. Here that home folder is the application's private data folder as Linux keeps
// it, unless the host or a test sets another:
//
//   platform::foundation::SetSandboxRoot("/var/lib/face_demo");
//   NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true);
//   // {"/var/lib/face_demo/Library/Caches"}
//
// Layout below the root:
//   Documents/                        NSDocumentDirectory
//   Library/                          NSLibraryDirectory
//   Library/Caches/                   NSCachesDirectory
//   Library/Application Support/      NSApplicationSupportDirectory (made only when asked for)
//   Library/Preferences/              user-defaults files (ns_user_defaults.h)
//   tmp/                              NSTemporaryDirectory()
//
// Until a root is set the root is "<data home>/quillmere/<application>", shared by every run of
// the application and never removed, so what one run stores (usage logs, flags, the pseudonymous
// identifier) the next one finds:
//   - <data home> is $XDG_DATA_HOME when it is an absolute path (an empty or relative value is
//     ignored), else $HOME/.local/share (the home folder of the user's account entry when HOME is
//     not an absolute path either);
//   - <application> is the main bundle's identifier (CFBundleIdentifier, see ns_bundle.h) when
//     it is a usable folder name, else the base name of the running executable's file
//     (ExecutablePath in ns_bundle.h): not the name of a link the program was started through
//     nor its argv[0], and still the same after an upgrade replaced or removed the file.
// The default is worked out at its first use, and again at the first use after
// SetSandboxRoot(""); a host that names its bundle identifier does so before that.
//
// Documents, Library/Caches, Library/Preferences and tmp are created, as far as possible, the
// first time a folder of a root is asked for; a failure there is not reported until a caller
// uses the folder.
//
// Only the user domain has folders: other domain masks answer nothing.
//
// App-group containers (folders shared between the apps of one maker) exist only when set with
// SetAppGroupContainer; without one the process lacks the entitlement for that group.
#ifndef PLATFORM_FOUNDATION_SANDBOX_H_
#define PLATFORM_FOUNDATION_SANDBOX_H_

#include <optional>
#include <string>
#include <vector>

enum NSSearchPathDirectory : unsigned long {
  NSLibraryDirectory = 5,
  NSDocumentDirectory = 9,
  NSCachesDirectory = 13,
  NSApplicationSupportDirectory = 14,
  NSItemReplacementDirectory = 99,
};

enum NSSearchPathDomainMask : unsigned long {
  NSUserDomainMask = 1,
  NSLocalDomainMask = 2,
  NSNetworkDomainMask = 4,
  NSSystemDomainMask = 8,
  NSAllDomainsMask = 0x0ffff,
};

// The folders of `directory` in the domains of `domainMask`: one path for the user domain,
// none otherwise (also none for NSItemReplacementDirectory, which exists only per call of
// NSFileManager::URLForDirectory). `expandTilde` is accepted for the platform's shape; paths
// here never start with "~".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             unsigned long domainMask,
                                                             bool expandTilde);

// The sandbox's root folder.
std::string NSHomeDirectory();

// The sandbox's temporary folder, ending with "/".
std::string NSTemporaryDirectory();

namespace platform::foundation {

// Makes `root` the sandbox's root folder (an absolute path); an empty string restores the
// default (see above). Folders already handed out keep their old paths.
void SetSandboxRoot(const std::string& root);

// The folder of `directory` below the current root, with no trailing "/" (empty for
// NSItemReplacementDirectory). Makes the standard folders of a new root first.
std::string SandboxDirectory(NSSearchPathDirectory directory);

// The folder that holds one file per user-defaults suite.
std::string SandboxPreferencesDirectory();

// Gives the process the container folder `path` for the app group `groupIdentifier`; an empty
// path takes it away again.
void SetAppGroupContainer(const std::string& groupIdentifier, const std::string& path);

// The container of an app group, or none when the process has no container for it.
std::optional<std::string> AppGroupContainer(const std::string& groupIdentifier);

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_SANDBOX_H_
