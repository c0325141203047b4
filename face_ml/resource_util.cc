#include "face_ml/resource_util.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/logging.h"
#include "base/status_macros.h"
#include "face_ml/file_path.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"

namespace kaldren {
namespace {

// Appends `component` to `directory` as the platform's path rules do: one slash between them,
// runs of slashes collapsed, no trailing slash.
std::string AppendPathComponent(const std::string& directory, const std::string& component) {
  std::string path = file::CollapseSlashes(file::JoinPath(directory, component));
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An address in this code, for the questions about its bundle.
const void* CodeAnchor() { return reinterpret_cast<const void*>(&CannotFindInBundleText); }

// The code's bundle: the first of `bundle_folders` that is a folder, as
// NSBundle::bundleForAddress finds it.
std::shared_ptr<NSBundle> BundleIn(const std::vector<std::string>& bundle_folders) {
  for (const std::string& folder : bundle_folders) {
    if (std::shared_ptr<NSBundle> bundle = NSBundle::bundleWithPath(folder)) return bundle;
  }
  return nullptr;
}

// The file `path` names in the resource folder of the bundle holding this code.
util::StatusOr<std::string> LookUpInBundle(const std::string& path,
                                           const std::vector<std::string>& bundle_folders) {
  std::shared_ptr<NSBundle> bundle = BundleIn(bundle_folders);
  RET_CHECK(bundle != nullptr) << "cannot find file: " << path;
  const std::string resolved_ns_path = AppendPathComponent(bundle->resourcePath(), path);
  // Every miss writes its ERROR line, also one that the retry with the last path component
  // then recovers.
  RET_CHECK_AS(NSFileManager::defaultManager()->fileExistsAtPath(resolved_ns_path),
               "[[NSFileManager defaultManager] fileExistsAtPath:resolved_ns_path]")
      << "cannot find file: " << resolved_ns_path;
  return resolved_ns_path;
}

// The name of the bundle in `folder`: its last component without a ".bundle" extension.
std::string BundleName(absl::string_view folder) {
  absl::string_view name = folder.substr(folder.find_last_of("/\\") + 1);
  if (absl::string_view stem = name; absl::ConsumeSuffix(&stem, ".bundle") && !stem.empty()) {
    name = stem;
  }
  return std::string(name);
}

// Says, in one ERROR line, what a lookup of `path` that found nothing looked for and where.
void LogMissingResource(const std::string& path, const std::vector<std::string>& bundle_folders) {
  const size_t separator = path.find_last_of("/\\");
  const std::string file = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::string directory = separator == std::string::npos ? "" : path.substr(0, separator);
  // The file belongs to the innermost bundle folder its path goes through, else to the bundle
  // of the code.
  std::string bundle_name;
  for (absl::string_view component : absl::StrSplit(directory, absl::ByAnyChar("/\\"))) {
    if (absl::ConsumeSuffix(&component, ".bundle") && !component.empty()) {
      bundle_name = std::string(component);
    }
  }
  if (bundle_name.empty()) {
    if (std::shared_ptr<NSBundle> bundle = BundleIn(bundle_folders)) {
      bundle_name = BundleName(bundle->resourcePath());
    }
  }
  // Each folder the code's bundle may be was tried, with the path, then with its file alone.
  std::vector<std::string> folders;
  for (const std::string& folder : bundle_folders) {
    if (!directory.empty()) folders.push_back(AppendPathComponent(folder, directory));
    folders.push_back(folder);
  }
  LOG(ERROR) << CannotFindInBundleText(file, bundle_name, FolderListText(folders));
}

}  // namespace

util::StatusOr<std::string> PathToResourceAsFile(const std::string& path) {
  return PathToResourceAsFile(path, CodeBundleSearchFolders());
}

std::vector<std::string> CodeBundleSearchFolders() {
  return platform::foundation::CodeBundleSearchFolders(CodeAnchor());
}

util::StatusOr<std::string> PathToResourceAsFile(const std::string& path,
                                                 const std::vector<std::string>& bundle_folders) {
  if (!path.empty() && path.front() == '/') return path;
  util::StatusOr<std::string> found = LookUpInBundle(path, bundle_folders);
  if (found.ok()) {
    LOG(INFO) << "Successfully loaded: " << path;
    return found;
  }
  const size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos) {
    const std::string last_component = path.substr(separator + 1);
    util::StatusOr<std::string> at_top = LookUpInBundle(last_component, bundle_folders);
    if (at_top.ok()) {
      LOG(INFO) << "Successfully loaded: " << last_component;
      return at_top;
    }
  }
  LogMissingResource(path, bundle_folders);
  // The file is missing from the place its path names; the top of the bundle is only a
  // fallback, so the error names that place.
  return found;
}

std::string CannotFindInBundleText(const std::string& file, const std::string& bundle,
                                   const std::string& folders) {
  return "Cannot find \"" + file + "\" in bundle \"" + bundle + "\" (looked in " + folders + ")";
}

std::string FolderListText(const std::vector<std::string>& folders) {
  if (folders.empty()) return "no folder: no bundle holds the code";
  std::string text = folders.front();
  for (size_t i = 1; i < folders.size(); ++i) {
    text += (i + 1 == folders.size() ? " and " : ", ") + folders[i];
  }
  return text;
}

std::string CodeBundleFoldersText(const std::string& subfolder) {
  std::vector<std::string> folders;
  for (const std::string& folder : CodeBundleSearchFolders()) {
    folders.push_back(AppendPathComponent(folder, subfolder));
  }
  return FolderListText(folders);
}

absl::Status GetResourceContents(const std::string& path, std::string* output) {
  return GetResourceContents(path, CodeBundleSearchFolders(), output);
}

absl::Status GetResourceContents(const std::string& path,
                                 const std::vector<std::string>& bundle_folders,
                                 std::string* output) {
  ASSIGN_OR_RETURN(std::string full_path, PathToResourceAsFile(path, bundle_folders));
  std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(full_path.c_str(), "r"), &std::fclose);
  const absl::Status cannot_open = absl::InternalError("cannot open file: " + full_path);
  if (stream == nullptr) return cannot_open;
  std::string contents;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), stream.get())) > 0) contents.append(buffer, n);
  // A directory opens but does not read; a device error stops the read early.
  if (std::ferror(stream.get())) return cannot_open;
  *output = std::move(contents);
  return absl::OkStatus();
}

}  // namespace kaldren
