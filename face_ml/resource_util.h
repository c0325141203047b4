// Resource files of the framework: relative paths name files in the resource folder of the
// bundle that holds the framework's code, absolute paths name themselves.
//
//   std::string contents;
//   RETURN_IF_ERROR(kaldren::GetResourceContents("face_detector.tflite", &contents));

#ifndef FACE_ML_RESOURCE_UTIL_H_
#define FACE_ML_RESOURCE_UTIL_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "base/statusor.h"

namespace kaldren {

// The full path of a resource. An absolute path is returned unchanged, without testing that
// it exists. A relative path is looked up in the bundle's resource folder, then retried with
// its part after the last "/" or "\"; a hit is logged at INFO ("Successfully loaded: " and the
// path that hit). Every lookup that misses writes an ERROR line naming the full path it tried,
// also a first try that the retry then recovers; a miss of both is INTERNAL
// "cannot find file: " and the full path of the first try, the place the path names (a model
// "Face.bundle/face.tflite" is missing from Face.bundle, not from the top of the code's bundle).
// A path that is not found at all also gets one ERROR line for whoever installed the
// resources, made by CannotFindInBundleText: the file, its bundle (the "<name>.bundle" folder
// the path goes through, else the folder of the code) and the folders looked in, in every
// folder the code's bundle was looked for (platform::foundation::CodeBundleSearchFolders): an
// installed library whose data folder is missing names that folder as well as its own, and a
// folder set with SetCodeBundlePath that does not exist is named too.
util::StatusOr<std::string> PathToResourceAsFile(const std::string& path);

// The folders the code's bundle is looked for in now, in order
// (platform::foundation::CodeBundleSearchFolders of this code). A loader that reads its files
// later, on a thread of its own, takes them as it is made and resolves its paths through them,
// so that its files come from the bundle that was set then, whatever SetCodeBundlePath names
// by the time it reads.
std::vector<std::string> CodeBundleSearchFolders();

// PathToResourceAsFile with the code's bundle looked for in `bundle_folders` (as
// CodeBundleSearchFolders gave them) instead of where it is looked for now.
util::StatusOr<std::string> PathToResourceAsFile(const std::string& path,
                                                 const std::vector<std::string>& bundle_folders);

// The text of the ERROR line for a resource that is missing from its place:
//   Cannot find "<file>" in bundle "<bundle>" (looked in <folders>)
std::string CannotFindInBundleText(const std::string& file, const std::string& bundle,
                                   const std::string& folders);

// `folders` as CannotFindInBundleText lists them: "a", "a and b", "a, b and c"; when there is
// none, "no folder: no bundle holds the code".
std::string FolderListText(const std::vector<std::string>& folders);

// The folder list of a resource looked for in `subfolder` of the code's bundle: `subfolder` of
// every folder that bundle was looked for in (see PathToResourceAsFile).
std::string CodeBundleFoldersText(const std::string& subfolder);

// Reads the whole resource into `output`. A file that cannot be opened or read is INTERNAL
// "cannot open file: " and its full path; `output` is then left unchanged.
absl::Status GetResourceContents(const std::string& path, std::string* output);
// The same, with relative paths resolved through `bundle_folders` (see PathToResourceAsFile).
absl::Status GetResourceContents(const std::string& path,
                                 const std::vector<std::string>& bundle_folders,
                                 std::string* output);

}  // namespace kaldren

#endif  // FACE_ML_RESOURCE_UTIL_H_
