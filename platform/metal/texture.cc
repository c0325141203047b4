/*
 * Builds and checks texture descriptors, supplies the shared bilinear clamp sampler, and
 * implements the CPU texture's construction and texel access. A descriptor passes
 * UsableTextureFormat only as a non-empty, single-level 2D texture, and the constructor then
 * refuses missing memory for a texture that has texels. replaceRegion and getBytes check the
 * region first, then copy one row at a time between caller memory and the texture. Each row's
 * start comes from texelAddress, which readTexel and writeTexel also use before the pixel-format
 * codec converts a single texel.
 */
#include "platform/metal/texture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "platform/metal/texture_internal.h"
#include "platform/objc/null_argument.h"

namespace platform::metal::internal {

// Null for a non-2D type, a zero width or height, or more than one mipmap level; otherwise
// whatever the pixel-format lookup gives.
const PixelFormatInfo* UsableTextureFormat(const MTLTextureDescriptor& descriptor) {
  if (descriptor.textureType() != MTLTextureType2D || descriptor.width() == 0 ||
      descriptor.height() == 0 || descriptor.mipmapLevelCount() != 1) {
    return nullptr;
  }
  return FindPixelFormatInfo(descriptor.pixelFormat());
}

}  // namespace platform::metal::internal

std::shared_ptr<MTLTextureDescriptor> MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
    MTLPixelFormat pixelFormat, NSUInteger width, NSUInteger height, bool mipmapped) {
  auto descriptor = std::make_shared<MTLTextureDescriptor>();
  descriptor->setPixelFormat(pixelFormat);
  descriptor->setWidth(width);
  descriptor->setHeight(height);
  if (mipmapped) {
    // A full chain has one level per halving down to 1x1: 64x32 gives bit_width(64) = 7 levels
    // (64, 32, 16, 8, 4, 2, 1). The max with 1 keeps a 0x0 request at one level.
    // UsableTextureFormat refuses any count but 1, so a mipmapped descriptor yields no texture.
    descriptor->setMipmapLevelCount(std::bit_width(std::max<NSUInteger>({width, height, 1})));
  }
  return descriptor;
}

const MTLSamplerState& platform::metal::LinearClampSampler() {
  // A function-local static, built once on the first call with initialisation that C++ makes
  // thread-safe; every caller gets a reference to this same sampler.
  static const MTLSamplerState sampler = [] {
    MTLSamplerDescriptor descriptor;
    descriptor.setMinFilter(MTLSamplerMinMagFilterLinear);
    descriptor.setMagFilter(MTLSamplerMinMagFilterLinear);
    return MTLSamplerState(descriptor);
  }();
  return sampler;
}

namespace {

// `storage`, refused when a texture that has texels would have no memory for them.
MTLTexture::Storage CheckedStorage(MTLTexture::Storage storage, NSUInteger width,
                                   NSUInteger height) {
  // An empty texture never forms a texel address, because texelAddress CHECKs x < width and y <
  // height, so its data may stay null.
  if (width != 0 && height != 0)
    platform::objc::RequireArgument(storage.data, "MTLTexture::MTLTexture", "storage.data");
  return storage;
}

}  // namespace

MTLTexture::MTLTexture(const platform::metal::PixelFormatInfo& format, NSUInteger width,
                       NSUInteger height, MTLTextureUsage usage, Storage storage)
    : format_(format),
      width_(width),
      height_(height),
      usage_(usage),
      storage_(CheckedStorage(std::move(storage), width, height)),
      float_width_(static_cast<float>(width)),
      float_height_(static_cast<float>(height)),
      last_column_(static_cast<float>(width - 1)),
      last_row_(static_cast<float>(height - 1)) {}

namespace {

void CheckRegion(const MTLTexture& texture, const MTLRegion& region, NSUInteger level) {
  CHECK(level == 0) << "texture has one mipmap level, asked for level " << level;
  CHECK(region.origin.z == 0 && region.size.depth == 1) << "2D texture region must have z 0 and depth 1";
  // The origin is checked first, and each size is then compared with what remains after the
  // origin, so no sum or difference can wrap. On a width of 4, origin 3 with width 1 passes and
  // origin 3 with width 2 fails.
  CHECK(region.origin.x <= texture.width() && region.size.width <= texture.width() - region.origin.x &&
        region.origin.y <= texture.height() && region.size.height <= texture.height() - region.origin.y)
      << "region (" << region.origin.x << ", " << region.origin.y << ") " << region.size.width << "x"
      << region.size.height << " outside texture " << texture.width() << "x" << texture.height();
}

}  // namespace

void MTLTexture::replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* bytes,
                               NSUInteger bytesPerRow) {
  if (region.size.width != 0 && region.size.height != 0) {
    platform::objc::RequireArgument(bytes, "MTLTexture::replaceRegion", "bytes");
  }
  CheckRegion(*this, region, mipmapLevel);
  // Only the region's texels are copied in each row, since the caller's bytesPerRow and the
  // texture's own pitch may both be wider. For RGBA8 with a region width of 3, that is 12 bytes a
  // row.
  const size_t row_bytes = region.size.width * format_.bytes_per_pixel;
  for (NSUInteger y = 0; y < region.size.height; ++y) {
    std::memcpy(texelAddress(region.origin.x, region.origin.y + y),
                static_cast<const uint8_t*>(bytes) + y * bytesPerRow, row_bytes);
  }
}

void MTLTexture::getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion region, NSUInteger mipmapLevel) const {
  if (region.size.width != 0 && region.size.height != 0) {
    platform::objc::RequireArgument(bytes, "MTLTexture::getBytes", "bytes");
  }
  CheckRegion(*this, region, mipmapLevel);
  const size_t row_bytes = region.size.width * format_.bytes_per_pixel;
  for (NSUInteger y = 0; y < region.size.height; ++y) {
    std::memcpy(static_cast<uint8_t*>(bytes) + y * bytesPerRow,
                texelAddress(region.origin.x, region.origin.y + y), row_bytes);
  }
}

uint8_t* MTLTexture::texelAddress(NSUInteger x, NSUInteger y) const {
  CHECK(x < width_ && y < height_) << "texel (" << x << ", " << y << ") outside texture " << width_ << "x"
                                   << height_;
  // Rows are bytes_per_row apart and texels bytes_per_pixel apart. In a 64-wide RGBA8 texture with
  // packed 256-byte rows, texel (2, 1) is at byte 256 + 8 = 264.
  return storage_.data + y * storage_.bytes_per_row + x * format_.bytes_per_pixel;
}

platform::metal::float4 MTLTexture::readTexel(NSUInteger x, NSUInteger y) const {
  return platform::metal::DecodeTexel(format_, texelAddress(x, y));
}

void MTLTexture::writeTexel(NSUInteger x, NSUInteger y, const platform::metal::float4& value) {
  platform::metal::EncodeTexel(format_, value, texelAddress(x, y));
}
