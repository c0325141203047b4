/*
 * Chooses the Metal pixel format for one plane of a CoreVideo pixel format, and reports through
 * PlaneMapping whether the format and plane are known.
 */
#include "gpu/metal_pixel_format.h"

#include "platform/corevideo/pixel_format.h"

namespace pellumo {

// Single-plane formats write *format first and then accept only plane 0, so *format is already set
// when kInvalidPlane is returned. The bi-planar formats check the plane first and write nothing on
// failure, and neither does an unknown format.
PlaneMapping MetalPixelFormatForPlane(OSType pixel_format, size_t plane, MTLPixelFormat* format) {
  switch (pixel_format) {
    case kCVPixelFormatType_32BGRA:
      *format = MTLPixelFormatBGRA8Unorm;
      break;
    case kCVPixelFormatType_64RGBAHalf:
      *format = MTLPixelFormatRGBA16Float;
      break;
    case kCVPixelFormatType_OneComponent8:
      // An integer format: shaders read the bytes as they are.
      *format = MTLPixelFormatR8Uint;
      break;
    case kCVPixelFormatType_OneComponent32Float:
      *format = MTLPixelFormatR32Float;
      break;
    case kCVPixelFormatType_TwoComponent16Half:
      *format = MTLPixelFormatRG16Float;
      break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      if (plane > 1) return PlaneMapping::kInvalidPlane;
      *format = plane == 0 ? MTLPixelFormatR8Unorm : MTLPixelFormatRG8Unorm;
      return PlaneMapping::kMapped;
    default:
      return PlaneMapping::kInvalidFormat;
  }
  return plane == 0 ? PlaneMapping::kMapped : PlaneMapping::kInvalidPlane;
}

}  // namespace pellumo
