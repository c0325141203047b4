/*
 * Checks the Metal crop against a CPU bilinear reference and against itself. A small synthetic
 * 'BGRA' frame gives each channel its own slope along x and y, so offsets, mirrors and turns show
 * in the output values. Other tests pin the exact colour mapping, the rounding to halves, the
 * alpha texture and the refusal of bad arguments. They also require that the row-run form gives
 * the per-pixel form's bytes, for random inputs and for degenerate rectangles. The last tests
 * require that every oriented CropSource crops to the bytes of a plain crop of its upright
 * picture.
 */
#include "face_ml/sub_rect_extractor_metal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/status_test_util.h"
#include "gpu/gpu_buffer.h"
#include "gpu/testing/random_frames.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/metal/half.h"

namespace research::sorvanti::api::internal {
namespace {

using flow::metal::MetalBuffer;
using flow::metal::MetalTexture;

// Sides of the synthetic frame; the Identity and Mirror cases crop exactly this size, so each
// output texel lands on one input texel centre.
constexpr int kWidth = 40, kHeight = 30;

// A BGRA frame whose channels vary differently along x and y, so that mirroring and rotation
// show.
uint8_t Channel(int x, int y, int c) {
  // The largest values stay below 256: red is 6 per column, so 234 at x = 39, and green is 8 per
  // row, so 232 at y = 29. Blue wraps mod 256. Worked example: at (11, 7), red is 66, green is 56
  // and blue is (33 + 35) = 68.
  switch (c) {
    case 0: return static_cast<uint8_t>(x * 6);
    case 1: return static_cast<uint8_t>(y * 8);
    default: return static_cast<uint8_t>((x * 3 + y * 5) % 256);
  }
}

// A pixel buffer of `format`; `fill` writes each row.
CVPixelBufferRef MakePixels(int width, int height, OSType format,
                            const std::function<void(int y, uint8_t* row)>& fill) {
  // The caller owns the returned buffer and must release it. Rows are reached through the locked
  // base address stepped by the buffer's bytes per row, so any padding past the pixels is not
  // written by `fill`.
  CVPixelBufferRef pixels = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, nullptr, &pixels),
            kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(pixels, 0);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  for (int y = 0; y < height; ++y) fill(y, base + y * CVPixelBufferGetBytesPerRow(pixels));
  CVPixelBufferUnlockBaseAddress(pixels, 0);
  return pixels;
}

// Owns a kWidth × kHeight 32BGRA buffer filled from Channel, with alpha 255, and releases it when
// destroyed. In memory a texel is blue, green, red, alpha, which is why red goes to byte 2.
struct Frame {
  Frame() {
    pixels = MakePixels(kWidth, kHeight, kCVPixelFormatType_32BGRA, [](int y, uint8_t* row) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = row + x * 4;
        p[2] = Channel(x, y, 0);  // red
        p[1] = Channel(x, y, 1);  // green
        p[0] = Channel(x, y, 2);  // blue
        p[3] = 255;
      }
    });
  }
  ~Frame() { CVPixelBufferRelease(pixels); }
  CVPixelBufferRef pixels = nullptr;
};

// The edge-clamped bilinear value of channel c at pixel position (x, y), texel centres at
// half-integers.
float Bilinear(float x, float y, int c) {
  // The position is clamped to the frame and moved by half a texel into centre coordinates. Then
  // floor picks the upper-left texel and the fraction gives the weights. Worked example: x = 11.5
  // gives fx = 11 and wx = 0, which is texel 11 exactly. x = 0.2 gives fx = −0.3, x0 = −1 and wx =
  // 0.7. Both neighbours then clamp to texel 0, so the edge value repeats.
  const float fx = std::clamp(x, 0.0f, float{kWidth}) - 0.5f;
  const float fy = std::clamp(y, 0.0f, float{kHeight}) - 0.5f;
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const float wx = fx - x0, wy = fy - y0;
  auto at = [c](int xi, int yi) {
    return Channel(std::clamp(xi, 0, kWidth - 1), std::clamp(yi, 0, kHeight - 1), c) / 255.0f;
  };
  // Channel bytes are divided by 255 so the reference is in the normalised [0, 1] range that an
  // 8-bit texture samples to.
  return (1 - wy) * ((1 - wx) * at(x0, y0) + wx * at(x0 + 1, y0)) +
         wy * ((1 - wx) * at(x0, y0 + 1) + wx * at(x0 + 1, y0 + 1));
}

// Each test builds its own device, queue, fast-form extractor and texture cache, so no transform
// buffer is shared between tests. The cache sits in an optional and is set only after
// MetalTextureCache::Make returns.
struct Fixture {
  Fixture() {
    device = MTLCreateSystemDefaultDevice();
    queue = device->newCommandQueue();
    auto made = SubRectExtractorMetal::Make(device);
    EXPECT_TRUE(made.ok()) << made.status();
    extractor = std::move(made).value();
    auto made_cache = MetalTextureCache::Make(device);
    EXPECT_TRUE(made_cache.ok());
    cache.emplace(std::move(made_cache).value());
  }

  // Runs the crop into a new buffer and returns the output as floats, four per texel.
  std::vector<float> Crop(CVPixelBufferRef pixels, tflite::gpu::HW size,
                          const utils::RotatedRect& rect, bool flip, float alpha, float beta) {
    // Wraps plane 0 of `pixels` at its full size as the crop's input texture.
    auto texture = MetalTexture::Make(cache->cache(), pixels, 0,
                                      static_cast<int>(CVPixelBufferGetWidth(pixels)),
                                      static_cast<int>(CVPixelBufferGetHeight(pixels)));
    EXPECT_TRUE(texture.ok()) << texture.status();
    // Eight bytes per output texel, the four halves of the PHWC4 layout. Worked example: HW(2, 2)
    // needs 32 bytes and yields 16 floats.
    auto buffer = MetalBuffer::Make(device, size.h * size.w * 8);
    EXPECT_TRUE(buffer.ok());
    auto commands = MetalCommandBuffer::Make(queue);
    EXPECT_OK(extractor->Execute(&*commands, *texture, size, rect, flip, alpha, beta, &*buffer));
    // Execute only encodes the pass, so the buffer's contents are read only after the command
    // buffer has completed.
    commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
    std::vector<float> out(size.h * size.w * 4);
    const auto* halves = static_cast<const uint16_t*>(buffer->buffer()->contents());
    for (size_t i = 0; i < out.size(); ++i) out[i] = platform::metal::HalfToFloat(halves[i]);
    return out;
  }

  std::shared_ptr<MTLDevice> device;
  std::shared_ptr<MTLCommandQueue> queue;
  std::unique_ptr<SubRectExtractorMetal> extractor;
  std::optional<MetalTextureCache> cache;
};

// One parameterised crop. `rect` is in input pixels, and `out_w` × `out_h` is the output texture
// size.
struct CropCase {
  const char* name;
  utils::RotatedRect rect;
  int out_w, out_h;
  bool flip;
};

// Lets gtest print a case by its name.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropTest : public testing::TestWithParam<CropCase> {};

// Recomputes the header's sampling map on the CPU for each output texel centre. Each of red, green
// and blue must match alpha · Bilinear + beta within 2e-3, which is about two half-float steps
// near magnitude 1.
TEST_P(CropTest, MatchesBilinearReference) {
  const CropCase& c = GetParam();
  Fixture f;
  Frame frame;
  // These alpha and beta values map the [0, 1] input range onto [−1, 1].
  const float alpha = 2.0f, beta = -1.0f;
  const std::vector<float> out =
      f.Crop(frame.pixels, tflite::gpu::HW(c.out_h, c.out_w), c.rect, c.flip, alpha, beta);
  const float s = c.flip ? -1.0f : 1.0f;
  const float cos_t = std::cos(c.rect.rotation), sin_t = std::sin(c.rect.rotation);
  for (int j = 0; j < c.out_h; ++j) {
    for (int i = 0; i < c.out_w; ++i) {
      // Worked example for the Identity case at i = 0: du = 0.5/40 − 0.5 = −0.4875, so x = 20 + 40
      // · (−0.4875) = 0.5, the centre of texel 0.
      const float du = (i + 0.5f) / c.out_w - 0.5f, dv = (j + 0.5f) / c.out_h - 0.5f;
      // With flip, s = −1 negates the u term. In the Mirror case, i = 0 then lands at x = 39.5,
      // the last column.
      const float x = c.rect.center_x + s * c.rect.width * du * cos_t - c.rect.height * dv * sin_t;
      const float y = c.rect.center_y + s * c.rect.width * du * sin_t + c.rect.height * dv * cos_t;
      for (int ch = 0; ch < 3; ++ch) {
        const float expected = alpha * Bilinear(x, y, ch) + beta;
        ASSERT_NEAR(out[(j * c.out_w + i) * 4 + ch], expected, 2e-3f)
            << "texel " << i << "," << j << " channel " << ch;
      }
      // No alpha texture is given, so the fourth component must be exactly zero.
      ASSERT_EQ(out[(j * c.out_w + i) * 4 + 3], 0.0f);
    }
  }
}

constexpr float kPi = 3.14159265358979f;

// QuarterTurn reads a 24 × 16 rectangle turned by π/2 into 12 × 8 texels. TiltedPastTheEdge
// reaches x = 41 and y = −1, beyond the frame, so edge clamping is exercised. Downscaled samples
// one point per 4-pixel-wide step, the same single sample the reference takes.
INSTANTIATE_TEST_SUITE_P(
    Rects, CropTest,
    testing::Values(
        CropCase{"Identity", {kWidth / 2.0f, kHeight / 2.0f, kWidth, kHeight, 0}, kWidth, kHeight,
                 false},
        CropCase{"Mirror", {kWidth / 2.0f, kHeight / 2.0f, kWidth, kHeight, 0}, kWidth, kHeight,
                 true},
        CropCase{"QuarterTurn", {20, 15, 24, 16, kPi / 2}, 12, 8, false},
        CropCase{"TiltedPastTheEdge", {30, 8, 22, 18, 0.4f}, 16, 16, true},
        CropCase{"Downscaled", {21, 14, 36, 26, 0}, 9, 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The identity crop at (11, 7) must give red 66/255.
TEST(CropTest, IdentityCopiesTexelsAndQuarterTurnWalksDownTheInput) {
  Fixture f;
  Frame frame;
  const auto identity =
      f.Crop(frame.pixels, tflite::gpu::HW(kHeight, kWidth),
             {kWidth / 2.0f, kHeight / 2.0f, kWidth, kHeight, 0}, false, 1.0f, 0.0f);
  EXPECT_NEAR(identity[(7 * kWidth + 11) * 4 + 0], Channel(11, 7, 0) / 255.0f, 1e-3f);
  // Upright crop of a square region turned by a quarter: the output's row runs down the input
  // column x = 20 (red is constant along it, green grows).
  const auto turned = f.Crop(frame.pixels, tflite::gpu::HW(10, 10), {20, 15, 10, 10, kPi / 2},
                             false, 1.0f, 0.0f);
  for (int i = 1; i < 10; ++i) {
    EXPECT_GT(turned[(5 * 10 + i) * 4 + 1], turned[(5 * 10 + i - 1) * 4 + 1]) << i;
  }
}

// A constant 4 × 4 half-float frame samples to the same value anywhere. The outputs are therefore
// exactly 2 · v − 1, that is −1, 0 and 1, all representable in half, which lets EXPECT_EQ compare
// them exactly.
TEST(CropTest, AlphaAndBetaMapTheInputRange) {
  Fixture f;
  CVPixelBufferRef pixels =
      MakePixels(4, 4, kCVPixelFormatType_64RGBAHalf, [](int, uint8_t* row) {
        for (int x = 0; x < 4; ++x) {
          auto* p = reinterpret_cast<uint16_t*>(row) + 4 * x;
          p[0] = platform::metal::FloatToHalf(0.0f);
          p[1] = platform::metal::FloatToHalf(0.5f);
          p[2] = platform::metal::FloatToHalf(1.0f);
          p[3] = platform::metal::FloatToHalf(1.0f);
        }
      });
  const auto out = f.Crop(pixels, tflite::gpu::HW(2, 2), {2, 2, 4, 4, 0}, false, 2.0f, -1.0f);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(out[t * 4 + 0], -1.0f);
    EXPECT_EQ(out[t * 4 + 1], 0.0f);
    EXPECT_EQ(out[t * 4 + 2], 1.0f);
    // The input's own alpha of 1 does not reach the output.
    EXPECT_EQ(out[t * 4 + 3], 0.0f);  // no alpha texture
  }
  CVPixelBufferRelease(pixels);
}

// A 256 × 1 frame whose red byte equals x; the rectangle maps output texel x onto input texel x's
// centre.
TEST(CropTest, SamplesAreRoundedToHalvesBeforeScaling) {
  // One texel per byte value; the identity crop samples texel centres exactly.
  Fixture f;
  CVPixelBufferRef pixels = MakePixels(256, 1, kCVPixelFormatType_32BGRA, [](int, uint8_t* row) {
    for (int x = 0; x < 256; ++x) row[4 * x + 2] = static_cast<uint8_t>(x);  // red
  });
  // A separate wrapper of the same buffer, used only to read the texel values the sampler sees.
  auto texture = MetalTexture::Make(f.cache->cache(), pixels, 0, 256, 1);
  ASSERT_TRUE(texture.ok());
  const float alpha = 3.0f, beta = -0.5f;
  const auto out = f.Crop(pixels, tflite::gpu::HW(1, 256), {128, 0.5f, 256, 1, 0}, false, alpha,
                          beta);
  // Rounds a float to the nearest half and back.
  auto half = [](float v) {
    return platform::metal::HalfToFloat(platform::metal::FloatToHalf(v));
  };
  for (int x = 0; x < 256; ++x) {
    const float sample = texture->texture()->readTexel(x, 0)[0];
    // The output must equal the sample rounded to half, then scaled, offset and rounded again.
    // Worked example: red 255 reads 1.0, giving 3 · 1 − 0.5 = 2.5, which is exact in half.
    ASSERT_EQ(out[4 * x], half(alpha * half(sample) + beta)) << x;
  }
  CVPixelBufferRelease(pixels);
}

// The frame is passed as both colour and alpha input. Its alpha byte is 255, so the fourth half of
// the first texel must be 1.0.
TEST(CropTest, AlphaTextureFillsTheFourthChannel) {
  Fixture f;
  Frame frame;
  auto texture = MetalTexture::Make(f.cache->cache(), frame.pixels, 0, kWidth, kHeight);
  ASSERT_TRUE(texture.ok());
  auto buffer = MetalBuffer::Make(f.device, 4 * 4 * 8);
  auto commands = MetalCommandBuffer::Make(f.queue);
  ASSERT_OK(f.extractor->Execute(&*commands, *texture, *texture, tflite::gpu::HW(4, 4),
                                 {20, 15, 8, 8, 0}, false, 1.0f, 0.0f, &*buffer));
  commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
  const auto* halves = static_cast<const uint16_t*>(buffer->buffer()->contents());
  EXPECT_EQ(platform::metal::HalfToFloat(halves[3]), 1.0f);
}

// Each failing Execute must return an error naming its failed condition.
TEST(CropTest, BadArgumentsEncodeNothing) {
  Fixture f;
  Frame frame;
  auto texture = MetalTexture::Make(f.cache->cache(), frame.pixels, 0, kWidth, kHeight);
  ASSERT_TRUE(texture.ok());
  // 64 bytes hold a 2 × 2 output (32 bytes) but not the 64 × 64 one asked for next.
  auto buffer = MetalBuffer::Make(f.device, 64);
  const utils::RotatedRect rect{20, 15, 8, 8, 0};
  auto no_commands = f.extractor->Execute(nullptr, *texture, tflite::gpu::HW(2, 2), rect, false,
                                          1, 0, &*buffer);
  EXPECT_NE(no_commands.message().find("command_buffer != nullptr"), std::string::npos);
  auto commands = MetalCommandBuffer::Make(f.queue);
  // 64 x 64 half texels do not fit in one page: no texture view can be made.
  auto too_big = f.extractor->Execute(&*commands, *texture, tflite::gpu::HW(64, 64), rect, false,
                                      1, 0, &*buffer);
  EXPECT_NE(too_big.message().find("output_texture != nil"), std::string::npos);
  // After the rejected call the command buffer is committed anyway. The first half must still be
  // 0, so the rejected call encoded no write into the buffer.
  commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
  EXPECT_EQ(static_cast<const uint16_t*>(buffer->buffer()->contents())[0], 0);
}

// Rectangles whose transform puts NaN, infinite or far-off positions into the shader: every
// form of the crop holds them to the input's edges alike.
TEST(CropTest, DegenerateRectsGiveThePerPixelBits) {
  // Both forms render each rectangle into the same 5 × 19 output, and the raw bytes are compared.
  // As bytes, NaN outputs compare equal when their bits match, which float comparison would not
  // allow. The "empty" rectangle has zero sides, so every texel maps to the single point (20, 15).
  Fixture f;
  Frame frame;
  auto per_pixel = SubRectExtractorMetal::MakePerPixel(f.device);
  ASSERT_TRUE(per_pixel.ok()) << per_pixel.status();
  auto texture = MetalTexture::Make(f.cache->cache(), frame.pixels, 0, kWidth, kHeight);
  ASSERT_TRUE(texture.ok());
  const struct {
    const char* name;
    utils::RotatedRect rect;
  } cases[] = {
      {"NaN angle", {20, 15, 8, 8, NAN}},
      {"infinite width", {20, 15, INFINITY, 8, 0.3f}},
      {"NaN centre", {NAN, 15, 8, 8, 0}},
      {"empty", {20, 15, 0, 0, 0}},
      {"far off", {-1e30f, 1e30f, 8, 8, 1.0f}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> results[2];
    SubRectExtractorMetal* extractors[2] = {f.extractor.get(), per_pixel->get()};
    for (int k = 0; k < 2; ++k) {
      const tflite::gpu::HW size(5, 19);
      auto buffer = MetalBuffer::Make(f.device, size.h * size.w * 8);
      ASSERT_TRUE(buffer.ok());
      auto commands = MetalCommandBuffer::Make(f.queue);
      ASSERT_OK(extractors[k]->Execute(&*commands, *texture, size, c.rect, false, 2.0f, -1.0f, &*buffer));
      commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
      const auto* contents = static_cast<const uint8_t*>(buffer->buffer()->contents());
      results[k].assign(contents, contents + size.h * size.w * 8);
    }
    EXPECT_EQ(results[0], results[1]) << c.name;
  }
}

// Random bytes for 8-bit channels; for float and half channels random values around the
// [0, 1] range, with now and then an infinity, a NaN, a huge or a tiny value.
void FillRandomly(CVPixelBufferRef pixels, std::mt19937& random) {
  // A non-planar buffer reports zero planes; taking at least one runs the loop once with the
  // whole-buffer accessors.
  const OSType format = CVPixelBufferGetPixelFormatType(pixels);
  const size_t planes = std::max<size_t>(1, CVPixelBufferGetPlaneCount(pixels));
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  const float specials[] = {INFINITY, -INFINITY, NAN, 7e4f, 1e-6f, -0.0f};
  const auto random_float = [&] {
    // About one value in 50 is drawn from the special values; the rest fall uniformly in [−0.5,
    // 1.5).
    return random() % 50 == 0 ? specials[random() % std::size(specials)] : value(random);
  };
  CVPixelBufferLockBaseAddress(pixels, 0);
  for (size_t plane = 0; plane < planes; ++plane) {
    const bool planar = CVPixelBufferGetPlaneCount(pixels) > 0;
    auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(pixels, plane)
                                              : CVPixelBufferGetBaseAddress(pixels));
    // Whole rows, padding included, are filled.
    const size_t bytes = (planar ? CVPixelBufferGetBytesPerRowOfPlane(pixels, plane)
                                 : CVPixelBufferGetBytesPerRow(pixels)) *
                         (planar ? CVPixelBufferGetHeightOfPlane(pixels, plane)
                                 : CVPixelBufferGetHeight(pixels));
    // The element size follows the format: 4 bytes for 32-bit floats and 2 for halves. Every other
    // format, including both Y'CbCr planes, gets random bytes. The `i + 4 <= bytes` bound never
    // writes a partial element.
    if (format == kCVPixelFormatType_OneComponent32Float) {
      for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const float f = random_float();
        std::memcpy(base + i, &f, 4);
      }
    } else if (format == kCVPixelFormatType_64RGBAHalf ||
               format == kCVPixelFormatType_TwoComponent16Half) {
      for (size_t i = 0; i + 2 <= bytes; i += 2) {
        const uint16_t h = platform::metal::FloatToHalf(random_float());
        std::memcpy(base + i, &h, 2);
      }
    } else {
      for (size_t i = 0; i < bytes; ++i) base[i] = static_cast<uint8_t>(random());
    }
  }
  CVPixelBufferUnlockBaseAddress(pixels, 0);
}

// The crop shades a row's run of pixels per call; the result must be the per-pixel result bit
// for bit, for every input format, rotation, flip, scale, colour mapping and output size.
TEST(CropTest, RowRunsGiveThePerPixelBits) {
  // For every input format and random crop, the row-run form must give the per-pixel form's bytes.
  Fixture f;
  auto per_pixel = SubRectExtractorMetal::MakePerPixel(f.device);
  ASSERT_TRUE(per_pixel.ok()) << per_pixel.status();
  struct Input {
    OSType format;
    int plane;
  };
  // Both planes of the 4:2:0 frame are tested: the luma plane and the chroma plane.
  const Input inputs[] = {
      {kCVPixelFormatType_32BGRA, 0},
      {kCVPixelFormatType_64RGBAHalf, 0},
      {kCVPixelFormatType_OneComponent8, 0},
      {kCVPixelFormatType_OneComponent32Float, 0},
      {kCVPixelFormatType_TwoComponent16Half, 0},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 0},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1},
  };
  std::mt19937 random(14);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Input& input : inputs) {
    // Sides are drawn from 9–68 by 7–56 pixels.
    const int width = 9 + static_cast<int>(random() % 60), height = 7 + static_cast<int>(random() % 50);
    CVPixelBufferRef pixels = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, input.format, nullptr, &pixels),
              kCVReturnSuccess);
    FillRandomly(pixels, random);
    // The chroma plane has half the sides, rounded up. Worked example: width 9 gives 5.
    const int plane_width = input.plane == 0 ? width : (width + 1) / 2;
    const int plane_height = input.plane == 0 ? height : (height + 1) / 2;
    auto texture = MetalTexture::Make(f.cache->cache(), pixels, input.plane, plane_width, plane_height);
    ASSERT_TRUE(texture.ok()) << texture.status();
    for (int trial = 0; trial < 24; ++trial) {
      // Output sizes of one texel, odd and even ones, some wider than the input.
      const tflite::gpu::HW size(1 + static_cast<int>(random() % 40), 1 + static_cast<int>(random() % 40));
      // Centres fall within 20% beyond each side of the plane, and rectangle sides are 0.05 to
      // 1.55 times the plane's. Trials 0, 4, 8, 12, 16 and 20 use exact quarter turns: 0, π/2, π,
      // 3π/2, 0 and π/2. The other trials use angles in [−2π, 2π).
      const utils::RotatedRect rect{(unit(random) * 1.4f - 0.2f) * plane_width,
                                    (unit(random) * 1.4f - 0.2f) * plane_height,
                                    (0.05f + unit(random) * 1.5f) * plane_width,
                                    (0.05f + unit(random) * 1.5f) * plane_height,
                                    trial % 4 == 0 ? kPi / 2 * (trial / 4 % 4) : (unit(random) - 0.5f) * 4 * kPi};
      const bool flip = random() % 2 == 0;
      // Alpha lies in [−1.2, 2.8) and beta in [−1, 1).
      const float alpha = (unit(random) - 0.3f) * 4, beta = (unit(random) - 0.5f) * 2;
      // On trials 1, 6, 11, 16 and 21 the input texture is also passed as the alpha texture.
      const bool with_alpha_texture = trial % 5 == 1;
      std::vector<uint8_t> results[2];
      SubRectExtractorMetal* extractors[2] = {f.extractor.get(), per_pixel->get()};
      for (int k = 0; k < 2; ++k) {
        const size_t bytes = static_cast<size_t>(size.h) * size.w * 8;
        auto buffer = MetalBuffer::Make(f.device, bytes);
        ASSERT_TRUE(buffer.ok());
        // Both buffers start with the same byte pattern, so bytes neither form writes compare
        // equal.
        std::memset(buffer->buffer()->contents(), 0xAB, bytes);
        auto commands = MetalCommandBuffer::Make(f.queue);
        if (with_alpha_texture) {
          ASSERT_OK(extractors[k]->Execute(&*commands, *texture, *texture, size, rect, flip, alpha, beta,
                                           &*buffer));
        } else {
          ASSERT_OK(extractors[k]->Execute(&*commands, *texture, size, rect, flip, alpha, beta, &*buffer));
        }
        commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
        const auto* contents = static_cast<const uint8_t*>(buffer->buffer()->contents());
        results[k].assign(contents, contents + bytes);
      }
      ASSERT_EQ(results[0], results[1]) << "format " << input.format << " plane " << input.plane << " trial "
                                        << trial << " size " << size.w << "x" << size.h;
    }
    CVPixelBufferRelease(pixels);
  }
}

// A frame kept turned, mirrored or as Y'CbCr crops to the bits of the crop of its upright
// picture: for 'BGRA', the stored texels moved as the GL scaler's turns and mirrors move them
// (worked out here from the stored frame's side, independently of the crop's map); for
// Y'CbCr, the picture the oriented view draws. Odd, even and mixed sides (only a Y'CbCr frame
// with two even sides converts eight texels at a time), padded rows, rectangles inside and
// across the edges, both the span and the per-pixel form.
TEST(OrientedCropTest, EveryTurnAndMirrorCropsAsItsUprightPicture) {
  // For 'BGRA' and Y'CbCr frames of four sizes and every turn and mirror, the CropSource crop in
  // both forms must equal the fast crop of a separately made upright picture.
  Fixture f;
  auto per_pixel = SubRectExtractorMetal::MakePerPixel(f.device);
  ASSERT_TRUE(per_pixel.ok()) << per_pixel.status();
  struct Size {
    int width, height;
  };
  for (const bool ycbcr : {false, true}) {
    for (const Size size : {Size{641, 479}, Size{40, 30}, Size{41, 30}, Size{40, 31}}) {
      // Mixed sides choose between the Y'CbCr conversions; a 'BGRA' crop has only one.
      if (!ycbcr && size.width % 2 != size.height % 2) continue;
      // Random stored bytes in every plane, rows padded past the pixels.
      const pellumo::GpuBuffer stored_buffer = pellumo::testing::RandomFrame(
          size.width, size.height, ycbcr, 5, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
      const CVPixelBufferRef stored = stored_buffer.pixel_buffer();
      // Rows must be padded, so the crop has to step by the buffer's row stride and not by the
      // width. Luma is one byte per pixel and 'BGRA' is four.
      ASSERT_GT(ycbcr ? CVPixelBufferGetBytesPerRowOfPlane(stored, 0)
                      : CVPixelBufferGetBytesPerRow(stored),
                (ycbcr ? 1u : 4u) * size.width);
      // Left locked while the upright pictures are made from it.
      CVPixelBufferLockBaseAddress(stored, kCVPixelBufferLock_ReadOnly);
      const size_t stored_row = CVPixelBufferGetBytesPerRow(stored);
      const auto* stored_texels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(stored));

      for (int rotation : {0, 90, 180, 270}) {
        for (int flips = 0; flips < 4; ++flips) {
          // Bit 0 and bit 1 of `flips` set the two mirror flags, so four values cover no mirror,
          // either mirror and both.
          const pellumo::FrameOrientation orientation{rotation, (flips & 1) != 0, (flips & 2) != 0};
          // An identity 'BGRA' source would crop the stored picture itself, the same input as the
          // reference. Y'CbCr still needs converting, so its identity case runs.
          if (orientation.IsIdentity() && !ycbcr) continue;  // the plain crop itself
          SCOPED_TRACE(::testing::Message()
                       << (ycbcr ? "Y'CbCr " : "BGRA ") << size.width << "x" << size.height
                       << " rotation " << rotation << " flips " << flips);
          // Quarter turns swap the upright sides. Worked example: 641 × 479 turned 90 is 479 × 641
          // upright.
          const bool swap = rotation == 90 || rotation == 270;
          const int width = swap ? size.height : size.width,
                    height = swap ? size.width : size.height;
          const pellumo::GpuBuffer view =
              pellumo::GpuBuffer::OrientedView(stored_buffer, orientation);
          CVPixelBufferRef upright = nullptr;
          if (ycbcr) {
            upright = CVPixelBufferRetain(view.pixel_buffer());
          } else {
            upright =
                MakePixels(width, height, kCVPixelFormatType_32BGRA, [&](int y, uint8_t* row) {
                  for (int x = 0; x < width; ++x) {
                    // Undo the mirrors, then the turn.
                    const int tx = orientation.flip_horizontal ? width - 1 - x : x;
                    const int ty = orientation.flip_vertical ? height - 1 - y : y;
                    int sx = tx, sy = ty;
                    if (rotation == 90) sx = size.width - 1 - ty, sy = tx;
                    if (rotation == 180) sx = size.width - 1 - tx, sy = size.height - 1 - ty;
                    if (rotation == 270) sx = ty, sy = size.height - 1 - tx;
                    std::memcpy(row + 4 * static_cast<ptrdiff_t>(x),
                                stored_texels + sy * stored_row + 4 * static_cast<ptrdiff_t>(sx),
                                4);
                  }
                });
          }
          // The source is made over the stored buffer, not the oriented view, so the shader must
          // apply the orientation itself.
          auto source =
              CropSource::Make(f.cache->cache(), stored_buffer.pixel_buffer(), orientation);
          ASSERT_TRUE(source.ok()) << source.status();
          ASSERT_EQ(source->width(), width);
          ASSERT_EQ(source->height(), height);
          // The reference input is a plain texture of the upright picture.
          auto plain = MetalTexture::Make(f.cache->cache(), upright, 0, width, height);
          ASSERT_TRUE(plain.ok()) << plain.status();
          const float w = static_cast<float>(width), h = static_cast<float>(height);
          // The three rectangles are one inside and turned, one crossing the left and bottom
          // edges, and one covering the whole frame unturned.
          const utils::RotatedRect rects[] = {
              {0.45f * w, 0.55f * h, 0.5f * w, 0.4f * h, 0.3f},  // inside, turned
              {0.1f * w, 0.95f * h, 0.6f * w, 0.7f * h, -1.2f},  // across two edges
              {w / 2, h / 2, w, h, 0.0f},                        // the whole frame
          };
          for (const utils::RotatedRect& rect : rects) {
            for (const tflite::gpu::HW out :
                 {tflite::gpu::HW(192, 192), tflite::gpu::HW(128, 128)}) {
              std::vector<uint8_t> results[3];
              SubRectExtractorMetal* extractors[2] = {f.extractor.get(), per_pixel->get()};
              // Index 0 is the fast form on the source, 1 the per-pixel form on the source, and 2
              // the fast form on the upright picture, which serves as the reference.
              for (int k = 0; k < 3; ++k) {
                const size_t bytes = static_cast<size_t>(out.h) * out.w * 8;
                auto buffer = MetalBuffer::Make(f.device, bytes);
                ASSERT_TRUE(buffer.ok());
                auto commands = MetalCommandBuffer::Make(f.queue);
                if (k < 2) {
                  ASSERT_OK(extractors[k]->Execute(&*commands, *source, out, rect, false, 2.0f,
                                                   -1.0f, &*buffer));
                } else {
                  ASSERT_OK(f.extractor->Execute(&*commands, *plain, out, rect, false, 2.0f, -1.0f,
                                                 &*buffer));
                }
                commands->CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
                const auto* contents = static_cast<const uint8_t*>(buffer->buffer()->contents());
                results[k].assign(contents, contents + bytes);
              }
              // Bytes are compared, so any difference in rounding or NaN bits fails.
              EXPECT_TRUE(results[0] == results[2]) << "span form, rect rotation " << rect.rotation;
              EXPECT_TRUE(results[1] == results[2])
                  << "per-pixel form, rect rotation " << rect.rotation;
            }
          }
          // Both branches hold one reference: the retain of the view's buffer, or the buffer
          // MakePixels created.
          CVPixelBufferRelease(upright);
        }
      }
      CVPixelBufferUnlockBaseAddress(stored, kCVPixelBufferLock_ReadOnly);
    }
  }
}

// A 4:2:0 frame of one row or column has no chroma texel for the crop to sample: no crop source
// is made over it, turned or not, whatever its range. A 'BGRA' frame of that size is one.
TEST(OrientedCropTest, AYcbcrFrameWithASideOfOneHasNoCropSource) {
  // For each frame kind with a side of one, unturned and turned 270: a Y'CbCr frame must be
  // refused with the chroma message, and a 'BGRA' frame must give a source whose width is the
  // upright width.
  Fixture f;
  for (const pellumo::testing::FrameKind& c : pellumo::testing::kFramesWithASideOfOne) {
    const bool ycbcr = c.ycbcr();
    const pellumo::GpuBuffer stored =
        pellumo::testing::RandomFrame(c.width, c.height, ycbcr, 6, c.format);
    ASSERT_TRUE(stored);
    for (const pellumo::FrameOrientation orientation :
         {pellumo::FrameOrientation{}, pellumo::FrameOrientation{.rotation = 270}}) {
      SCOPED_TRACE(::testing::Message()
                   << c.width << " x " << c.height << " " << pellumo::testing::FormatName(c.format)
                   << " rotation " << orientation.rotation);
      auto source = CropSource::Make(f.cache->cache(), stored.pixel_buffer(), orientation);
      if (ycbcr) {
        ASSERT_FALSE(source.ok());
        EXPECT_NE(source.status().ToString().find("Y'CbCr frame has no chroma texel"),
                  std::string::npos)
            << source.status();
      } else {
        ASSERT_TRUE(source.ok()) << source.status();
        // A 270 turn swaps the sides, so the source's width is the stored height.
        EXPECT_EQ(source->width(), orientation.SwapsSides() ? c.height : c.width);
      }
    }
  }
}

}  // namespace
}  // namespace research::sorvanti::api::internal
