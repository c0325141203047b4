// Oriented views against the GL scaler's own drawing: the picture a view stands for is, texel for
// texel, what GL draws for a turned, mirrored or Y'CbCr frame at the turned size.

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/frame_orientation.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_quad_renderer.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/testing/random_frames.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_format.h"

namespace pellumo {
namespace {

using testing::RandomFrame;

// The texels of a 'BGRA' buffer, row by row (blue in the low byte).
std::vector<uint32_t> Texels(CVPixelBufferRef buffer) {
  const int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  std::vector<uint32_t> texels(static_cast<size_t>(width) * height);
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  for (int y = 0; y < height; ++y) {
    std::memcpy(&texels[static_cast<size_t>(y) * width],
                base + y * CVPixelBufferGetBytesPerRow(buffer), static_cast<size_t>(width) * 4);
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return texels;
}

FrameRotation RotationOf(int degrees) {
  return degrees == 90    ? FrameRotation::k90
         : degrees == 180 ? FrameRotation::k180
         : degrees == 270 ? FrameRotation::k270
                          : FrameRotation::kNone;
}

// Draws `input` turned by `orientation` at the turned size as the GL scaler draws a frame:
// nearest sampling for 'BGRA', the conversion program for Y'CbCr.
std::vector<uint32_t> DrawWithGl(GlCalculatorHelper& helper, const GpuBuffer& input,
                                 const FrameOrientation& orientation) {
  const bool ycbcr = input.format() != GpuBufferFormat::kFormatBGRA;
  const int width = orientation.SwapsSides() ? input.height() : input.width();
  const int height = orientation.SwapsSides() ? input.width() : input.height();
  std::unique_ptr<GpuBuffer> output;
  const absl::Status status = helper.RunInGlContext([&]() -> absl::Status {
    QuadRenderer renderer;
    absl::Status setup =
        ycbcr ? renderer.GlSetup(kYUV2TexToRGBFragmentShader, {"video_frame_y", "video_frame_uv"})
              : renderer.GlSetup();
    if (!setup.ok()) return setup;
    GlTexture src1 = helper.CreateSourceTexture(input, 0);
    GlTexture src2;
    if (ycbcr) src2 = helper.CreateSourceTexture(input, 1);
    GlTexture dst = helper.CreateDestinationTexture(width, height, GpuBufferFormat::kFormatBGRA);
    helper.BindFramebuffer(dst);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(src1.target(), src1.name());
    if (!ycbcr) {
      glTexParameteri(src1.target(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(src1.target(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    } else {
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(src2.target(), src2.name());
    }
    absl::Status drawn = renderer.GlRender(
        static_cast<float>(input.width()), static_cast<float>(input.height()),
        static_cast<float>(width), static_cast<float>(height), FrameScaleMode::kStretch,
        RotationOf(orientation.rotation), orientation.flip_horizontal, orientation.flip_vertical,
        /*flip_texture=*/false);
    glFlush();
    output = dst.GetFrame<GpuBuffer>();
    dst.Release();
    src2.Release();
    src1.Release();
    renderer.GlTeardown();
    return drawn;
  });
  EXPECT_TRUE(status.ok()) << status;
  return output != nullptr ? Texels(output->pixel_buffer()) : std::vector<uint32_t>{};
}

// The largest difference of any colour channel between two pictures of the same size.
int LargestChannelDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift = 0; shift < 32; shift += 8) {
      largest = std::max(largest, std::abs(static_cast<int>((a[i] >> shift) & 0xff) -
                                           static_cast<int>((b[i] >> shift) & 0xff)));
    }
  }
  return largest;
}

std::vector<FrameOrientation> EveryOrientation() {
  std::vector<FrameOrientation> all;
  for (int rotation : {0, 90, 180, 270}) {
    for (int flips = 0; flips < 4; ++flips) {
      all.push_back({rotation, (flips & 1) != 0, (flips & 2) != 0});
    }
  }
  return all;
}

std::string Name(const FrameOrientation& o) {
  return "rotation " + std::to_string(o.rotation) + (o.flip_horizontal ? " flip h" : "") +
         (o.flip_vertical ? " flip v" : "");
}

class OrientedViewTest : public ::testing::Test {
 protected:
  void SetUp() override { helper_.InitializeForTest(resources_.get()); }

  std::shared_ptr<GlGpuResources> resources_ = GlGpuResources::CreateGpuResourcesOrDie();
  GlCalculatorHelper helper_;
};

// Odd sizes and rows padded past the pixels: a 'BGRA' view's picture is GL's drawing exactly.
TEST_F(OrientedViewTest, BgraViewIsTheScalersDrawing) {
  const GpuBuffer stored = RandomFrame(641, 479, /*ycbcr=*/false, 1);
  ASSERT_GT(CVPixelBufferGetBytesPerRow(stored.pixel_buffer()), 641u * 4);
  for (const FrameOrientation& orientation : EveryOrientation()) {
    SCOPED_TRACE(Name(orientation));
    const GpuBuffer view = GpuBuffer::OrientedView(stored, orientation);
    EXPECT_TRUE(Texels(view.pixel_buffer()) == DrawWithGl(helper_, stored, orientation));
  }
}

// Y'CbCr: the conversion happens on the CPU, from the same chroma taps with 8-bit weights, and
// matches GL's to within one step of 255 per channel at even sizes. At odd sizes GL's chroma
// texture is half the side rounded down and its weights round differently now and then: within
// three steps.
TEST_F(OrientedViewTest, YcbcrViewIsTheScalersDrawingWithinAStepOrThree) {
  struct Case {
    int width, height;
    int largest_difference;
  };
  for (const Case& c : {Case{640, 480, 1}, Case{641, 479, 3}}) {
    const GpuBuffer stored = RandomFrame(c.width, c.height, /*ycbcr=*/true, 2);
    for (const FrameOrientation& orientation : EveryOrientation()) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " " +
                   Name(orientation));
      const GpuBuffer view = GpuBuffer::OrientedView(stored, orientation);
      const std::vector<uint32_t> drawn = DrawWithGl(helper_, stored, orientation);
      const std::vector<uint32_t> texels = Texels(view.pixel_buffer());
      ASSERT_EQ(texels.size(), drawn.size());
      EXPECT_LE(LargestChannelDifference(texels, drawn), c.largest_difference);
    }
  }
}

TEST(OrientedViewPropertiesTest, AViewIsTheUprightBgraFrameAndDrawsItOnceForAllCopies) {
  const GpuBuffer stored = RandomFrame(6, 4, /*ycbcr=*/true, 3);
  const GpuBuffer view = GpuBuffer::OrientedView(stored, {.rotation = 270, .flip_vertical = true});
  EXPECT_TRUE(view.is_view());
  EXPECT_FALSE(stored.is_view());
  EXPECT_EQ(view.width(), 4);
  EXPECT_EQ(view.height(), 6);
  EXPECT_EQ(view.format(), GpuBufferFormat::kFormatBGRA);
  EXPECT_EQ(view.stored().pixel_buffer(), stored.pixel_buffer());
  EXPECT_EQ(view.orientation(), (FrameOrientation{270, false, true}));
  EXPECT_EQ(&stored.stored(), &stored);
  // A copy, not a reference: the copy draws the upright picture and the view must answer it.
  const GpuBuffer copy = view;  // NOLINT(performance-unnecessary-copy-initialization)
  const CVPixelBufferRef upright = copy.pixel_buffer();
  ASSERT_NE(upright, nullptr);
  EXPECT_EQ(view.pixel_buffer(), upright);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(upright), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetWidth(upright), 4u);
  EXPECT_EQ(CVPixelBufferGetHeight(upright), 6u);
}

// A 4:2:0 frame of one row or column has no chroma texel the drawing could sample (its chroma
// texture would be 0 texels across): it is described as no picture and draws nothing, while a
// 'BGRA' frame of that size is a picture like any other.
TEST(OrientedViewPropertiesTest, AYcbcrFrameWithASideOfOneIsNoPicture) {
  for (const testing::FrameKind& c : testing::kFramesWithASideOfOne) {
    const bool ycbcr = c.ycbcr();
    SCOPED_TRACE(::testing::Message()
                 << c.width << " x " << c.height << " " << testing::FormatName(c.format));
    const GpuBuffer stored = RandomFrame(c.width, c.height, ycbcr, 4, c.format);
    ASSERT_TRUE(stored);
    CVPixelBufferLockBaseAddress(stored.pixel_buffer(), kCVPixelBufferLock_ReadOnly);
    StoredPicture picture;
    const bool described = DescribeStoredPicture(stored.pixel_buffer(), &picture);
    CVPixelBufferUnlockBaseAddress(stored.pixel_buffer(), kCVPixelBufferLock_ReadOnly);
    EXPECT_EQ(described, !ycbcr);
    const CFHolder<CVPixelBufferRef> upright =
        DrawOrientedOnCpu(stored.pixel_buffer(), {.rotation = 90, .flip_horizontal = true});
    EXPECT_EQ(static_cast<bool>(upright), !ycbcr);
    if (upright) {
      EXPECT_EQ(CVPixelBufferGetWidth(*upright), static_cast<size_t>(c.height));
      EXPECT_EQ(CVPixelBufferGetHeight(*upright), static_cast<size_t>(c.width));
    }
  }
}

}  // namespace
}  // namespace pellumo
