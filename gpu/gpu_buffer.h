// pellumo::GpuBuffer: the payload of GPU image streams, a handle on one pixel buffer.
//
//   pellumo::GpuBuffer frame(pixel_buffer);          // retains the buffer
//   graph.AddPacketToInputStream("input_video", kaldren::MakePacket<pellumo::GpuBuffer>(frame)
//                                                   .At(kaldren::Timestamp(t)));
//   frame.width(); frame.format();                   // GpuBufferFormat::kFormatBGRA, ...
//
// Copies share the pixel buffer (each holds one reference); the last one to go releases it.
// GL reads and renders into the buffer through a texture cache and Metal through a Metal
// texture cache, so no pixels are copied on the way.
//
// An oriented view stands for a stored 'BGRA' or 4:2:0 Y'CbCr buffer turned and mirrored as
// the GL scaler draws it (frame_orientation.h), without the drawing: its size and format are
// those of the upright 'BGRA' picture, readers that resample the frame anyway read stored()
// through orientation(), and pixel_buffer() draws the upright picture on the CPU at its first
// call (once for all copies) for readers that need a plain buffer.
//
//   pellumo::GpuBuffer upright = pellumo::GpuBuffer::OrientedView(camera, {.rotation = 270});
//   upright.width();                                 // the camera frame's height
//   upright.stored().pixel_buffer();                 // the camera's buffer, as it is

#ifndef GPU_GPU_BUFFER_H_
#define GPU_GPU_BUFFER_H_

#include <memory>
#include <utility>

#include "gpu/cf_holder.h"
#include "gpu/frame_orientation.h"
#include "gpu/gpu_buffer_format.h"
#include "platform/corevideo/pixel_buffer.h"

namespace pellumo {

class GpuBuffer {
 public:
  GpuBuffer() = default;
  // Retains `pixel_buffer`.
  explicit GpuBuffer(CVPixelBufferRef pixel_buffer) : pixel_buffer_(pixel_buffer) {}
  // Takes over the holder's reference (buffers from pools).
  explicit GpuBuffer(CFHolder<CVPixelBufferRef> pixel_buffer)
      : pixel_buffer_(std::move(pixel_buffer)) {}

  // The view of `stored` (a plain buffer of format kFormatBGRA, kFormat420v or kFormat420f,
  // the latter at least 2 x 2) turned and mirrored by `orientation`.
  static GpuBuffer OrientedView(const GpuBuffer& stored, const FrameOrientation& orientation);

  // Not retained for the caller. For an oriented view, the upright 'BGRA' buffer, drawn at the
  // first call; null (and an ERROR line) when it cannot be made.
  CVPixelBufferRef pixel_buffer() const {
    return view_ == nullptr ? *pixel_buffer_ : UprightPixelBuffer();
  }
  int width() const;
  int height() const;
  GpuBufferFormat format() const;

  // Whether this is an oriented view; the buffer as stored (this one unless it is a view) and
  // the orientation that makes it upright (none unless it is a view).
  bool is_view() const { return view_ != nullptr; }
  const GpuBuffer& stored() const;
  FrameOrientation orientation() const;

  explicit operator bool() const { return static_cast<bool>(pixel_buffer_) || view_ != nullptr; }

 private:
  struct View;

  CVPixelBufferRef UprightPixelBuffer() const;

  CFHolder<CVPixelBufferRef> pixel_buffer_;
  std::shared_ptr<View> view_;
};

// The upright 'BGRA' picture of `stored` (as StoredTexelBgra reads it) turned by `orientation`,
// in a new buffer; null when `stored` is no 'BGRA' or 4:2:0 Y'CbCr buffer, is a Y'CbCr buffer
// with a side of 1 (no whole chroma texel), or the new buffer cannot be made.
CFHolder<CVPixelBufferRef> DrawOrientedOnCpu(CVPixelBufferRef stored,
                                             const FrameOrientation& orientation);

// The picture of a 'BGRA' or 4:2:0 Y'CbCr pixel buffer whose base address is locked; false for
// other formats and for a Y'CbCr buffer with a side of 1, which has no whole chroma texel.
bool DescribeStoredPicture(CVPixelBufferRef locked, StoredPicture* picture);

}  // namespace pellumo

#endif  // GPU_GPU_BUFFER_H_
