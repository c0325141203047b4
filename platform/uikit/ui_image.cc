/*
 * Keeps test-controlled image state: missing symbol names, saved photos and a save error share one
 * mutex, while image contexts form a per-thread stack. Drawing contexts are owned by that stack,
 * and taking an image copies the innermost one. Saving reads the error and records the image under
 * one lock, writes the file outside it, then posts the completion to the main queue.
 */
#include "platform/uikit/ui_image.h"

#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/objc/null_argument.h"
#include "platform/uikit/photo_album.h"
#include "platform/uikit/ui_view.h"

namespace platform::uikit {
namespace {

struct Shared {
  std::mutex mutex;
  std::set<std::string> missing_symbols;
  std::vector<std::shared_ptr<UIImage>> saved;
  std::shared_ptr<NSError> save_error;
};

Shared& TheShared() {
  // Allocated once and never deleted, so it stays usable while the process exits.
  static Shared* shared = new Shared;
  return *shared;
}

thread_local std::vector<std::unique_ptr<UIImage>> contexts;

}  // namespace

void SetMissingSystemSymbols(std::set<std::string> names) {
  std::lock_guard<std::mutex> lock(TheShared().mutex);
  TheShared().missing_symbols = std::move(names);
}

// The pointer is owned by the stack and is invalid once UIGraphicsEndImageContext pops it.
UIImage* CurrentImageContext() { return contexts.empty() ? nullptr : contexts.back().get(); }

std::vector<std::shared_ptr<UIImage>> SavedPhotos() {
  std::lock_guard<std::mutex> lock(TheShared().mutex);
  return TheShared().saved;
}

void SetPhotoSaveError(std::shared_ptr<NSError> error) {
  std::lock_guard<std::mutex> lock(TheShared().mutex);
  TheShared().save_error = std::move(error);
}

void ClearSavedPhotos() {
  std::lock_guard<std::mutex> lock(TheShared().mutex);
  TheShared().saved.clear();
}

}  // namespace platform::uikit

std::shared_ptr<UIImage> UIImage::systemImageNamed(const std::string& name) {
  auto& shared = platform::uikit::TheShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Any other name yields a 24 by 24 image that carries the name.
  if (name.empty() || shared.missing_symbols.count(name) > 0) return nullptr;
  return std::make_shared<UIImage>(CGSizeMake(24, 24), name);
}

std::vector<std::shared_ptr<UIView>> UIImage::drawnViews() const {
  std::vector<std::shared_ptr<UIView>> views;
  // A view that is gone stays as a null element, so positions keep the drawing order.
  for (const auto& weak : drawn_) views.push_back(weak.lock());
  return views;
}

void UIGraphicsBeginImageContext(CGSize size) {
  platform::uikit::contexts.push_back(std::make_unique<UIImage>(size, ""));
}

std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext() {
  UIImage* current = platform::uikit::CurrentImageContext();
  if (current == nullptr) return nullptr;
  // The result is a separate image, so drawing into the context afterwards does not change it.
  auto image = std::make_shared<UIImage>(current->size(), "");
  for (const auto& view : current->drawnViews()) image->AddDrawnView(view);
  return image;
}

void UIGraphicsEndImageContext() {
  if (!platform::uikit::contexts.empty()) platform::uikit::contexts.pop_back();
}

void UIImageWriteToSavedPhotosAlbum(
    std::shared_ptr<UIImage> image,
    std::function<void(std::shared_ptr<UIImage>, std::shared_ptr<NSError>)> completion) {
  platform::objc::RequireArgument(image, "UIImageWriteToSavedPhotosAlbum", "image");
  auto& shared = platform::uikit::TheShared();
  std::shared_ptr<NSError> error;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // The error is read and the image recorded under one lock, so a concurrent SetPhotoSaveError
    // applies to the whole save.
    error = shared.save_error;
    if (error == nullptr) shared.saved.push_back(image);
  }
  if (error == nullptr) platform::uikit::internal::WriteToPhotoAlbumFolder(*image);
  if (!completion) return;
  // The completion gets the image and the error read above, even if the error is changed before it
  // runs.
  dispatch_async(dispatch_get_main_queue(),
                 [completion = std::move(completion), image, error] { completion(image, error); });
}
