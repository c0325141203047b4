/*
 * Builds the objects the CPU device hands out: buffers backed by page-aligned, zero-filled heap
 * memory or by the caller's memory, textures backed by a shared byte vector, and sampler states
 * limited to clamp-to-edge. Libraries and pipelines are looked up from registered source text, and
 * a failure returns null together with an NSError in the library error domain. The default device
 * is a single object created on the first call. An atomic flag gates it, which tests can set
 * directly or through a scoped guard that puts back the previous value.
 */
#include "platform/metal/device.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/metal/texture_internal.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"

namespace {

// This is atomic because the test hook and MTLCreateSystemDefaultDevice may run on different
// threads.
std::atomic<bool> g_device_available{true};

NSUInteger PageSize() {
  // The page size is read once. Initialising a function-local static is thread-safe in C++, so
  // concurrent first calls are fine.
  static const NSUInteger page_size = static_cast<NSUInteger>(getpagesize());
  return page_size;
}

std::shared_ptr<NSError> LibraryError(long code, std::string description) {
  return NSError::errorWithDomain(MTLLibraryErrorDomain, code,
                                  {{NSLocalizedDescriptionKey, std::move(description)}});
}

std::shared_ptr<MTLBuffer> AllocateBuffer(NSUInteger length, MTLResourceOptions options) {
  if (length == 0) return nullptr;
  const NSUInteger page = PageSize();
  // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding up. For
  // example, with a 4096-byte page a length of 5000 gives (5000+4095)/4096*4096 = 8192.
  const NSUInteger rounded = (length + page - 1) / page * page;
  void* memory = std::aligned_alloc(page, rounded);
  if (memory == nullptr) return nullptr;
  // The whole rounded block is zeroed, but the buffer reports only `length`. The deleter hands the
  // pointer back to free, which is what memory from aligned_alloc requires.
  std::memset(memory, 0, rounded);
  return std::make_shared<MTLBuffer>(memory, length, options, [](void* pointer, NSUInteger) { std::free(pointer); });
}

}  // namespace

std::shared_ptr<MTLCommandQueue> MTLDevice::newCommandQueue() {
  return std::make_shared<MTLCommandQueue>(
      platform::objc::OwnedSelf(this, "MTLDevice::newCommandQueue"));
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithLength(NSUInteger length, MTLResourceOptions options) {
  return AllocateBuffer(length, options);
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithBytes(const void* pointer, NSUInteger length,
                                                         MTLResourceOptions options) {
  // A null pointer is refused only when there are bytes to copy.
  if (length != 0)
    platform::objc::RequireArgument(pointer, "MTLDevice::newBufferWithBytes", "pointer");
  std::shared_ptr<MTLBuffer> buffer = AllocateBuffer(length, options);
  // For length 0 AllocateBuffer returns null, so the copy is skipped and nothing is read through
  // `pointer`.
  if (buffer != nullptr) std::memcpy(buffer->contents(), pointer, length);
  return buffer;
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithBytesNoCopy(void* pointer, NSUInteger length,
                                                               MTLResourceOptions options,
                                                               MTLBuffer::Deallocator deallocator) {
  const NSUInteger page = PageSize();
  // The caller's memory is used in place, so it must already be aligned and sized to whole pages.
  // For example, with a 4096-byte page, 8192 is accepted and 5000 is not. On refusal the
  // deallocator is destroyed without ever being called, because it is moved only on success.
  if (pointer == nullptr || reinterpret_cast<uintptr_t>(pointer) % page != 0 || length == 0 || length % page != 0) {
    return nullptr;
  }
  return std::make_shared<MTLBuffer>(pointer, length, options, std::move(deallocator));
}

std::shared_ptr<MTLTexture> MTLDevice::newTextureWithDescriptor(
    const std::shared_ptr<MTLTextureDescriptor>& descriptor) {
  if (descriptor == nullptr) return nullptr;
  const platform::metal::PixelFormatInfo* format = platform::metal::internal::UsableTextureFormat(*descriptor);
  if (format == nullptr) return nullptr;
  // Rows are packed with no padding. A 1x1 RGBA8 texture, at four bytes per pixel, gets a 4-byte
  // row and 4 bytes in all.
  const NSUInteger bytes_per_row = descriptor->width() * format->bytes_per_pixel;
  // The vector is zero-filled. Texture storage keeps the shared_ptr as its owner, so `data` stays
  // valid for the texture's lifetime. Taking data() before the move is fine, because moving the
  // shared_ptr does not move the vector.
  auto memory = std::make_shared<std::vector<uint8_t>>(bytes_per_row * descriptor->height());
  MTLTexture::Storage storage;
  storage.data = memory->data();
  storage.bytes_per_row = bytes_per_row;
  storage.owner = std::move(memory);
  return std::make_shared<MTLTexture>(*format, descriptor->width(), descriptor->height(), descriptor->usage(),
                                      std::move(storage));
}

std::shared_ptr<MTLSamplerState> MTLDevice::newSamplerStateWithDescriptor(
    const std::shared_ptr<MTLSamplerDescriptor>& descriptor) {
  if (descriptor == nullptr || descriptor->sAddressMode() != MTLSamplerAddressModeClampToEdge ||
      descriptor->tAddressMode() != MTLSamplerAddressModeClampToEdge) {
    return nullptr;
  }
  return std::make_shared<MTLSamplerState>(*descriptor);
}

std::shared_ptr<MTLLibrary> MTLDevice::newLibraryWithSource(const std::string& source,
                                                            const std::shared_ptr<MTLCompileOptions>& /*options*/,
                                                            std::shared_ptr<NSError>* error) {
  // The compile options are ignored; only the source text selects the library.
  return platform::metal::internal::LibraryForSource(source, error);
}

std::shared_ptr<MTLLibrary> MTLDevice::newLibraryWithFile(const std::string& path, std::shared_ptr<NSError>* error) {
  std::ifstream file(path, std::ios::binary);
  // Any file that cannot be opened, like an empty path, is reported as not found. A file that
  // opens is read whole and treated as source text.
  if (path.empty() || !file) {
    NSErrorAssign(error, LibraryError(MTLLibraryErrorFileNotFound, "Library file not found: \"" + path + "\""));
    return nullptr;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return platform::metal::internal::LibraryForSource(contents.str(), error);
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineStateWithDescriptor(
    const std::shared_ptr<MTLRenderPipelineDescriptor>& descriptor, std::shared_ptr<NSError>* error) {
  // fail returns nullptr_t, which converts to the null shared_ptr each caller returns.
  const auto fail = [error](std::string description) {
    NSErrorAssign(error, LibraryError(MTLLibraryErrorCompileFailure, std::move(description)));
    return nullptr;
  };
  if (descriptor == nullptr) return fail("No render pipeline descriptor");
  const std::shared_ptr<MTLFunction> vertex = descriptor->vertexFunction();
  const std::shared_ptr<MTLFunction> fragment = descriptor->fragmentFunction();
  if (vertex == nullptr || vertex->functionType() != MTLFunctionTypeVertex ||
      !vertex->implementation().vertex) {
    return fail("Render pipeline needs a vertex function");
  }
  if (fragment == nullptr || fragment->functionType() != MTLFunctionTypeFragment ||
      !fragment->implementation().fragment) {
    return fail("Render pipeline needs a fragment function");
  }
  // Only colour attachment 0 is checked and stored in the pipeline.
  const MTLPixelFormat color_format = descriptor->colorAttachments()[0].pixelFormat();
  if (platform::metal::FindPixelFormatInfo(color_format) == nullptr) {
    return fail("Colour attachment 0 has no renderable pixel format (" + std::to_string(color_format) + ")");
  }
  return std::make_shared<MTLRenderPipelineState>(descriptor->label(), vertex->implementation().vertex,
                                                  fragment->implementation().fragment, color_format,
                                                  fragment->implementation().fragment_span);
}

std::shared_ptr<MTLComputePipelineState> MTLDevice::newComputePipelineStateWithFunction(
    const std::shared_ptr<MTLFunction>& function, std::shared_ptr<NSError>* error) {
  if (function == nullptr || function->functionType() != MTLFunctionTypeKernel ||
      !function->implementation().kernel) {
    NSErrorAssign(error, LibraryError(MTLLibraryErrorCompileFailure, "Compute pipeline needs a kernel function"));
    return nullptr;
  }
  return std::make_shared<MTLComputePipelineState>(function->implementation().kernel);
}

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
  if (!g_device_available.load()) return nullptr;
  // The device is allocated once and never deleted, so it outlives static destruction. Every call
  // returns the same object, but the flag is checked on every call, so turning it off later yields
  // null while the object still exists.
  static const std::shared_ptr<MTLDevice>* const device =
      new std::shared_ptr<MTLDevice>(std::make_shared<MTLDevice>("Quillmere CPU Metal device"));
  return *device;
}

namespace platform::metal {

void SetSystemDefaultDeviceAvailable(bool available) { g_device_available.store(available); }

// exchange sets the new value and captures the old one in a single atomic step, and the destructor
// stores the old value back. Nested guards therefore unwind to the value that was set before the
// outermost one.
ScopedSystemDefaultDeviceAvailable::ScopedSystemDefaultDeviceAvailable(bool available)
    : previous_(g_device_available.exchange(available)) {}

ScopedSystemDefaultDeviceAvailable::~ScopedSystemDefaultDeviceAvailable() { g_device_available.store(previous_); }

}  // namespace platform::metal
