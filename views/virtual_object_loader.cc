/*
 * Loads VirtualObjects from the main bundle, from scene files, and from zip archives fetched over
 * HTTP. It keeps two records behind mutex_: every object it made, in making order, and each
 * download address with the object it produced. Bundle and folder loads end in getObject, which
 * records the object and loads it. A download starts in loadObjectFromURL and ends on the
 * session's callback in DidDownload, which copies the file into its own folder, unpacks it there,
 * loads the first top-level scene and then records the address.
 */
#include "views/virtual_object_loader.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_url_response.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/console.h"
#include "platform/zipfoundation/unzip.h"

// Created through std::make_shared so that a shared_ptr owns the loader, which loadObjectFromURL
// needs before it can start a download.
std::shared_ptr<VirtualObjectLoader> VirtualObjectLoader::init() {
  return std::make_shared<VirtualObjectLoader>();
}

std::shared_ptr<VirtualObject> VirtualObjectLoader::loadObject(const std::string& itemName,
                                                               const std::string& directory) {
  // The type is fixed to "scn": loadObject("chair", "art.scnassets") asks the bundle for chair.scn
  // in art.scnassets.
  return loadObjectFromLocal(itemName, "scn", directory);
}

std::shared_ptr<VirtualObject> VirtualObjectLoader::loadObjectFromLocal(const std::string& name,
                                                                        const std::string& type,
                                                                        const std::string& path) {
  const std::optional<std::string> file = NSBundle::mainBundle()->pathForResource(name, type, path);
  if (!file.has_value()) {
    print("file not found");
    return nullptr;
  }
  return getObject(NSURL::fileURLWithPath(*file));
}

std::shared_ptr<VirtualObject> VirtualObjectLoader::getObject(
    const std::shared_ptr<NSURL>& fullPath) {
  std::shared_ptr<VirtualObject> object = VirtualObject::initWithURL(fullPath);
  if (object == nullptr) {
    print("wasn't able to create object");
    return nullptr;
  }
  {
    // The object is recorded before load() runs, and load() runs after the lock is released, so
    // the lock is never held while loading.
    std::lock_guard<std::mutex> lock(mutex_);
    currently_loaded_objects_.push_back(object);
  }
  object->load();
  return object;
}

void VirtualObjectLoader::loadObjectFromURL(const std::string& url, Finished finished) {
  // Both checks throw on the caller's thread before the map lookup and URL parsing. An empty
  // finished, or a loader no shared_ptr owns, is therefore refused even for an address answered
  // from memory or for text that forms no URL.
  platform::objc::RequireArgument(finished, "VirtualObjectLoader::loadObjectFromURL", "finished");
  // The download's completion keeps the loader: refused before anything starts.
  auto self = platform::objc::OwnedSelf(this, "VirtualObjectLoader::loadObjectFromURL");
  std::shared_ptr<VirtualObject> known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = used_temporary_urls_.find(url);
    // Copied out under the lock and used after it, so finished may call back into the loader
    // without deadlocking.
    if (it != used_temporary_urls_.end()) known = it->second;
  }
  if (known != nullptr) {
    print("we have same object loaded");
    finished(known, true);
    return;
  }
  // Returns without calling finished and without printing anything.
  if (NSURL::URLWithString(url) == nullptr) return;

  // Each call makes a new default-configured session; the request uses the protocol's cache policy
  // and a 60 second timeout.
  auto session = NSURLSession::sessionWithConfiguration(
      NSURLSessionConfiguration::defaultSessionConfiguration());
  auto request =
      NSURLRequest::requestWithURL(url, NSURLRequestUseProtocolCachePolicy, /*timeoutInterval=*/60);
  auto task = session->downloadTaskWithRequest(
      request, [self = std::move(self), url, finished = std::move(finished)](
                   const std::string& location, std::shared_ptr<NSURLResponse> response,
                   std::shared_ptr<NSError> error) {
        self->DidDownload(url, location, response, error, finished);
      });
  task->resume();
}

void VirtualObjectLoader::DidDownload(const std::string& url, const std::string& location,
                                      const std::shared_ptr<NSURLResponse>& response,
                                      const std::shared_ptr<NSError>& error,
                                      const Finished& finished) {
  if (location.empty() || error != nullptr) {
    print("Error took place while downloading a file. Error description: " +
          (error != nullptr ? error->localizedDescription() : std::string()));
    finished(nullptr, false);
    return;
  }
  // The status code is only printed, never checked, so a 404 body is still copied and then fails
  // at unpacking.
  if (auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(response)) {
    print("Successfully downloaded. Status code: " + std::to_string(http->statusCode()));
  }
  // The session's temporary file is copied into a folder named after that file, so separate
  // downloads get separate folders.
  const std::shared_ptr<NSURL> archive = saveObjectInOwnFolder(NSURL::fileURLWithPath(location));
  if (archive == nullptr) {
    print("Failed to move object to temp folder");
    finished(nullptr, false);
    return;
  }
  // An unpack failure and a folder with no top-level scene both fall through to the same failure
  // line below.
  if (unzipObject(archive)) {
    if (auto object = getObjectFromFolder(archive->URLByDeletingLastPathComponent())) {
      // Recorded before `finished` runs, so that a completion asking for the same address
      // again is answered from memory instead of downloading it a second time.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Assignment replaces any earlier entry, so when two downloads of one address overlap, the
        // later success wins.
        used_temporary_urls_[url] = object;
      }
      finished(object, true);
      return;
    }
  }
  print("Failed to get 3d object from folder");
  finished(nullptr, false);
}

std::shared_ptr<NSURL> VirtualObjectLoader::TemporaryFolderURL() const {
  const auto documents = file_manager_->URLsForDirectory(NSDocumentDirectory, NSUserDomainMask);
  if (documents.empty()) return nullptr;
  return documents.front()->URLByAppendingPathComponent(temporary_folder_, true);
}

std::shared_ptr<NSURL> VirtualObjectLoader::saveObjectInOwnFolder(
    const std::shared_ptr<NSURL>& tempFilePath) {
  // The temporary file's name without its extension names both the folder and the archive:
  // /tmp/X7.tmp gives TEMP/X7/X7.zip, TEMP being the temporary folder.
  const std::string name = tempFilePath->URLByDeletingPathExtension()->lastPathComponent();
  const std::shared_ptr<NSURL> temporary = TemporaryFolderURL();
  if (temporary == nullptr) {
    print("Unable to create directory: no Documents folder");
    return nullptr;
  }
  const std::shared_ptr<NSURL> folder = temporary->URLByAppendingPathComponent(name, true);
  const std::shared_ptr<NSURL> destination = folder->URLByAppendingPathComponent(name + ".zip");
  std::shared_ptr<NSError> error;
  // Because of the short-circuit, the copy runs only once the directory exists; a failed copy
  // still prints the directory message, with the copy's error.
  if (!file_manager_->createDirectoryAtPath(folder->path(), true, {}, &error) ||
      !file_manager_->copyItemAtURL(*tempFilePath, *destination, &error)) {
    print("Unable to create directory " + (error != nullptr ? error->description() : std::string()));
    return nullptr;
  }
  return destination;
}

bool VirtualObjectLoader::unzipObject(const std::shared_ptr<NSURL>& zippedFileURL) {
  const std::shared_ptr<NSURL> destination = zippedFileURL->URLByDeletingLastPathComponent();
  std::shared_ptr<NSError> error;
  if (!unzipItem(*file_manager_, *zippedFileURL, *destination, /*skipCRC32=*/true, &error)) {
    print("Extraction of ZIP archive failed with error:" + error->description());
    return false;
  }
  return true;
}

std::shared_ptr<VirtualObject> VirtualObjectLoader::getObjectFromFolder(
    const std::shared_ptr<NSURL>& folderURL) {
  std::shared_ptr<NSError> error;
  // Lists only the folder's own entries, so a scene inside a sub-folder of the archive is never
  // found.
  const auto contents = file_manager_->contentsOfDirectoryAtURL(*folderURL, 0, &error);
  if (!contents.has_value()) {
    print("Error while enumerating files " + folderURL->absoluteString() + ": " +
          error->localizedDescription());
    return nullptr;
  }
  for (const std::shared_ptr<NSURL>& entry : *contents) {
    // The first scene in listing order wins; the .zip beside it never matches.
    if (entry->pathExtension() == "scn") return getObject(entry);
  }
  return nullptr;
}

void VirtualObjectLoader::unloadObject(const std::string& withName) {
  std::vector<std::shared_ptr<VirtualObject>> matching;  // last recorded first
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& objects = currently_loaded_objects_;
    // Walks backwards so that erasing entry i leaves the indices still to visit unchanged; this
    // also puts the last recorded match first.
    for (size_t i = objects.size(); i-- > 0;) {
      if (objects[i] != nullptr && objects[i]->modelName() == withName) {
        matching.push_back(objects[i]);
        objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Unloading runs without the loader's lock held.
  for (const auto& object : matching) object->unload();
}

void VirtualObjectLoader::deleteTempFolder() {
  const std::shared_ptr<NSURL> folder = TemporaryFolderURL();
  std::shared_ptr<NSError> error;
  // Removes the whole temporary folder, taking every download's files with it; the address map
  // keeps its objects.
  if (folder != nullptr && file_manager_->removeItemAtURL(*folder, &error)) {
    print("temp folder is removed");
  } else {
    print("Folder was not deleted: " +
          (error != nullptr ? error->description() : std::string("no Documents folder")));
  }
}

std::vector<std::shared_ptr<VirtualObject>> VirtualObjectLoader::currentlyLoadedObjects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so later changes do not touch the caller's snapshot.
  return currently_loaded_objects_;
}
