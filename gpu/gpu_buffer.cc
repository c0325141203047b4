/*
 * Implements GpuBuffer's two shapes: a plain handle on one CoreVideo pixel buffer, and an oriented
 * view that keeps a plain buffer plus an orientation in a shared View. Size and format queries
 * branch on whether view_ is set. A view reports the upright sizes worked out once in
 * OrientedView, and its format is always BGRA. The upright pixels are made only when first asked
 * for, by DrawOrientedOnCpu, which locks the stored buffer, reads it through DescribeStoredPicture
 * and StoredTexelBgra, and writes a new BGRA buffer texel by texel.
 */
#include "gpu/gpu_buffer.h"

#include <mutex>

#include "base/logging.h"
#include "platform/corevideo/pixel_format.h"

namespace pellumo {

// Held by shared_ptr, so every copy of a view shares one View and with it one drawn flag and one
// upright buffer.
struct GpuBuffer::View {
  GpuBuffer stored;
  FrameOrientation orientation;
  int width = 0;  // upright
  int height = 0;
  // Guards the single drawing of upright across all copies, even when several threads call
  // pixel_buffer() at once.
  std::once_flag drawn;
  CFHolder<CVPixelBufferRef> upright;
};

GpuBuffer GpuBuffer::OrientedView(const GpuBuffer& stored, const FrameOrientation& orientation) {
  // Views never nest: stored is always a plain buffer, so stored() of a view needs no further
  // unwrapping.
  CHECK(stored && !stored.is_view()) << "an oriented view needs a plain buffer";
  GpuBuffer view;
  view.view_ = std::make_shared<View>();
  view.view_->stored = stored;
  view.view_->orientation = orientation;
  // Example: a 1920 x 1080 camera buffer with an orientation that swaps sides gives a view 1080
  // wide and 1920 high.
  const bool swap = orientation.SwapsSides();
  view.view_->width = swap ? stored.height() : stored.width();
  view.view_->height = swap ? stored.width() : stored.height();
  return view;
}

int GpuBuffer::width() const {
  return view_ != nullptr ? view_->width : static_cast<int>(CVPixelBufferGetWidth(*pixel_buffer_));
}

int GpuBuffer::height() const {
  return view_ != nullptr ? view_->height
                          : static_cast<int>(CVPixelBufferGetHeight(*pixel_buffer_));
}

GpuBufferFormat GpuBuffer::format() const {
  // A view is described by its upright picture, which DrawOrientedOnCpu always makes as BGRA,
  // whatever the stored format.
  if (view_ != nullptr) return GpuBufferFormat::kFormatBGRA;
  return GpuBufferFormatForCVPixelFormat(CVPixelBufferGetPixelFormatType(*pixel_buffer_));
}

const GpuBuffer& GpuBuffer::stored() const { return view_ != nullptr ? view_->stored : *this; }

FrameOrientation GpuBuffer::orientation() const {
  return view_ != nullptr ? view_->orientation : FrameOrientation{};
}

// Only reached when view_ is set; a plain buffer hands out its own buffer in pixel_buffer().
CVPixelBufferRef GpuBuffer::UprightPixelBuffer() const {
  View& view = *view_;
  // call_once also makes a failed draw final: the empty holder is kept, and no later call draws
  // again.
  std::call_once(view.drawn, [&view] {
    view.upright = DrawOrientedOnCpu(view.stored.pixel_buffer(), view.orientation);
    if (!view.upright) LOG(ERROR) << "could not draw the upright picture of an oriented frame";
  });
  return *view.upright;
}

bool DescribeStoredPicture(CVPixelBufferRef locked, StoredPicture* picture) {
  const OSType format = CVPixelBufferGetPixelFormatType(locked);
  picture->width = static_cast<int>(CVPixelBufferGetWidth(locked));
  picture->height = static_cast<int>(CVPixelBufferGetHeight(locked));
  if (format == kCVPixelFormatType_32BGRA) {
    picture->ycbcr = false;
    picture->texels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(locked));
    picture->bytes_per_row = CVPixelBufferGetBytesPerRow(locked);
    return picture->texels != nullptr;
  }
  // Only the two biplanar 4:2:0 Y'CbCr layouts pass; plane 0 holds luma and plane 1 the
  // interleaved chroma.
  if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
      format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    return false;
  }
  picture->texels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(locked, 0));
  picture->bytes_per_row = CVPixelBufferGetBytesPerRowOfPlane(locked, 0);
  picture->SetChroma(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(locked, 1)),
                     CVPixelBufferGetBytesPerRowOfPlane(locked, 1));
  // The chroma sizes come from SetChroma; requiring both to be above zero is what turns away a
  // buffer too small for a chroma texel.
  return picture->texels != nullptr && picture->chroma != nullptr && picture->chroma_width > 0 &&
         picture->chroma_height > 0;
}

CFHolder<CVPixelBufferRef> DrawOrientedOnCpu(CVPixelBufferRef stored,
                                             const FrameOrientation& orientation) {
  if (stored == nullptr) return {};
  // The read-only lock covers every read of stored; the unlock below runs on every path past this
  // point, including a failure to describe or to create.
  CVPixelBufferLockBaseAddress(stored, kCVPixelBufferLock_ReadOnly);
  CFHolder<CVPixelBufferRef> upright;
  StoredPicture picture;
  if (DescribeStoredPicture(stored, &picture)) {
    const bool swap = orientation.SwapsSides();
    const int width = swap ? picture.height : picture.width;
    const int height = swap ? picture.width : picture.height;
    CVPixelBufferRef created = nullptr;
    if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr,
                            &created) == kCVReturnSuccess) {
      upright = MakeCFHolderAdopting(created);
      // The map works backwards: for each destination texel (x, y) of the upright buffer it gives
      // the source coordinates in the stored picture, so each output texel is written once.
      const TexelMap map = MakeTexelMap(orientation, picture.width, picture.height);
      CVPixelBufferLockBaseAddress(created, 0);
      auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(created));
      const size_t bytes_per_row = CVPixelBufferGetBytesPerRow(created);
      for (int y = 0; y < height; ++y) {
        // Rows are stepped by the new buffer's own bytes_per_row, which can exceed 4 * width when
        // CoreVideo pads rows.
        uint8_t* row = base + static_cast<size_t>(y) * bytes_per_row;
        for (int x = 0; x < width; ++x) {
          const uint32_t texel = StoredTexelBgra(picture, map.SourceX(x, y), map.SourceY(x, y));
          std::memcpy(row + 4 * static_cast<ptrdiff_t>(x), &texel, 4);
        }
      }
      CVPixelBufferUnlockBaseAddress(created, 0);
    }
  }
  CVPixelBufferUnlockBaseAddress(stored, kCVPixelBufferLock_ReadOnly);
  return upright;
}

}  // namespace pellumo
