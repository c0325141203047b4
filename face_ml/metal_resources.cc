/*
 * Wraps the Core Video and Metal handles the GPU pipeline uses: page-rounded shared-memory
 * buffers, textures created from pixel buffers through a texture cache, an owning cache wrapper,
 * and command buffers with three ways to submit. Each Make reports failure as an error status
 * rather than returning a null handle.
 */
#include "face_ml/metal_resources.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "base/status_macros.h"
#include "gpu/metal_pixel_format.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/objc/nil.h"

namespace research {
namespace sorvanti {
namespace flow {
namespace metal {

// Rounds up to a whole number of pages. For example, with a 4096-byte page, 5000 becomes (5000 +
// 4095) / 4096 × 4096 = 8192, and 0 stays 0.
size_t RoundUpToPageSize(size_t size) {
  const size_t page = static_cast<size_t>(getpagesize());
  return (size + page - 1) / page * page;
}

// Resolves the Metal format of one plane. Width and height are overwritten only for planar
// buffers; otherwise the caller's values are left as they were.
util::StatusOr<MTLPixelFormat> GetMetalPixelFormat(CVPixelBufferRef pixel_buffer, int plane,
                                                   int* height, int* width) {
  MTLPixelFormat format = MTLPixelFormatInvalid;
  const pellumo::PlaneMapping mapping = pellumo::MetalPixelFormatForPlane(
      CVPixelBufferGetPixelFormatType(pixel_buffer), static_cast<size_t>(plane), &format);
  if (mapping == pellumo::PlaneMapping::kInvalidFormat) {
    RET_CHECK(false) << "Invalid pixel buffer format";
  }
  // CVPixelBufferGetPlaneCount returns 0 for non-planar buffers, so this is true for any planar
  // format.
  const bool two_planes = CVPixelBufferGetPlaneCount(pixel_buffer) > 0;
  if (!two_planes) {
    RET_CHECK(plane == 0) << "Invalid plane number";
    return format;
  }
  if (plane < 0 || mapping != pellumo::PlaneMapping::kMapped) {
    RET_CHECK(false) << "Invalid plane number";
  }
  *height = static_cast<int>(CVPixelBufferGetHeightOfPlane(pixel_buffer, plane));
  *width = static_cast<int>(CVPixelBufferGetWidthOfPlane(pixel_buffer, plane));
  return format;
}

// For non-planar buffers the caller's width and height are used as given. For planar ones they are
// replaced by the plane's own size.
util::StatusOr<MetalTexture> MetalTexture::Make(CVMetalTextureCacheRef cache,
                                                CVPixelBufferRef pixel_buffer, int plane,
                                                int width, int height) {
  ASSIGN_OR_RETURN(const MTLPixelFormat format,
                   GetMetalPixelFormat(pixel_buffer, plane, &height, &width));
  CVMetalTextureRef cv_texture = nullptr;
  const CVReturn err = CVMetalTextureCacheCreateTextureFromImage(
      kCFAllocatorDefault, cache, pixel_buffer, nullptr, format, width, height, plane,
      &cv_texture);
  RET_CHECK(err == kCVReturnSuccess) << "Can't create CVMetalTextureRef: " << err;
  std::shared_ptr<MTLTexture> texture = CVMetalTextureGetTexture(cv_texture);
  // The Metal texture holds the pixel buffer's memory itself; the Core Video object can go.
  CFRelease(cv_texture);
  RET_CHECK(texture != nil) << "Can't create id<MTLTexture>";
  return MetalTexture(std::move(texture));
}

util::StatusOr<MetalBuffer> MetalBuffer::Make(const std::shared_ptr<MTLDevice>& device,
                                              size_t size) {
  std::shared_ptr<MTLBuffer> buffer;
  // A null device yields a null buffer, and therefore an error status, instead of a call on null.
  if (device != nullptr) {
    buffer = device->newBufferWithLength(RoundUpToPageSize(size), MTLResourceStorageModeShared);
  }
  RET_CHECK(buffer != nil) << "Can't create Metal buffer";
  return MetalBuffer(std::move(buffer));
}

util::StatusOr<MetalBuffer> MetalBuffer::Make(const std::shared_ptr<MTLDevice>& device,
                                              absl::Span<char> memory) {
  std::shared_ptr<MTLBuffer> buffer;
  if (device != nullptr) {
    // Wraps the caller's memory without copying and with no deallocator, so that memory must
    // outlive the buffer. Metal requires a page-aligned address and length for no-copy buffers,
    // hence the rounding.
    buffer = device->newBufferWithBytesNoCopy(memory.data(), RoundUpToPageSize(memory.size()),
                                              MTLResourceStorageModeShared, nullptr);
  }
  RET_CHECK(buffer != nil) << "Can't create Metal buffer";
  return MetalBuffer(std::move(buffer));
}

}  // namespace metal
}  // namespace flow

namespace api {
namespace internal {

util::StatusOr<MetalTextureCache> MetalTextureCache::Make(
    const std::shared_ptr<MTLDevice>& device) {
  CVMetalTextureCacheRef cache = nullptr;
  const CVReturn err =
      CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device, nullptr, &cache);
  RET_CHECK(err == kCVReturnSuccess) << "Error at CVMetalTextureCacheCreate: " << err;
  return MetalTextureCache(cache);
}

// Releases any cache this object holds, then takes the other's and leaves it null, so the other's
// destructor releases nothing.
MetalTextureCache& MetalTextureCache::operator=(MetalTextureCache&& other) noexcept {
  if (this != &other) {
    if (cache_ != nullptr) CFRelease(cache_);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

MetalTextureCache::~MetalTextureCache() {
  if (cache_ != nullptr) CFRelease(cache_);
}

util::StatusOr<MetalCommandBuffer> MetalCommandBuffer::Make(
    const std::shared_ptr<MTLCommandQueue>& queue) {
  std::shared_ptr<MTLCommandBuffer> buffer;
  if (queue != nullptr) buffer = queue->commandBuffer();
  RET_CHECK(buffer != nil) << "Can't create command buffer";
  return MetalCommandBuffer(std::move(buffer));
}

// kWaitUntilCompleted blocks inside Metal. kSpinUntilCompleted busy-polls a flag set by a
// completion handler, which is registered before commit. The shared_ptr keeps that flag alive for
// the handler. kCommitOnly returns at once, so results must not be read until the GPU finishes.
void MetalCommandBuffer::CommitAndWait(WaitType wait_type) {
  switch (wait_type) {
    case kWaitUntilCompleted:
      buffer_->commit();
      buffer_->waitUntilCompleted();
      break;
    case kSpinUntilCompleted: {
      auto done = std::make_shared<std::atomic<bool>>(false);
      buffer_->addCompletedHandler(
          [done](const std::shared_ptr<MTLCommandBuffer>&) { done->store(true); });
      buffer_->commit();
      while (!done->load()) {
      }
      break;
    }
    case kCommitOnly:
      buffer_->commit();
      break;
  }
}

}  // namespace internal
}  // namespace api
}  // namespace sorvanti
}  // namespace research
