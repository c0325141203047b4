/*
 * Resolves a configured model path to its bytes. The path is first joined to the asset base. When
 * an asset registry is given, the registry's path replaces it entirely. The result is then read
 * from the embedded-file table for an embedded path, or as a resource otherwise.
 */
#include "face_ml/model_file_lookup.h"

#include "base/status_macros.h"
#include "face_ml/embedded_files.h"
#include "face_ml/file_path.h"
#include "face_ml/resource_util.h"

namespace pellumo {
namespace sorvanti {

absl::Status ReadModelFile(const std::string& asset_base, const std::string& path,
                           const quorrel::effect::AssetRegistry* asset_registry,
                           std::string* contents) {
  // This form searches the folders where the code bundle is looked for at the time of the call.
  return ReadModelFile(asset_base, path, asset_registry, kaldren::CodeBundleSearchFolders(),
                       contents);
}

absl::Status ReadModelFile(const std::string& asset_base, const std::string& path,
                           const quorrel::effect::AssetRegistry* asset_registry,
                           const std::vector<std::string>& bundle_folders, std::string* contents) {
  using research::sorvanti::api::EmbeddedFiles;
  std::string full_path = file::JoinPath(asset_base, path);
  if (asset_registry != nullptr) {
    absl::optional<std::string> resolved_path = asset_registry->GetPathForAsset(path);
    // The registry is asked with the configured path, not the joined one, so the asset base plays
    // no part once a registry is given.
    RET_CHECK(resolved_path) << "Could not get path for asset: " << path;
    full_path = *resolved_path;
  }
  if (EmbeddedFiles::IsEmbeddedPath(full_path)) {
    absl::optional<std::string_view> span = EmbeddedFiles::Get(full_path);
    // A miss returns before the assign, so `contents` keeps whatever it held.
    RET_CHECK(span) << "Can't find embedded file with path " << full_path;
    contents->assign(span->data(), span->size());
    return absl::OkStatus();
  }
  return kaldren::GetResourceContents(full_path, bundle_folders, contents);
}

}  // namespace sorvanti
}  // namespace pellumo
