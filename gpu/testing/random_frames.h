// Test helper: pixel buffers of random bytes, for comparing two ways of reading a frame.

#ifndef GPU_TESTING_RANDOM_FRAMES_H_
#define GPU_TESTING_RANDOM_FRAMES_H_

#include <cstdint>
#include <random>

#include "gpu/cf_holder.h"
#include "gpu/gpu_buffer.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/corevideo/pixel_format.h"

namespace pellumo::testing {

// A 'BGRA' frame (alpha 255) or a 4:2:0 Y'CbCr frame of `ycbcr_format` whose bytes, padding
// included, come from `seed`.
inline GpuBuffer RandomFrame(int width, int height, bool ycbcr, uint32_t seed,
                             OSType ycbcr_format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
  std::mt19937 random(seed);
  CVPixelBufferRef raw = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, width, height,
                          ycbcr ? ycbcr_format : kCVPixelFormatType_32BGRA, nullptr,
                          &raw) != kCVReturnSuccess) {
    return GpuBuffer();
  }
  CVPixelBufferLockBaseAddress(raw, 0);
  const size_t planes = ycbcr ? 2 : 1;
  for (size_t p = 0; p < planes; ++p) {
    auto* base = static_cast<uint8_t*>(ycbcr ? CVPixelBufferGetBaseAddressOfPlane(raw, p)
                                             : CVPixelBufferGetBaseAddress(raw));
    const size_t bytes_per_row =
        ycbcr ? CVPixelBufferGetBytesPerRowOfPlane(raw, p) : CVPixelBufferGetBytesPerRow(raw);
    const size_t rows = ycbcr ? CVPixelBufferGetHeightOfPlane(raw, p) : height;
    for (size_t i = 0; i < rows * bytes_per_row; ++i) {
      base[i] = (!ycbcr && i % 4 == 3) ? 255 : static_cast<uint8_t>(random());
    }
  }
  CVPixelBufferUnlockBaseAddress(raw, 0);
  return GpuBuffer(MakeCFHolderAdopting(raw));
}

// Sizes and formats of frames of one row or column: 'BGRA' ones, and 4:2:0 Y'CbCr ones of
// either range, which have no chroma texel to sample.
struct FrameKind {
  int width, height;
  OSType format;

  bool ycbcr() const { return format != kCVPixelFormatType_32BGRA; }
};
inline constexpr FrameKind kFramesWithASideOfOne[] = {
    {8, 1, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
    {1, 8, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
    {1, 1, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
    {8, 1, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {1, 8, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {1, 1, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {8, 1, kCVPixelFormatType_32BGRA},
    {1, 8, kCVPixelFormatType_32BGRA},
};

// "BGRA", "420f" or "420v": the formats RandomFrame makes, for naming cases.
inline const char* FormatName(OSType format) {
  return format == kCVPixelFormatType_32BGRA                        ? "BGRA"
         : format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ? "420f"
                                                                    : "420v";
}

}  // namespace pellumo::testing

#endif  // GPU_TESTING_RANDOM_FRAMES_H_
