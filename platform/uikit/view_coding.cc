/*
 * Writes a view's frame into a coder as four named doubles and reads it back, giving none when the
 * coder is null or its decoding has failed.
 */
#include "platform/uikit/view_coding.h"

#include "platform/objc/null_argument.h"

namespace platform::uikit {

void EncodeViewFrame(NSCoder* coder, CGRect frame) {
  platform::objc::RequireArgument(coder, "EncodeViewFrame", "coder");
  // These four keys must match the ones DecodeViewFrame reads.
  coder->encodeDouble(frame.origin.x, "UIFrameX");
  coder->encodeDouble(frame.origin.y, "UIFrameY");
  coder->encodeDouble(frame.size.width, "UIFrameWidth");
  coder->encodeDouble(frame.size.height, "UIFrameHeight");
}

std::optional<CGRect> DecodeViewFrame(NSCoder* coder) {
  // Checking before reading stops an already-failed coder from yielding a frame of default values.
  if (coder == nullptr || coder->error() != nullptr) return std::nullopt;
  const CGRect frame = CGRectMake(
      coder->decodeDoubleForKey("UIFrameX"), coder->decodeDoubleForKey("UIFrameY"),
      coder->decodeDoubleForKey("UIFrameWidth"), coder->decodeDoubleForKey("UIFrameHeight"));
  // A key of another kind fails the decoding.
  if (coder->error() != nullptr) return std::nullopt;
  return frame;
}

}  // namespace platform::uikit
