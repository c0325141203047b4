/*
 * Unit and death tests for ImageFrame. A parameterised suite checks the width step, contiguity and
 * alignment that Reset picks for each format and boundary. Single tests cover the format tables,
 * padding fill, strided copies in and out, moves and Release, and the fatal paths with their CHECK
 * messages.
 */
#include "gpu/image_frame.h"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "base/sanitizers.h"
#include "gtest/gtest.h"

namespace kaldren {
namespace {

using pellumo::ImageFormat;

// One allocation case: the expected width step and contiguity for a frame `width` pixels wide and
// 3 rows high at `alignment`.
struct LayoutCase {
  std::string name;
  ImageFormat::Format format;
  int width;
  uint32_t alignment;
  int width_step;
  bool contiguous;
};

// gtest finds PrintTo by argument-dependent lookup, so a failure shows the case name rather than
// raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ImageFrameLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(ImageFrameLayoutTest, WidthStepAlignmentAndContiguity) {
  const LayoutCase& c = GetParam();
  ImageFrame frame(c.format, c.width, 3, c.alignment);
  EXPECT_EQ(frame.WidthStep(), c.width_step);
  EXPECT_EQ(frame.IsContiguous(), c.contiguous);
  // IsAligned checks both the block address and the step, so every case must produce an aligned
  // address, including the malloc path at boundary 4.
  EXPECT_TRUE(frame.IsAligned(c.alignment));
  ASSERT_NE(frame.PixelData(), nullptr);
  // Every byte of the block is writable (ASan reports a short block).
  memset(frame.MutablePixelData(), 0xAB, frame.WidthStep() * 3);
}

// Five RGB8 pixels are 15 bytes: rounded to 16 at boundaries 4 and 16, to 32 at 32, and kept
// packed at 1. Rows that are already a multiple of the boundary stay as they are and count as
// contiguous: RGBA8 4 x 4 = 16, RGB16 1 x 6 at 2, RGBA16 3 x 8 = 24 at 8, THREE_CHANNEL8 16 x 3 =
// 48 at 16. The lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageFrameLayoutTest,
    testing::Values(
        LayoutCase{"Rgb8Default16", ImageFormat::RGB8, 5, 16, 16, false},
        LayoutCase{"Rgb8Packed", ImageFormat::RGB8, 5, 1, 15, true},
        LayoutCase{"Rgb8Malloc4", ImageFormat::RGB8, 5, 4, 16, false},
        LayoutCase{"Rgb8Memalign32", ImageFormat::RGB8, 5, 32, 32, false},
        LayoutCase{"Rgba8ExactRow", ImageFormat::RGBA8, 4, 16, 16, true},
        LayoutCase{"Gray8Gl4", ImageFormat::GRAY8, 6, ImageFrame::kGlDefaultAlignmentBoundary, 8,
                   false},
        LayoutCase{"Gray16", ImageFormat::GRAY16, 3, 16, 16, false},
        LayoutCase{"Rgb16Align2", ImageFormat::RGB16, 1, 2, 6, true},
        LayoutCase{"Rgba16Align8", ImageFormat::RGBA16, 3, 8, 24, true},
        LayoutCase{"Gray32fAlign64", ImageFormat::GRAY32F, 3, 64, 64, false},
        LayoutCase{"ThreeChannel8", ImageFormat::THREE_CHANNEL8, 16, 16, 48, true},
        LayoutCase{"FourChannel8", ImageFormat::FOUR_CHANNEL8, 2, 16, 16, false}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(ImageFrameTest, FormatTables) {
  struct Entry {
    ImageFormat::Format format;
    int channels;
    int depth;
  };
  // Covers each format a frame may hold, and checks that ChannelSize and ByteDepth agree for it.
  for (const Entry& e : {Entry{ImageFormat::RGB8, 3, 1}, Entry{ImageFormat::RGBA8, 4, 1},
                         Entry{ImageFormat::GRAY8, 1, 1}, Entry{ImageFormat::GRAY16, 1, 2},
                         Entry{ImageFormat::RGB16, 3, 2}, Entry{ImageFormat::RGBA16, 4, 2},
                         Entry{ImageFormat::GRAY32F, 1, 4}, Entry{ImageFormat::THREE_CHANNEL8, 3, 1},
                         Entry{ImageFormat::FOUR_CHANNEL8, 4, 1}}) {
    EXPECT_EQ(ImageFrame::NumberOfChannelsForFormat(e.format), e.channels) << e.format;
    EXPECT_EQ(ImageFrame::ByteDepthForFormat(e.format), e.depth) << e.format;
    EXPECT_EQ(ImageFrame::ChannelSizeForFormat(e.format), e.depth) << e.format;
  }
  // 1 is 2^0 and so valid; 12 fails because 12 & 11 is nonzero.
  EXPECT_TRUE(ImageFrame::IsValidAlignmentNumber(1));
  EXPECT_FALSE(ImageFrame::IsValidAlignmentNumber(0));
  EXPECT_FALSE(ImageFrame::IsValidAlignmentNumber(12));
}

TEST(ImageFrameTest, PaddingRepeatsTheLastPixelThenZeros) {
  for (uint32_t alignment : {16u, 32u}) {
    ImageFrame frame(ImageFormat::RGB8, 5, 2, alignment);
    // 0xEE marks any byte that SetAlignmentPaddingAreas leaves unwritten.
    memset(frame.MutablePixelData(), 0xEE, frame.WidthStep() * 2);
    for (int row = 0; row < 2; ++row) {
      uint8_t* pixels = frame.MutablePixelData() + row * frame.WidthStep();
      for (int i = 0; i < 15; ++i) pixels[i] = static_cast<uint8_t>(10 * row + i);
    }
    frame.SetAlignmentPaddingAreas();
    // Padding is 1 byte at boundary 16 (step 16) and 17 bytes at 32 (step 32), which gives 0 and 5
    // whole 3-byte pixels.
    const int whole_pixels = (frame.WidthStep() - 15) / 3;
    EXPECT_EQ(whole_pixels, alignment == 16 ? 0 : 5);
    for (int row = 0; row < 2; ++row) {
      const uint8_t* pixels = frame.PixelData() + row * frame.WidthStep();
      std::vector<uint8_t> expected(pixels, pixels + 15);
      for (int p = 0; p < whole_pixels; ++p) {
        // Each whole-pixel copy repeats bytes 12 to 14, the row's last pixel, and the bytes after
        // the copies must be zero.
        expected.insert(expected.end(), pixels + 12, pixels + 15);
      }
      expected.resize(frame.WidthStep(), 0);
      EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + frame.WidthStep()), expected)
          << "alignment " << alignment << " row " << row;
    }
  }
}

TEST(ImageFrameTest, CopiesRoundTripThroughStridedLayouts) {
  // A 3 x 2 GRAY16 source whose rows are 10 bytes apart (6 bytes of pixels, 4 of junk).
  std::vector<uint8_t> source(20, 0xFF);
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 6; ++i) source[row * 10 + i] = static_cast<uint8_t>(row * 6 + i);
  }
  ImageFrame frame;
  // With width step 10, only the 6 pixel bytes of each row are copied. At boundary 16 the frame's
  // own step becomes 16.
  frame.CopyPixelData(ImageFormat::GRAY16, 3, 2, 10, source.data(), 16);
  EXPECT_EQ(frame.WidthStep(), 16);

  ImageFrame copy;
  // Boundary 1 packs the copy's rows, so CopyFrom has to translate from step 16 to step 6.
  copy.CopyFrom(frame, 1);
  EXPECT_TRUE(copy.IsContiguous());
  EXPECT_NE(copy.PixelData(), frame.PixelData());

  std::vector<uint16_t> strided_out(6), packed_out(6);
  // The strided frame takes the row-by-row path and the packed copy takes the single block move.
  // Both must yield bytes 0 to 11, since the 0xFF junk is skipped.
  frame.CopyToBuffer(strided_out.data(), 6);
  copy.CopyToBuffer(packed_out.data(), 6);
  std::vector<uint8_t> expected(12);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(0, memcmp(strided_out.data(), expected.data(), 12));
  EXPECT_EQ(0, memcmp(packed_out.data(), expected.data(), 12));

  frame.SetToZero();
  // The loop also covers the padding bytes, which SetToZero clears as well.
  for (int i = 0; i < frame.WidthStep() * 2; ++i) ASSERT_EQ(frame.PixelData()[i], 0) << i;
}

TEST(ImageFrameTest, MoveAndReleaseHandOverTheData) {
  int deleted = 0;
  uint8_t pixels[16] = {};
  // The deleter only counts calls and checks its pointer, because the pixels live on the stack.
  ImageFrame adopted(ImageFormat::GRAY8, 4, 4, 4, pixels, [&](uint8_t* p) {
    EXPECT_EQ(p, pixels);
    ++deleted;
  });
  ImageFrame moved(std::move(adopted));
  EXPECT_EQ(adopted.Format(), ImageFormat::UNKNOWN);
  EXPECT_EQ(adopted.Width(), 0);
  EXPECT_EQ(adopted.Height(), 0);
  EXPECT_EQ(adopted.WidthStep(), 0);
  EXPECT_EQ(adopted.PixelData(), nullptr);
  EXPECT_EQ(moved.PixelData(), pixels);

  // Assigning over `moved` frees its old data through its own deleter.
  moved = ImageFrame(ImageFormat::RGBA8, 2, 2);
  // The adopted block is freed exactly once, at this assignment, and not when `adopted` was moved
  // from.
  EXPECT_EQ(deleted, 1);

  ImageFrame::OwnedPixelData released = moved.Release();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(moved.PixelData(), nullptr);
  EXPECT_EQ(moved.Width(), 2);
  // RGBA8 2 x 2 is 8 bytes per row, rounded to 16. Release keeps the step while the data is gone,
  // hence the two false results below.
  EXPECT_EQ(moved.WidthStep(), 16);
  EXPECT_FALSE(moved.IsContiguous());
  EXPECT_FALSE(moved.IsAligned(16));
  // The released pointer carries a non-empty deleter and frees the block when it goes out of
  // scope.
  EXPECT_TRUE(released.get_deleter());
}

TEST(ImageFrameDeathTest, MisuseIsFatal) {
  uint8_t pixels[64] = {};
  ImageFrame gray(ImageFormat::GRAY8, 4, 2);
  // UNKNOWN reaches Reset's CHECK_NE before any table lookup, which is why this message appears
  // instead of "Invalid format.".
  EXPECT_DEATH(ImageFrame(ImageFormat::UNKNOWN, 4, 4),
               "Check failed: ImageFormat::UNKNOWN != format_ \\(0 vs. 0\\)");
  // Planar formats and values past the tables both end in TableEntry.
  EXPECT_DEATH(ImageFrame(ImageFormat::YCBCR420_PLANAR, 4, 4), "Invalid format\\.");
  EXPECT_DEATH(ImageFrame::NumberOfChannelsForFormat(static_cast<ImageFormat::Format>(12)),
               "Invalid format\\.");
  EXPECT_DEATH(ImageFrame(ImageFormat::RGB8, 4, 4, 3),
               "Check failed: IsValidAlignmentNumber\\(alignment_boundary\\)");
  EXPECT_DEATH(gray.IsAligned(0), "Check failed: IsValidAlignmentNumber\\(alignment_boundary\\)");
  // A step of 11 is one byte short of four RGB8 pixels.
  EXPECT_DEATH(ImageFrame(ImageFormat::RGB8, 4, 4, 11, pixels, ImageFrame::PixelDataDeleter::kNone),
               "Check failed: width_step_ >= width \\* NumberOfChannels\\(\\) \\* ByteDepth\\(\\) "
               "\\(11 vs. 12\\)");
  uint16_t wide[8];
  EXPECT_DEATH(gray.CopyToBuffer(wide, 8), "Check failed: 2 == ByteDepth\\(\\) \\(2 vs. 1\\)");
  EXPECT_DEATH(gray.CopyToBuffer(pixels, 7), "Check failed: data_size <= buffer_size \\(8 vs. 7\\)");
  EXPECT_DEATH(gray.CopyToBuffer(static_cast<uint8_t*>(nullptr), 8), "Check failed: buffer");
  // A 0-wide frame is allowed and gets a 1-byte block, so the failure comes from
  // SetAlignmentPaddingAreas itself.
  EXPECT_DEATH(ImageFrame(ImageFormat::GRAY8, 0, 2).SetAlignmentPaddingAreas(),
               "Check failed: width_ >= 1 \\(0 vs. 1\\)");
  ImageFrame other;
  // A negative width fails Reset's size check before any allocation.
  EXPECT_DEATH(other.CopyPixelData(ImageFormat::RGB8, -1, 2, pixels, 16),
               "cannot allocate pixel data for a -1 x 2 image");
}

TEST(ImageFrameDeathTest, FailedAllocationIsFatalWithItsSize) {
  // About 2^51 bytes: no allocator hands that out.
  const char* expected =
#if QM_ADDRESS_SANITIZER || QM_THREAD_SANITIZER
      "";  // The sanitizer's allocator reports the oversized request itself.
#else
      "failed to allocate 2251799813685248 bytes of pixel data for a 134217728 x 2097152 image";
#endif
  // 2^27 RGBA16 pixels give a step of 2^30 bytes, which still fits an int, so the size check
  // passes. Times 2^21 rows that is 2^51 bytes, and boundary 8 takes the posix_memalign path,
  // whose failure the CHECK reports. An empty pattern accepts any message.
  EXPECT_DEATH(ImageFrame(ImageFormat::RGBA16, 1 << 27, 1 << 21, 8), expected);
}

}  // namespace
}  // namespace kaldren
