// The Metal pixel format in which a pixel-buffer plane is seen as a texture, for the Core Video
// formats the GPU layer and the model runners hand to Metal.
//
//   MTLPixelFormat format = MTLPixelFormatInvalid;
//   if (pellumo::MetalPixelFormatForPlane(CVPixelBufferGetPixelFormatType(buffer), plane,
//                                         &format) != pellumo::PlaneMapping::kMapped) {
//     ... no texture for this plane ...
//   }
//
// Keyed by the buffer's own format code: 'fdep', which GPU buffers read as 'L00f', has no
// texture here. Single-plane formats have plane 0 only; the two-plane 4:2:0 formats have plane
// 0 (luma, one channel) and plane 1 (chroma, two channels).
#ifndef GPU_METAL_PIXEL_FORMAT_H_
#define GPU_METAL_PIXEL_FORMAT_H_

#include <cstddef>

#include "platform/corefoundation/object.h"
#include "platform/metal/types.h"

namespace pellumo {

enum class PlaneMapping { kMapped, kInvalidPlane, kInvalidFormat };

// Sets *format and answers kMapped, or answers why there is no format (and leaves *format).
PlaneMapping MetalPixelFormatForPlane(OSType pixel_format, size_t plane, MTLPixelFormat* format);

}  // namespace pellumo

#endif  // GPU_METAL_PIXEL_FORMAT_H_
