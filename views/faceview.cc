/*
 * Builds a container view that, where face tracking is supported, holds one ARKitFaceView. Every
 * factory goes through initWithFrame, which makes the shared_ptr owner before calling
 * chooseFramework, because that call refuses a container nothing owns.
 */
#include "views/faceview.h"

#include "platform/arkit/ar_session.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/console.h"
#include "platform/uikit/view_coding.h"
#include "views/arkit_face_view.h"

std::shared_ptr<Faceview> Faceview::init() { return initWithFrame(CGRectZero); }

std::shared_ptr<Faceview> Faceview::initWithFrame(CGRect frame) {
  auto container = std::make_shared<Faceview>(frame);
  container->chooseFramework();
  return container;
}

std::shared_ptr<Faceview> Faceview::initWithCoder(NSCoder* coder) {
  std::optional<CGRect> frame = platform::uikit::DecodeViewFrame(coder);
  // A coder yielding no frame gives null, and no container is made.
  if (!frame.has_value()) return nullptr;
  return initWithFrame(*frame);
}

void Faceview::chooseFramework() {
  // The face view keeps its container: refused before anything is made.
  platform::objc::OwnedSelf(this, "Faceview::chooseFramework");
  if (!ARFaceTrackingConfiguration::isSupported()) {
    print("not supported on your model");
    return;
  }
  addSubview(ARKitFaceView::init());
}
