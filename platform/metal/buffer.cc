/*
 * Buffers over a block of memory, and textures that view that memory in place. The constructor
 * takes the memory, length, options and an optional deallocator; the destructor hands the memory
 * back through that deallocator. newTextureWithDescriptor checks that the texture's rows fit
 * inside the buffer. It then gives the texture a pointer into the buffer's bytes and an owning
 * reference to the buffer, so the buffer outlives every texture made over it.
 */
#include "platform/metal/buffer.h"

#include "platform/metal/texture.h"
#include "platform/metal/texture_internal.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"

// Only a non-zero length requires non-null memory; a zero-length buffer may carry a null pointer.
MTLBuffer::MTLBuffer(void* memory, NSUInteger length, MTLResourceOptions options,
                     Deallocator deallocator)
    : memory_(length != 0
                  ? platform::objc::RequireArgument(memory, "MTLBuffer::MTLBuffer", "memory")
                  : memory),
      length_(length),
      options_(options),
      deallocator_(std::move(deallocator)) {}

MTLBuffer::~MTLBuffer() {
  // Runs once, with the same pointer and length the buffer was made with; an empty deallocator
  // leaves the memory alone.
  if (deallocator_) deallocator_(memory_, length_);
}

std::shared_ptr<MTLTexture> MTLBuffer::newTextureWithDescriptor(
    const std::shared_ptr<MTLTextureDescriptor>& descriptor, NSUInteger offset, NSUInteger bytesPerRow) {
  // Taken before any argument check, so an unowned buffer throws even for a null descriptor; the
  // owning pointer later goes into the texture's storage.
  std::shared_ptr<MTLBuffer> self =
      platform::objc::OwnedSelf(this, "MTLBuffer::newTextureWithDescriptor");
  if (descriptor == nullptr) return nullptr;
  const platform::metal::PixelFormatInfo* format = platform::metal::internal::UsableTextureFormat(*descriptor);
  if (format == nullptr) return nullptr;
  const NSUInteger row_bytes = descriptor->width() * format->bytes_per_pixel;
  // Checking offset against length first keeps length_ - offset below from wrapping around.
  if (bytesPerRow < row_bytes || offset > length_) return nullptr;
  // The last row ends row_bytes after its start; rows before it are bytesPerRow apart.
  const NSUInteger rows_before_last = descriptor->height() - 1;
  // Division avoids overflowing rows times bytesPerRow. With length 4096, offset 0, row_bytes 400
  // and bytesPerRow 512, height 8 gives 7 <= (4096-400)/512 = 7 and fits (the last row ends at
  // 3984); height 9 gives 8 > 7 and null.
  if (row_bytes > length_ - offset || rows_before_last > (length_ - offset - row_bytes) / bytesPerRow) {
    return nullptr;
  }
  MTLTexture::Storage storage;
  storage.data = static_cast<uint8_t*>(memory_) + offset;
  storage.bytes_per_row = bytesPerRow;
  storage.buffer = std::move(self);
  storage.buffer_offset = offset;
  return std::make_shared<MTLTexture>(*format, descriptor->width(), descriptor->height(),
                                      descriptor->usage(), std::move(storage));
}
