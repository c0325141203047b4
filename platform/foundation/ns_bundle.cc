/*
 * Maps folders to shared NSBundle objects through a process-wide registry guarded by one mutex,
 * and works out which folder is the main bundle and which is the code bundle of an address. Every
 * factory goes through SharedBundle. SharedBundle checks that the path is a folder, cleans it with
 * realpath so that different spellings share one key, and creates the bundle on first request.
 * Bundles then stay in the registry for the life of the process. The main and code folders can be
 * overridden through the registry's path fields; otherwise they come from /proc/self/exe and
 * dladdr.
 */
#include "platform/foundation/ns_bundle.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "absl/strings/strip.h"
#include "platform/foundation/ns_file_manager.h"

// The build passes the install layout's own path; this is the one of the usual layout.
#ifndef QM_CODE_DATA_FOLDER
#define QM_CODE_DATA_FOLDER "../share/quillmere"
#endif

const char* const kCFBundleIdentifierKey = "CFBundleIdentifier";
const char* const kCFBundleVersionKey = "CFBundleVersion";

namespace {

struct BundleRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NSBundle>> bundles;  // by cleaned folder path
  std::string main_path;                                     // empty: the executable's folder
  std::string code_path;                                     // empty: ask dladdr
};

BundleRegistry& Registry() {
  // Allocated and never deleted, so the registry stays usable from destructors that run at exit.
  static auto* registry = new BundleRegistry();
  return *registry;
}

std::string FolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  // A bare name lives in the current folder, and "/app" gives "/" rather than an empty string.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string ExecutableFolder() {
  const std::string executable = platform::foundation::ExecutablePath();
  return executable.empty() ? "." : FolderOf(executable);
}

// An absolute path without "." and ".." components or symbolic links, when it exists.
std::string CleanPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath succeeds only for existing paths. Otherwise the path is kept as given apart from
  // trailing slashes, so "a/b/" and "a/b" still share a key, though the result may be relative.
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::string cleaned = path;
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::shared_ptr<NSBundle> SharedBundle(const std::string& path) {
  // The folder check comes before cleaning, so a missing path or a plain file gives null rather
  // than a bundle.
  if (!IsFolder(path)) return nullptr;
  std::string key = CleanPath(path);
  BundleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // operator[] inserts an empty pointer for a new key, which is filled in while the lock is held,
  // so two threads asking for the same folder get one object.
  auto& bundle = registry.bundles[key];
  if (bundle == nullptr) bundle = std::make_shared<NSBundle>(key);
  return bundle;
}

}  // namespace

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  std::string path;
  {
    // The path is copied out and the lock released before SharedBundle, which takes the same
    // non-recursive mutex again; holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(Registry().mutex);
    path = Registry().main_path;
  }
  return SharedBundle(path.empty() ? ExecutableFolder() : path);
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  return SharedBundle(path);
}

std::shared_ptr<NSBundle> NSBundle::bundleWithURL(const NSURL& url) {
  // Only file URLs name a folder; any other scheme gives null.
  return url.isFileURL() ? SharedBundle(url.path()) : nullptr;
}

std::shared_ptr<NSBundle> NSBundle::bundleForAddress(const void* address) {
  // The folders come in order of preference and the first that exists wins, so an existing data
  // folder is chosen over the image's own folder.
  for (const std::string& folder : platform::foundation::CodeBundleSearchFolders(address)) {
    if (IsFolder(folder)) return SharedBundle(folder);
  }
  return nullptr;
}

std::shared_ptr<NSURL> NSBundle::bundleURL() const { return NSURL::fileURLWithPath(path_, true); }

std::optional<std::string> NSBundle::pathForResource(const std::string& name,
                                                     const std::string& extension,
                                                     const std::string& subdirectory) const {
  // An empty name is refused, since with an empty extension the path would be the bundle folder
  // followed by a slash, which stat accepts.
  if (name.empty()) return std::nullopt;
  std::string folder = path_;
  if (!subdirectory.empty()) folder += "/" + subdirectory;
  // For name "face", extension "tflite" and subdirectory "models" this gives
  // "<bundle>/models/face.tflite". stat accepts any kind of item, so a nested bundle folder counts
  // as a resource too.
  std::string path = folder + "/" + name + (extension.empty() ? "" : "." + extension);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name,
                                                     const std::string& extension) const {
  return pathForResource(name, extension, "");
}

std::shared_ptr<NSURL> NSBundle::URLForResource(const std::string& name,
                                                const std::string& extension,
                                                const std::string& subdirectory) const {
  auto path = pathForResource(name, extension, subdirectory);
  return path.has_value() ? NSURL::fileURLWithPath(*path) : nullptr;
}

std::shared_ptr<NSURL> NSBundle::URLForResource(const std::string& name,
                                                const std::string& extension) const {
  return URLForResource(name, extension, "");
}

std::vector<std::string> NSBundle::preferredLocalizations() const {
  std::vector<std::string> localizations;
  // A folder that cannot be listed yields no localizations rather than an error.
  auto entries = NSFileManager::defaultManager()->contentsOfDirectoryAtPath(path_, nullptr);
  for (const std::string& entry : entries.value_or(std::vector<std::string>())) {
    constexpr std::string_view kSuffix = ".lproj";
    // The size test requires at least one character before the suffix, so an entry named just
    // ".lproj" is skipped.
    if (entry.size() <= kSuffix.size() ||
        entry.compare(entry.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string name = entry.substr(0, entry.size() - kSuffix.size());
    // "en.lproj" contributes "en", while "Base.lproj" is left out.
    if (name != "Base") localizations.push_back(name);
  }
  return localizations;
}

NSInfoDictionary NSBundle::infoDictionary() const {
  // The whole map is copied under the lock, so callers get a snapshot that a later
  // SetInfoDictionary does not change.
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

std::any NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = info_.find(key);
  return it == info_.end() ? std::any() : it->second;
}

std::string NSBundle::bundleIdentifier() const {
  std::any value = objectForInfoDictionaryKey(kCFBundleIdentifierKey);
  // The pointer form of any_cast gives null both for a missing key and for a value of another
  // type, such as a long long; both cases return an empty string.
  const auto* identifier = std::any_cast<std::string>(&value);
  return identifier == nullptr ? std::string() : *identifier;
}

namespace platform::foundation {

void SetMainBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().main_path = path;
}

void SetCodeBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().code_path = path;
}

const char* const kCodeDataFolder = QM_CODE_DATA_FOLDER;

std::string ExecutablePath() {
  constexpr char kSelf[] = "/proc/self/exe";
  char path[PATH_MAX];
  const ssize_t length = readlink(kSelf, path, sizeof(path) - 1);
  // readlink does not NUL-terminate, so the string is built from the returned length; failure or
  // zero length gives an empty path.
  if (length <= 0) return std::string();
  std::string executable(path, static_cast<size_t>(length));
  // Once the file is removed or replaced (an upgrade does that while the program runs), the
  // system adds " (deleted)" to its name. A file that really has that name is the running
  // program itself.
  absl::string_view name = executable;
  if (absl::ConsumeSuffix(&name, " (deleted)")) {
    struct stat running {};
    struct stat named {};
    // stat on /proc/self/exe follows the link to the running file even after that file was
    // removed. If a file at the full name has the same device and inode, the suffix is part of the
    // real name and is kept.
    const bool really_named = stat(kSelf, &running) == 0 && stat(executable.c_str(), &named) == 0 &&
                              running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!really_named) executable.resize(name.size());
  }
  return executable;
}

std::string CodeBundleFolder(const std::string& imageFolder) {
  // With the default data folder and an image folder "/opt/p/lib", this checks
  // "/opt/p/lib/../share/quillmere", which CleanPath turns into "/opt/p/share/quillmere" when it
  // exists.
  const std::string data = imageFolder + "/" + kCodeDataFolder;
  return IsFolder(data) ? CleanPath(data) : imageFolder;
}

std::vector<std::string> CodeBundleFoldersOfImage(const std::string& imageFolder) {
  const std::string data = imageFolder + "/" + kCodeDataFolder;
  if (IsFolder(data)) return {CleanPath(data)};
  // The system resolves ".." from where the links lead, so the missing folder is named from
  // there too.
  const std::string folder = CleanPath(imageFolder);
  // lexically_normal collapses "lib/../share" as text, so a cleaned folder "/opt/p/lib" reports
  // the missing data folder as "/opt/p/share/quillmere".
  std::string missing =
      std::filesystem::path(folder + "/" + kCodeDataFolder).lexically_normal().string();
  // A trailing slash left by normalization is dropped so the name matches the form CleanPath
  // gives.
  if (missing.size() > 1 && missing.back() == '/') missing.pop_back();
  return {missing, folder};
}

std::vector<std::string> CodeBundleSearchFolders(const void* address) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    path = Registry().code_path;
  }
  // An override is returned alone, without an existence check; bundleForAddress then gives null if
  // it is not a folder.
  if (!path.empty()) return {CleanPath(path)};
  Dl_info info{};
  // An address in no loaded image, or in an image without a file name, yields no folders.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string image = info.dli_fname;
  // The main program may be reported by the name it was started with.
  return CodeBundleFoldersOfImage(image.find('/') == std::string::npos ? ExecutableFolder()
                                                                       : FolderOf(image));
}

void SetInfoDictionary(NSBundle& bundle, NSInfoDictionary info) {
  // Replacement takes the bundle's mutex, the same lock that infoDictionary and
  // objectForInfoDictionaryKey take for reading.
  std::lock_guard<std::mutex> lock(bundle.mutex_);
  bundle.info_ = std::move(info);
}

}  // namespace platform::foundation
