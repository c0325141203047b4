/*
 * Holds a CPU image as a format, a size, a row step and an owned pixel block, and moves pixels
 * between that block and packed or strided caller memory. Data gets in two ways: Reset works out
 * an aligned row step and allocates, while AdoptPixelData takes a caller pointer with its deleter.
 * The copy-in methods call Reset and then copy row by row through CopyRows. Channel counts and
 * channel sizes come from two tables indexed by format value minus one, and TableEntry ends the
 * process for a format outside the allowed set. Moves hand the block over and leave the source in
 * the default, empty state.
 */
#include "gpu/image_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

namespace kaldren {
namespace {

using pellumo::ImageFormat;

// Channels and bytes per channel of the formats a frame may have, indexed by value - 1.
// Zero marks the planar formats, which no frame holds.
constexpr int kNumberOfChannels[] = {3, 4, 1, 1, 0, 0, 3, 4, 1, 3, 4};
// Both tables have 11 entries. TableEntry reads them only after IsFrameFormat accepts the format,
// so the zero entries are never returned.
constexpr int kChannelSize[] = {1, 1, 1, 2, 0, 0, 2, 2, 4, 1, 1};
// Bit (value - 1) is set for each value a frame may have: 1 to 4 and 7 to 11.
constexpr uint32_t kValidFormatMask = 0x7CF;

// A negative index (UNKNOWN or below) and any value above 11 fail before the shift, so the shift
// count stays within 0 to 10.
bool IsFrameFormat(ImageFormat::Format format) {
  const int index = static_cast<int>(format) - 1;
  return index >= 0 && index < 11 && ((kValidFormatMask >> index) & 1) != 0;
}

// LOG(FATAL) does not return, so the table is read only at an index that IsFrameFormat accepted.
int TableEntry(const int (&table)[11], ImageFormat::Format format) {
  if (!IsFrameFormat(format)) {
    LOG(FATAL) << ImageFrame::InvalidFormatString(format);
  }
  return table[static_cast<int>(format) - 1];
}

// Serves both the posix_memalign and the malloc paths of Reset, since free releases either kind of
// block.
void AlignedFree(uint8_t* data) { free(data); }

// Copies `height` rows of `row_bytes`; one block move when both sides are packed.
void CopyRows(const uint8_t* src, int src_step, uint8_t* dst, int dst_step, int row_bytes,
              int height) {
  // When both sides are packed, the rows form one run of height * row_bytes bytes. The 64-bit
  // product keeps memcpy from getting a zero or negative size when width or height is 0.
  if (src_step == row_bytes && dst_step == row_bytes) {
    if (int64_t{height} * row_bytes > 0) memcpy(dst, src, int64_t{height} * row_bytes);
    return;
  }
  // In the strided case each row copies only its pixel bytes, so padding on either side is neither
  // read as pixels nor overwritten.
  for (int row = 0; row < height; ++row) {
    memcpy(dst, src, row_bytes);
    src += src_step;
    dst += dst_step;
  }
}

}  // namespace

// Captureless lambdas convert to plain function pointers, which lets constinit hold these
// constants without dynamic initialisation.
constinit const ImageFrame::PixelDataDeleter::Function ImageFrame::PixelDataDeleter::kArrayDelete =
    [](uint8_t* data) { delete[] data; };
constinit const ImageFrame::PixelDataDeleter::Function ImageFrame::PixelDataDeleter::kFree =
    [](uint8_t* data) { free(data); };
constinit const ImageFrame::PixelDataDeleter::Function ImageFrame::PixelDataDeleter::kAlignedFree =
    [](uint8_t* data) { AlignedFree(data); };
// Used by the empty frame and for memory the frame does not own; it ignores its argument, null
// included.
constinit const ImageFrame::PixelDataDeleter::Function ImageFrame::PixelDataDeleter::kNone =
    [](uint8_t*) {};

ImageFrame::ImageFrame()
    : format_(ImageFormat::UNKNOWN), width_(0), height_(0), width_step_(0),
      pixel_data_(nullptr, PixelDataDeleter::kNone) {}

ImageFrame::ImageFrame(pellumo::ImageFormat_Format format, int width, int height,
                       uint32_t alignment_boundary)
    : ImageFrame() {
  Reset(format, width, height, alignment_boundary);
}

ImageFrame::ImageFrame(pellumo::ImageFormat_Format format, int width, int height)
    : ImageFrame(format, width, height, kDefaultAlignmentBoundary) {}

ImageFrame::ImageFrame(pellumo::ImageFormat_Format format, int width, int height, int width_step,
                       uint8_t* pixel_data, Deleter deleter)
    : ImageFrame() {
  // Checked here as well as in AdoptPixelData, so the error names the constructor.
  platform::objc::RequireArgument(deleter, "ImageFrame::ImageFrame", "deleter");
  AdoptPixelData(format, width, height, width_step, pixel_data, std::move(deleter));
}

// Leaves `other` in the state the default constructor gives: UNKNOWN, 0 x 0, step 0, no data.
ImageFrame::ImageFrame(ImageFrame&& other) noexcept
    : format_(other.format_), width_(other.width_), height_(other.height_),
      width_step_(other.width_step_), pixel_data_(std::move(other.pixel_data_)) {
  other.format_ = ImageFormat::UNKNOWN;
  other.width_ = 0;
  other.height_ = 0;
  other.width_step_ = 0;
}

ImageFrame& ImageFrame::operator=(ImageFrame&& other) noexcept {
  // The self check keeps a frame assigned to itself from freeing its own block.
  if (this != &other) {
    pixel_data_ = std::move(other.pixel_data_);  // frees the old data through its deleter
    format_ = std::exchange(other.format_, ImageFormat::UNKNOWN);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    width_step_ = std::exchange(other.width_step_, 0);
  }
  return *this;
}

ImageFrame::~ImageFrame() = default;

void ImageFrame::Reset(pellumo::ImageFormat_Format format, int width, int height,
                       uint32_t alignment_boundary) {
  format_ = format;
  width_ = width;
  height_ = height;
  // This check runs before any table lookup, so UNKNOWN fails here with this message rather than
  // with "Invalid format." from TableEntry.
  CHECK_NE(ImageFormat::UNKNOWN, format_);
  CHECK(IsValidAlignmentNumber(alignment_boundary));
  // Sizes are worked out in 64 bits so that an absurd width or height ends in the clear
  // allocation failure below rather than in a wrapped-around, too small block.
  int64_t step = int64_t{width} * NumberOfChannels() * ByteDepth();
  // Rounds up to the next multiple of the power-of-two boundary. Step 15 at boundary 16 gives (15
  // | 14) + 1 = 16, and at boundary 4 it gives (3 | 14) + 1 = 16; an exact multiple such as 16
  // stays 16. Zero and negative steps are left to the size check.
  if (alignment_boundary != 1 && step > 0) {
    step = ((alignment_boundary - 1) | (step - 1)) + 1;
  }
  const int64_t bytes = step * height;
  // The width step must fit an int because it is stored as one, and the second clause keeps step *
  // height within int64_t. A negative width or height fails here, as with a -1 x 2 RGB8 request.
  const bool size_ok = width >= 0 && height >= 0 && step <= std::numeric_limits<int>::max() &&
                       (height == 0 || step <= std::numeric_limits<int64_t>::max() / height);
  CHECK(size_ok) << "cannot allocate pixel data for a " << width << " x " << height
                 << " image of format " << static_cast<int>(format_);
  width_step_ = static_cast<int>(step);
  // Empty images still get a block, so that "has pixel data" means the frame was allocated.
  const size_t alloc_bytes = std::max<int64_t>(bytes, 1);

  uint8_t* data = nullptr;
  Deleter deleter;
  // Boundary 1 asks for no alignment, so the block comes from new[] and is paired with delete[].
  if (alignment_boundary == 1) {
    data = new (std::nothrow) uint8_t[alloc_bytes];
    deleter = PixelDataDeleter::kArrayDelete;
  } else {
    // posix_memalign accepts only powers of two that are multiples of sizeof(void*). Boundaries
    // from 8 up therefore use it, while 2 and 4 use malloc, whose blocks are aligned for any
    // fundamental type.
    if (alignment_boundary > 7) {
      void* aligned = nullptr;
      // A nonzero return leaves data null, and the CHECK below then reports the requested size.
      if (posix_memalign(&aligned, alignment_boundary, alloc_bytes) == 0) {
        data = static_cast<uint8_t*>(aligned);
      }
    } else {
      data = static_cast<uint8_t*>(malloc(alloc_bytes));
    }
    deleter = PixelDataDeleter::kAlignedFree;
  }
  CHECK(data != nullptr) << "failed to allocate " << bytes << " bytes of pixel data for a "
                         << width << " x " << height << " image (width step " << width_step_
                         << ", alignment " << alignment_boundary << ")";
  // Assigning frees the previous block with the deleter it came with.
  pixel_data_ = OwnedPixelData(data, std::move(deleter));
}

void ImageFrame::AdoptPixelData(pellumo::ImageFormat_Format format, int width, int height,
                                int width_step, uint8_t* pixel_data, Deleter deleter) {
  // An empty deleter would fail only when the frame goes, maybe on another thread.
  platform::objc::RequireArgument(deleter, "ImageFrame::AdoptPixelData", "deleter");
  format_ = format;
  width_ = width;
  height_ = height;
  width_step_ = width_step;
  CHECK_NE(ImageFormat::UNKNOWN, format_);
  // This is only a lower bound. A step of 11 for a 4-pixel RGB8 row (12 bytes) fails, and any
  // larger step is accepted as padding.
  CHECK_GE(width_step_, width * NumberOfChannels() * ByteDepth());
  pixel_data_ = OwnedPixelData(pixel_data, std::move(deleter));
}

// Format, size and step stay, but with no data IsContiguous and IsAligned both report false. The
// returned OwnedPixelData frees the block with its original deleter.
ImageFrame::OwnedPixelData ImageFrame::Release() {
  return std::exchange(pixel_data_, OwnedPixelData(nullptr, PixelDataDeleter::kNone));
}

void ImageFrame::CopyFrom(const ImageFrame& image_frame, uint32_t alignment_boundary) {
  // Reset allocates for the source's format and size at the new boundary. The rows are then read
  // with the source's own width step, so source padding is not carried over.
  Reset(image_frame.Format(), image_frame.Width(), image_frame.Height(), alignment_boundary);
  CHECK_EQ(format_, image_frame.Format());
  InternalCopyFrom(image_frame.Width(), image_frame.Height(), image_frame.WidthStep(),
                   image_frame.ChannelSize(), image_frame.PixelData());
}

void ImageFrame::CopyPixelData(pellumo::ImageFormat_Format format, int width, int height,
                               const uint8_t* pixel_data, uint32_t alignment_boundary) {
  // A width step of 0 tells InternalCopyFrom that the source rows are packed.
  CopyPixelData(format, width, height, 0, pixel_data, alignment_boundary);
}

void ImageFrame::CopyPixelData(pellumo::ImageFormat_Format format, int width, int height,
                               int width_step, const uint8_t* pixel_data,
                               uint32_t alignment_boundary) {
  Reset(format, width, height, alignment_boundary);
  // The channel size is taken from `format` because the source is raw memory with no frame to ask.
  InternalCopyFrom(width, height, width_step, ChannelSizeForFormat(format), pixel_data);
}

void ImageFrame::CopyToBuffer(uint8_t* buffer, int buffer_size) const {
  CHECK(buffer);
  // Each overload checks that its element type matches the format's bytes per channel, so
  // buffer_size counts elements of that width.
  CHECK_EQ(1, ByteDepth());
  CopyToBufferOfDepth(1, buffer, buffer_size);
}

void ImageFrame::CopyToBuffer(uint16_t* buffer, int buffer_size) const {
  CHECK(buffer);
  CHECK_EQ(2, ByteDepth());
  CopyToBufferOfDepth(2, reinterpret_cast<uint8_t*>(buffer), buffer_size);
}

void ImageFrame::CopyToBuffer(float* buffer, int buffer_size) const {
  CHECK(buffer);
  CHECK_EQ(4, ByteDepth());
  CopyToBufferOfDepth(4, reinterpret_cast<uint8_t*>(buffer), buffer_size);
}

void ImageFrame::CopyToBufferOfDepth(int element_size, uint8_t* buffer, int buffer_size) const {
  // data_size counts elements, not bytes. A 4 x 2 GRAY8 frame has 8, so a buffer of 7 fails. A
  // packed frame is moved as one block of data_size * element_size bytes; a strided one goes row
  // by row.
  const int64_t data_size = int64_t{width_} * height_ * NumberOfChannels();
  CHECK_LE(data_size, buffer_size);
  // A frame whose data was released but whose size is nonzero ends here instead of reading through
  // null.
  CHECK(pixel_data_ || data_size == 0) << "the frame has no pixel data to copy";
  if (IsContiguous()) {
    if (data_size > 0) memmove(buffer, pixel_data_.get(), data_size * element_size);
  } else {
    InternalCopyToBuffer(0, buffer);
  }
}

void ImageFrame::SetToZero() {
  // Covers height * width_step bytes, so row padding is zeroed too. A frame without data, or with
  // no rows, is left alone.
  if (pixel_data_ && int64_t{height_} * width_step_ > 0) {
    memset(pixel_data_.get(), 0, int64_t{height_} * width_step_);
  }
}

void ImageFrame::SetAlignmentPaddingAreas() {
  if (!pixel_data_) return;
  // Each row needs at least one pixel because the padding repeats the row's last pixel. An
  // allocated 0 x 2 frame fails here.
  CHECK_GE(width_, 1);
  CHECK_GE(height_, 1);
  const int pixel_size = ByteDepth() * NumberOfChannels();
  const int row_bytes = width_ * pixel_size;
  // For RGB8 width 5 with step 32: row_bytes is 15 and padding 17, so five 3-byte copies fill 15
  // bytes and the last 2 are zeroed. With step 16, the single padding byte is zeroed.
  const int padding = width_step_ - row_bytes;
  for (int row = 0; row < height_; ++row) {
    uint8_t* row_start = pixel_data_.get() + int64_t{row} * width_step_;
    const uint8_t* last_pixel = row_start + row_bytes - pixel_size;
    uint8_t* out = row_start + row_bytes;
    int left = padding;
    while (left >= pixel_size) {
      memcpy(out, last_pixel, pixel_size);
      out += pixel_size;
      left -= pixel_size;
    }
    if (left > 0) memset(out, 0, left);
  }
}

int ImageFrame::NumberOfChannels() const { return NumberOfChannelsForFormat(format_); }
int ImageFrame::ChannelSize() const { return ChannelSizeForFormat(format_); }
int ImageFrame::ByteDepth() const { return ByteDepthForFormat(format_); }

bool ImageFrame::IsContiguous() const {
  return pixel_data_ && width_step_ == width_ * NumberOfChannels() * ByteDepth();
}

bool ImageFrame::IsAligned(uint32_t alignment_boundary) const {
  CHECK(IsValidAlignmentNumber(alignment_boundary));
  if (!pixel_data_) return false;
  return reinterpret_cast<uintptr_t>(pixel_data_.get()) % alignment_boundary == 0 &&
         width_step_ % alignment_boundary == 0;
}

// A power of two has one set bit, so clearing its lowest bit leaves zero: 16 & 15 is 0, but 12 &
// 11 is 8. Zero is excluded explicitly.
bool ImageFrame::IsValidAlignmentNumber(uint32_t alignment_boundary) {
  return alignment_boundary != 0 && (alignment_boundary & (alignment_boundary - 1)) == 0;
}

int ImageFrame::NumberOfChannelsForFormat(pellumo::ImageFormat_Format format) {
  return TableEntry(kNumberOfChannels, format);
}

int ImageFrame::ChannelSizeForFormat(pellumo::ImageFormat_Format format) {
  return TableEntry(kChannelSize, format);
}

int ImageFrame::ByteDepthForFormat(pellumo::ImageFormat_Format format) {
  // Reads the same table as ChannelSizeForFormat, so the two always agree.
  return TableEntry(kChannelSize, format);
}

std::string ImageFrame::InvalidFormatString(pellumo::ImageFormat_Format format) {
  // The text does not depend on `format`, and the death tests match on it.
  return "Invalid format.";
}

void ImageFrame::InternalCopyFrom(int width, int height, int src_width_step, int channel_size,
                                  const uint8_t* src) {
  // The copy expects this frame to have just been Reset to the same size. Each row is width *
  // channel_size * channels bytes.
  CHECK_EQ(width_, width);
  CHECK_EQ(height_, height);
  const int row_bytes = width * channel_size * NumberOfChannels();
  CopyRows(src, src_width_step == 0 ? row_bytes : src_width_step, pixel_data_.get(), width_step_,
           row_bytes, height);
}

void ImageFrame::InternalCopyToBuffer(int dst_width_step, uint8_t* dst) const {
  const int row_bytes = width_ * ChannelSize() * NumberOfChannels();
  // A destination step of 0 means packed rows, and CopyToBufferOfDepth always passes 0.
  CopyRows(pixel_data_.get(), width_step_, dst, dst_width_step == 0 ? row_bytes : dst_width_step,
           row_bytes, height_);
}

}  // namespace kaldren
