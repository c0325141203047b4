/*
 * Works out the process's sandbox root and the folders below it, keeping every setting in one
 * process-wide state under a single mutex. The root is either one given to SetSandboxRoot or a
 * default built from the XDG data home and the application's name. The default is worked out at
 * first use and cached until the root is set again. The first folder lookup after a root change
 * creates Documents, Library/Caches, Library/Preferences and tmp. App-group containers are a plain
 * map from identifier to path in the same state.
 */
#include "platform/foundation/sandbox.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/foundation/ns_bundle.h"

namespace platform::foundation {
namespace {

struct SandboxState {
  std::mutex mutex;
  std::string root;          // empty: the default root
  // A cache of DefaultRoot(); SetSandboxRoot clears it so the environment and bundle identifier
  // are read again.
  std::string default_root;  // the default, once worked out; empty until then
  bool standard_folders_made = false;
  std::map<std::string, std::string> app_groups;
};

SandboxState& State() {
  // Allocated and never deleted, so the state is never destroyed and stays usable from code that
  // runs during static destruction.
  static auto* state = new SandboxState();
  return *state;
}

// Keeps a lone "/" as it is: "/a//" becomes "/a", and "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The folder of the user's application data, as the XDG base directory rules find it.
std::string DataHome() {
  const char* data_home = getenv("XDG_DATA_HOME");
  if (IsAbsolute(data_home)) return WithoutTrailingSlashes(data_home);
  std::string home;
  // HOME counts only when absolute; otherwise the account entry's home folder is used. If neither
  // is usable, home stays empty and the result is "/.local/share".
  if (const char* variable = getenv("HOME"); IsAbsolute(variable)) {
    home = variable;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        IsAbsolute(found->pw_dir)) {
      home = found->pw_dir;
    }
  }
  home = WithoutTrailingSlashes(home);
  // A home of "/" would otherwise give "//.local/share".
  return (home == "/" ? "" : home) + "/.local/share";
}

// Whether `name` can be one folder's name: not empty, no "/", not "." or "..".
bool IsFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The application's name for its data folder: the main bundle's identifier, else the base name
// of the running executable.
std::string ApplicationName() {
  if (auto main_bundle = NSBundle::mainBundle()) {
    std::string identifier = main_bundle->bundleIdentifier();
    if (IsFolderName(identifier)) return identifier;
  }
  const std::string executable = ExecutablePath();
  // With no "/" in the path, rfind gives npos and npos + 1 wraps to 0, so the whole string is
  // taken.
  std::string name = executable.substr(executable.rfind('/') + 1);
  return IsFolderName(name) ? name : std::string(program_invocation_short_name);
}

std::string DefaultRoot() { return DataHome() + "/quillmere/" + ApplicationName(); }

void MakeFolders(const std::string& path) {
  // The search starts after the leading "/" so no empty prefix is made. For "/a/b" this makes "/a"
  // and then "/a/b". Failures, such as a folder that already exists, are ignored.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

// The current root; makes its standard folders the first time. Call under the state's mutex.
std::string CurrentRootLocked(SandboxState& state) {
  if (state.root.empty() && state.default_root.empty()) state.default_root = DefaultRoot();
  const std::string& root = state.root.empty() ? state.default_root : state.root;
  // The flag is set before the folders are made, so a failed mkdir is not tried again until
  // SetSandboxRoot clears it.
  if (!state.standard_folders_made) {
    state.standard_folders_made = true;
    for (const char* folder : {"/Documents", "/Library/Caches", "/Library/Preferences", "/tmp"}) {
      MakeFolders(root + folder);
    }
  }
  return root;
}

std::string CurrentRoot() {
  SandboxState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return CurrentRootLocked(state);
}

}  // namespace

void SetSandboxRoot(const std::string& root) {
  SandboxState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.root = WithoutTrailingSlashes(root);
  state.default_root.clear();
  state.standard_folders_made = false;
}

std::string SandboxDirectory(NSSearchPathDirectory directory) {
  switch (directory) {
    case NSLibraryDirectory:
      return CurrentRoot() + "/Library";
    case NSDocumentDirectory:
      return CurrentRoot() + "/Documents";
    case NSCachesDirectory:
      return CurrentRoot() + "/Library/Caches";
    case NSApplicationSupportDirectory:
      // Application Support is not among the folders made for a new root, so callers must create
      // it.
      return CurrentRoot() + "/Library/Application Support";
    case NSItemReplacementDirectory:
      break;
  }
  // NSItemReplacementDirectory, and any value outside the cases, yields an empty path.
  return std::string();
}

std::string SandboxPreferencesDirectory() { return CurrentRoot() + "/Library/Preferences"; }

void SetAppGroupContainer(const std::string& groupIdentifier, const std::string& path) {
  SandboxState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (path.empty()) {
    state.app_groups.erase(groupIdentifier);
  } else {
    state.app_groups[groupIdentifier] = path;
  }
}

std::optional<std::string> AppGroupContainer(const std::string& groupIdentifier) {
  SandboxState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.app_groups.find(groupIdentifier);
  if (it == state.app_groups.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::foundation

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             unsigned long domainMask,
                                                             bool /*expandTilde*/) {
  // Only the user bit is tested; when it is set, any other bits in the mask are ignored.
  if ((domainMask & NSUserDomainMask) == 0) return {};
  std::string path = platform::foundation::SandboxDirectory(directory);
  if (path.empty()) return {};
  return {path};
}

std::string NSHomeDirectory() { return platform::foundation::CurrentRoot(); }

std::string NSTemporaryDirectory() { return platform::foundation::CurrentRoot() + "/tmp/"; }
