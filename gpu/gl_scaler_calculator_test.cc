// The scaler node in a graph on Mesa, fed with pixel buffers; what it draws is compared with
// references computed here from the input arrays.

#include "gpu/gl_scaler_calculator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/gl_scaler_calculator.pb.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "graph/calculator_graph.h"
#include "graph/packet.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/wait_within.h"

namespace pellumo {
namespace {

using kaldren::Packet;
using kaldren::Timestamp;
using ::platform::foundation::WaitUntilDoneWithin;
using ::testing::HasSubstr;

// A 'BGRA' image as 32-bit words of the bytes B, G, R, A in memory order; row 0 first.
struct Image {
  // Pixels are stored row by row, width words per row, with no padding between rows. ToBuffer and
  // FromBuffer add and drop the pixel buffer's own row padding.
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  // The vector is sized to w times h words, all zero, with the product taken in size_t. A 16384 x
  // 2 image holds 32768 words.
  Image(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
  // The index is y * width + x, with no bounds check. In a 64-wide image, at(3, 2) is word 131.
  uint32_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // The defaulted comparison checks width, height and every word in order, so two images with
  // equal pixels but a different shape are unequal.
  bool operator==(const Image& other) const = default;
};

// b goes in the low byte and a in the high one; a is cast first so that its shift stays in an
// unsigned 32-bit value. Bgra(1, 2, 3) is 0xFF030201.
uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
  return b | (g << 8) | (r << 16) | (static_cast<uint32_t>(a) << 24);
}

// Every pixel its own colour.
Image Distinct(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each channel wraps modulo 256 through the uint8_t casts: at x = 40, y = 10 the pixel is B
      // 54, G 50, R 215. R fixes x, and G with its odd factor 5 fixes y, for up to 256 columns and
      // rows. So in images no larger than that, such as 32 x 16 and 64 x 48, no two pixels are
      // equal.
      image.at(x, y) = Bgra(static_cast<uint8_t>(7 * x + 3 * y), static_cast<uint8_t>(5 * y),
                            static_cast<uint8_t>(255 - x));
    }
  }
  return image;
}

Image Solid(int width, int height, uint32_t color) {
  Image image(width, height);
  std::fill(image.pixels.begin(), image.pixels.end(), color);
  return image;
}

// If CoreVideo cannot make the buffer, CHECK_EQ stops the test rather than letting it go on with a
// null buffer.
GpuBuffer ToBuffer(const Image& image) {
  CVPixelBufferRef raw = nullptr;
  CHECK_EQ(CVPixelBufferCreate(kCFAllocatorDefault, image.width, image.height,
                               kCVPixelFormatType_32BGRA, nullptr, &raw),
           kCVReturnSuccess);
  const platform::corevideo::Plane plane = platform::corevideo::GetPlane(raw, 0);
  // Rows are copied one at a time because the plane's bytes_per_row may exceed 4 * width. Only the
  // first 4 * width bytes of each row are written.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(plane.data + y * plane.bytes_per_row, &image.pixels[y * image.width],
                4 * image.width);
  }
  // The reference that CVPixelBufferCreate returned is not released here; it goes into the
  // GpuBuffer through the adopting holder.
  return GpuBuffer(MakeCFHolderAdopting(raw));
}

Image FromBuffer(const GpuBuffer& buffer) {
  // EXPECT is used rather than ASSERT because the function returns a value. With another format,
  // the bytes are still read as four per pixel.
  EXPECT_EQ(buffer.format(), GpuBufferFormat::kFormatBGRA);
  Image image(buffer.width(), buffer.height());
  // For an oriented view, asking for pixel_buffer() is what makes it drawn on the CPU, so every
  // comparison of a view output goes through that drawing.
  const platform::corevideo::Plane plane = platform::corevideo::GetPlane(buffer.pixel_buffer(), 0);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&image.at(0, y), plane.data + y * plane.bytes_per_row, 4 * image.width);
  }
  return image;
}

// A 4:2:0 Y'CbCr buffer of one colour, '420f' unless `format` says otherwise.
GpuBuffer ConstantYuv(int width, int height, uint8_t y, uint8_t u, uint8_t v,
                      OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
  // Without a format argument the buffer is full range ('420f'); the video-range cases pass the
  // '420v' type explicitly.
  CVPixelBufferRef raw = nullptr;
  CHECK_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, nullptr, &raw),
           kCVReturnSuccess);
  const platform::corevideo::Plane luma = platform::corevideo::GetPlane(raw, 0);
  const platform::corevideo::Plane chroma = platform::corevideo::GetPlane(raw, 1);
  // Luma is written width bytes per row, and any row padding is left as CoreVideo made it.
  for (size_t row = 0; row < luma.height; ++row) {
    std::memset(luma.data + row * luma.bytes_per_row, y, luma.width);
  }
  for (size_t row = 0; row < chroma.height; ++row) {
    for (size_t x = 0; x < chroma.width; ++x) {
      // Plane 1 interleaves Cb and Cr, so chroma texel x takes bytes 2x (u) and 2x + 1 (v). Every
      // texel gets the same pair, so the frame is one colour.
      chroma.data[row * chroma.bytes_per_row + 2 * x] = u;
      chroma.data[row * chroma.bytes_per_row + 2 * x + 1] = v;
    }
  }
  return GpuBuffer(MakeCFHolderAdopting(raw));
}

// The reference orientation: a counter-clockwise turn as the image is shown (row 0 on top),
// then the mirrors of the result.
Image Oriented(const Image& in, int degrees_ccw, bool flip_horizontal, bool flip_vertical) {
  const int w = in.width;
  const int h = in.height;
  // Only 90 and 270 exchange the sides. Every other value, 0 included, takes the default branch
  // and copies the image, so callers pass angles already reduced to 0, 90, 180 or 270.
  const bool quarter = degrees_ccw == 90 || degrees_ccw == 270;
  Image out(quarter ? h : w, quarter ? w : h);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      switch (degrees_ccw) {
        case 90:
          // This is the node's convention: for a 2 x 1 input, out(0, 0) = in(1, 0) and out(0, 1) =
          // in(0, 0).
          out.at(x, y) = in.at(w - 1 - y, x);
          break;
        case 180:
          out.at(x, y) = in.at(w - 1 - x, h - 1 - y);
          break;
        case 270:
          // 270 undoes 90: out(0, 0) = in(0, h - 1), so the input's bottom-left corner becomes the
          // top-left.
          out.at(x, y) = in.at(y, h - 1 - x);
          break;
        default:
          out.at(x, y) = in.at(x, y);
      }
    }
  }
  // The mirrors write into a copy so that every read still sees the turned image; mirroring in
  // place would read pixels that were already overwritten.
  Image flipped = out;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      flipped.at(x, y) = out.at(flip_horizontal ? out.width - 1 - x : x,
                                flip_vertical ? out.height - 1 - y : y);
    }
  }
  return flipped;
}

// One scaler node between the graph streams "video" (and "rotation") and "out" (and the
// padding streams "top_bottom", "left_right").
struct Node {
  // An optional left empty, or a bool left false, leaves its stream, side packet or options out of
  // the node config. So Node{} has only VIDEO in and out.
  std::optional<GlScalerCalculatorOptions> options;
  bool rotation_stream = false;
  bool padding_outputs = false;
  std::optional<std::array<int, 2>> output_dimensions;
  std::optional<int> rotation_side_packet;
  std::optional<GlScalerCalculatorOptions> options_side_packet;
};

// Holds what one Run saw: the final run status and every packet or padding value, in the order the
// observers received them.
struct Result {
  absl::Status status;
  std::vector<Packet> video;
  std::vector<float> top_bottom;
  std::vector<float> left_right;
};

class ScalerGraph {
 public:
  // When resources are given, the graph uses them instead of its own, so a test can prepare the
  // buffer pool before the node runs.
  explicit ScalerGraph(const Node& node, std::shared_ptr<GpuResources> resources = nullptr) {
    CalculatorGraphConfig config;
    config.add_input_stream("video");
    CalculatorGraphConfig::Node* scaler = config.add_node();
    scaler->set_calculator("GlScalerCalculator");
    scaler->add_input_stream("VIDEO:video");
    if (node.rotation_stream) {
      config.add_input_stream("rotation");
      scaler->add_input_stream("ROTATION:rotation");
    }
    scaler->add_output_stream("VIDEO:out");
    if (node.padding_outputs) {
      scaler->add_output_stream("TOP_BOTTOM_PADDING:top_bottom");
      scaler->add_output_stream("LEFT_RIGHT_PADDING:left_right");
    }
    if (node.options) {
      *scaler->mutable_options()->MutableExtension(GlScalerCalculatorOptions::ext) = *node.options;
    }
    if (node.output_dimensions) {
      scaler->add_input_side_packet("OUTPUT_DIMENSIONS:dimensions");
      side_packets_["dimensions"] =
          kaldren::MakePacket<GlScalerCalculator::DimensionsPacketType>(*node.output_dimensions);
    }
    if (node.rotation_side_packet) {
      scaler->add_input_side_packet("ROTATION:rotation_degrees");
      side_packets_["rotation_degrees"] = kaldren::MakePacket<int>(*node.rotation_side_packet);
    }
    if (node.options_side_packet) {
      scaler->add_input_side_packet("OPTIONS:options");
      side_packets_["options"] =
          kaldren::MakePacket<GlScalerCalculatorOptions>(*node.options_side_packet);
    }
    if (resources != nullptr) CHECK(graph_.SetGpuResources(std::move(resources)).ok());
    // A failed Initialize is kept for initialized(), and the observers are not installed. Tests
    // that expect success check it first.
    initialized_ = graph_.Initialize(config);
    if (!initialized_.ok()) return;
    // The observers capture this and write into result_, so a ScalerGraph must stay in place,
    // neither copied nor moved, while its graph runs.
    CHECK(graph_.ObserveOutputStream("out", [this](const Packet& p) {
                  result_.video.push_back(p);
                  return absl::OkStatus();
                }).ok());
    if (node.padding_outputs) {
      CHECK(graph_.ObserveOutputStream("top_bottom", [this](const Packet& p) {
                    // Get<float> requires each padding packet to hold a float.
                    result_.top_bottom.push_back(p.Get<float>());
                    return absl::OkStatus();
                  }).ok());
      CHECK(graph_.ObserveOutputStream("left_right", [this](const Packet& p) {
                    result_.left_right.push_back(p.Get<float>());
                    return absl::OkStatus();
                  }).ok());
    }
  }

  const absl::Status& initialized() const { return initialized_; }

  // One run: `frames` on "video" and `rotations` on "rotation", by timestamp.
  Result Run(const std::map<int64_t, GpuBuffer>& frames,
             const std::map<int64_t, int>& rotations = {}) {
    // result_ is reset first so that a graph can run again with the same side packets, and each
    // Result holds only its own run's packets.
    result_ = Result();
    result_.status = graph_.StartRun(side_packets_);
    // A failed StartRun returns at once, with no packets and that status.
    if (!result_.status.ok()) return result_;
    // A node that fails ends the run, and later packets are refused.
    for (const auto& [t, frame] : frames) {
      // The map yields timestamps in ascending order, so each input stream receives its packets in
      // increasing time. All frames are added before any rotation, and the graph pairs the two
      // streams by timestamp.
      graph_.AddPacketToInputStream("video", kaldren::MakePacket<GpuBuffer>(frame).At(Timestamp(t)))
          .IgnoreError();
    }
    for (const auto& [t, degrees] : rotations) {
      graph_.AddPacketToInputStream("rotation", kaldren::MakePacket<int>(degrees).At(Timestamp(t)))
          .IgnoreError();
    }
    // Closing the inputs lets the graph finish. The status from the wait replaces StartRun's and
    // carries any error a node returned.
    graph_.CloseAllInputStreams().IgnoreError();
    result_.status = WaitUntilDoneWithin(graph_);
    // result_ is moved out, since the next Run resets it anyway.
    return std::move(result_);
  }

  // A run with one frame at timestamp 0.
  Result RunOne(const GpuBuffer& frame) { return Run({{0, frame}}); }

 private:
  kaldren::CalculatorGraph graph_;
  absl::Status initialized_;
  // Keyed by the names the constructor gave the side packet entries: dimensions, rotation_degrees
  // and options.
  std::map<std::string, Packet> side_packets_;
  Result result_;
};

// A zero size or rotation, or DEFAULT, leaves that field unset. So as an OPTIONS side packet,
// Options(0, 200) sets only the height, and the node's other fields stay after the merge.
GlScalerCalculatorOptions Options(int width, int height, int rotation = 0,
                                  ScaleMode::Mode mode = ScaleMode::DEFAULT) {
  GlScalerCalculatorOptions options;
  if (width != 0) options.set_output_width(width);
  if (height != 0) options.set_output_height(height);
  if (rotation != 0) options.set_rotation(rotation);
  if (mode != ScaleMode::DEFAULT) options.set_scale_mode(mode);
  return options;
}

// A 1280 x 720 'BGRA' frame with no options comes out holding the input's own pixel buffer, at the
// input's timestamp 42.
TEST(GlScalerCalculatorTest, WithoutSizeOrRotationTheFramePassesUnchanged) {
  const Image input = Distinct(1280, 720);
  const GpuBuffer buffer = ToBuffer(input);
  ScalerGraph graph(Node{});
  ASSERT_TRUE(graph.initialized().ok()) << graph.initialized();
  Result result = graph.Run({{42, buffer}});
  ASSERT_TRUE(result.status.ok()) << result.status;
  ASSERT_EQ(result.video.size(), 1u);
  EXPECT_EQ(result.video[0].Timestamp(), Timestamp(42));
  // This compares the CVPixelBuffer pointers, not the pixels: it checks that the very same buffer
  // came back.
  EXPECT_EQ(result.video[0].Get<GpuBuffer>().pixel_buffer(), buffer.pixel_buffer());
  EXPECT_TRUE(FromBuffer(result.video[0].Get<GpuBuffer>()) == input);
}

// A 'BGRA' frame that the drawing would reproduce exactly is passed on as the same buffer;
// everything else is drawn into a new one.
TEST(GlScalerCalculatorTest, OnlyFramesDrawnUnchangedArePassedOn) {
  struct Case {
    const char* name;
    Node node;
    bool yuv;
    bool passed_on;
  };
  GlScalerCalculatorOptions flipped;
  flipped.set_flip_vertical(true);
  // The buffer comes back for the input's own size, for fit at that size, for 360 (reduced to 0)
  // and for -90 (whose remainder keeps the sign). The rotated, flipped and Y'CbCr cases are at the
  // input's size and go out as views, so their pixel_buffer() is a new buffer drawn on request and
  // the comparison is false. The other-size case is drawn into a new buffer.
  const Case cases[] = {
      {"no options", Node{}, false, true},
      {"size of the input requested", Node{.options = Options(64, 48)}, false, true},
      {"fit at the input's size", Node{.options = Options(64, 48, 0, ScaleMode::FIT)}, false, true},
      {"rotation 360 is none", Node{.options = Options(0, 0, 360)}, false, true},
      {"rotation -90 is none", Node{.rotation_side_packet = -90}, false, true},
      {"rotation 180", Node{.options = Options(0, 0, 180)}, false, false},
      {"flip", Node{.options = flipped}, false, false},
      {"other size", Node{.options = Options(32, 24)}, false, false},
      {"Y'CbCr", Node{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node = c.node;
    // Padding outputs are on in every case. No case leaves an empty band, fit at an equal size
    // included, so each reports 0 exactly once.
    node.padding_outputs = true;
    ScalerGraph graph(node);
    const GpuBuffer input = c.yuv ? ConstantYuv(64, 48, 128, 128, 128)
                                  : ToBuffer(Solid(64, 48, Bgra(1, 2, 3)));
    Result result = graph.Run({{7, input}});
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 1u);
    EXPECT_EQ(result.video[0].Timestamp(), Timestamp(7));
    EXPECT_EQ(result.video[0].Get<GpuBuffer>().pixel_buffer() == input.pixel_buffer(),
              c.passed_on);
    EXPECT_EQ(result.top_bottom, std::vector<float>{0.0f});
    EXPECT_EQ(result.left_right, std::vector<float>{0.0f});
  }
}

// Turns and mirrors are exact: every output pixel is one input pixel.
TEST(GlScalerCalculatorTest, RotationsAndFlipsMatchTheReferenceExactly) {
  struct Case {
    const char* name;
    int rotation;  // options
    bool flip_horizontal, flip_vertical;
    int expected_rotation;
  };
  // 450 reduces to 90, and -90 to no rotation. expected_rotation is the angle after that
  // reduction, which is what the reference is given.
  const Case cases[] = {
      {"rotation 90", 90, false, false, 90},
      {"rotation 180", 180, false, false, 180},
      {"rotation 270", 270, false, false, 270},
      {"rotation 450", 450, false, false, 90},
      {"rotation -90 is none", -90, false, false, 0},
      {"flip horizontal", 0, true, false, 0},
      {"flip vertical", 0, false, true, 0},
      {"rotation 90 then flip horizontal", 90, true, false, 90},
      {"rotation 270 then both flips", 270, true, true, 270},
  };
  // The input is 32 x 16, so quarter turns give 16 x 32, and the size asserts catch a turn that
  // does not exchange the sides.
  const Image input = Distinct(32, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlScalerCalculatorOptions options = Options(0, 0, c.rotation);
    options.set_flip_horizontal(c.flip_horizontal);
    options.set_flip_vertical(c.flip_vertical);
    ScalerGraph graph(Node{.options = options});
    Result result = graph.RunOne(ToBuffer(input));
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 1u);
    const Image output = FromBuffer(result.video[0].Get<GpuBuffer>());
    const Image expected = Oriented(input, c.expected_rotation, c.flip_horizontal, c.flip_vertical);
    ASSERT_EQ(output.width, expected.width);
    ASSERT_EQ(output.height, expected.height);
    // Equality is exact. At the input's size these outputs are views, and a drawn view of a 'BGRA'
    // frame matches GL's drawing texel for texel.
    EXPECT_TRUE(output == expected);
  }
}

TEST(GlScalerCalculatorTest, QuarterTurnPutsTheTopRightCornerTopLeft) {
  // The convention in words, on a 2 x 1 image: left pixel A, right pixel B. A quarter turn
  // counter-clockwise stands B above A.
  Image input(2, 1);
  // Two greys far apart make it plain which pixel landed where.
  input.at(0, 0) = Bgra(10, 10, 10);
  input.at(1, 0) = Bgra(200, 200, 200);
  ScalerGraph graph(Node{.options = Options(0, 0, 90)});
  Result result = graph.RunOne(ToBuffer(input));
  ASSERT_TRUE(result.status.ok()) << result.status;
  const Image output = FromBuffer(result.video[0].Get<GpuBuffer>());
  // The 2 x 1 input turned a quarter becomes 1 x 2. With W = 2, out(0, 0) = in(W - 1 - 0, 0) =
  // in(1, 0), so the right pixel B ends up on top.
  ASSERT_EQ(output.width, 1);
  ASSERT_EQ(output.height, 2);
  EXPECT_EQ(output.at(0, 0), input.at(1, 0));
  EXPECT_EQ(output.at(0, 1), input.at(0, 0));
}

// The rotation may come from the options, the side packet (which wins) or the stream (which
// wins from its timestamp on, also when it arrives without a frame).
TEST(GlScalerCalculatorTest, RotationSources) {
  const Image input = Distinct(32, 16);
  {
    // The side packet's 90 replaces the options' 180.
    ScalerGraph graph(Node{.options = Options(0, 0, 180), .rotation_side_packet = 90});
    Result result = graph.RunOne(ToBuffer(input));
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_TRUE(FromBuffer(result.video[0].Get<GpuBuffer>()) == Oriented(input, 90, false, false));
  }
  {
    ScalerGraph graph(Node{.options = Options(0, 0, 180), .rotation_stream = true});
    // t=0 frame alone (options' rotation); t=1 rotation alone; t=2 frame alone.
    Result result = graph.Run({{0, ToBuffer(input)}, {2, ToBuffer(input)}}, {{1, 270}});
    ASSERT_TRUE(result.status.ok()) << result.status;
    // There are only two outputs, because the timestamp that carried only a rotation produces no
    // frame.
    ASSERT_EQ(result.video.size(), 2u);
    EXPECT_EQ(result.video[0].Timestamp(), Timestamp(0));
    EXPECT_EQ(result.video[1].Timestamp(), Timestamp(2));
    EXPECT_TRUE(FromBuffer(result.video[0].Get<GpuBuffer>()) ==
                Oriented(input, 180, false, false));
    EXPECT_TRUE(FromBuffer(result.video[1].Get<GpuBuffer>()) ==
                Oriented(input, 270, false, false));
  }
  {
    // Turned, then back to upright: the second frame is passed on, the third turned again.
    ScalerGraph graph(Node{.rotation_stream = true});
    const GpuBuffer buffer = ToBuffer(input);
    // The same buffer is sent three times, each time with its own rotation at the same timestamp.
    Result result =
        graph.Run({{0, buffer}, {1, buffer}, {2, buffer}}, {{0, 90}, {1, 0}, {2, 270}});
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 3u);
    EXPECT_TRUE(FromBuffer(result.video[0].Get<GpuBuffer>()) == Oriented(input, 90, false, false));
    // At t=1 the stream's 0 means the frame would be drawn unchanged, so the very buffer that was
    // sent comes back.
    EXPECT_EQ(result.video[1].Get<GpuBuffer>().pixel_buffer(), buffer.pixel_buffer());
    EXPECT_TRUE(FromBuffer(result.video[2].Get<GpuBuffer>()) ==
                Oriented(input, 270, false, false));
  }
}

TEST(GlScalerCalculatorTest, OutputSize) {
  struct Case {
    const char* name;
    Node node;
    int expected_width, expected_height;
  };
  // With both sizes set, rotation 90 does not exchange them (640 x 480 stays). A width alone, or a
  // height of -5, is not both sizes greater than 0, so the input's 1280 x 720 is used. In the last
  // case the side packet's height 200 is merged over the node's 320 x 240, giving 320 x 200.
  const Case cases[] = {
      {"input size", Node{}, 1280, 720},
      {"quarter turn exchanges the sides", Node{.options = Options(0, 0, 90)}, 720, 1280},
      {"quarter turn from the side packet", Node{.rotation_side_packet = 270}, 720, 1280},
      {"requested size", Node{.options = Options(640, 480, 90)}, 640, 480},
      {"width alone is ignored", Node{.options = Options(640, 0)}, 1280, 720},
      {"zero height is ignored", Node{.options = Options(640, -5)}, 1280, 720},
      {"OUTPUT_DIMENSIONS wins over the options",
       Node{.options = Options(320, 240), .output_dimensions = std::array<int, 2>{640, 480}}, 640,
       480},
      {"OPTIONS side packet merged over the node's options",
       Node{.options = Options(320, 240, 90), .options_side_packet = Options(0, 200)}, 320, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalerGraph graph(c.node);
    // A solid-colour input makes the content check independent of how the scaler filters.
    Result result = graph.RunOne(ToBuffer(Solid(1280, 720, Bgra(1, 2, 3))));
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 1u);
    const GpuBuffer& output = result.video[0].Get<GpuBuffer>();
    EXPECT_EQ(output.width(), c.expected_width);
    EXPECT_EQ(output.height(), c.expected_height);
    // Every output reports 'BGRA', passed-on outputs included.
    EXPECT_EQ(output.format(), GpuBufferFormat::kFormatBGRA);
    // A one-colour frame stays one colour at any size.
    EXPECT_TRUE(FromBuffer(output) == Solid(c.expected_width, c.expected_height, Bgra(1, 2, 3)));
  }
}

TEST(GlScalerCalculatorTest, PaddingOutputs) {
  struct Case {
    const char* name;
    int src_width, src_height;
    GlScalerCalculatorOptions options;
    float top_bottom, left_right;
  };
  // The quarter-turned case computes on the turned source, 720 x 1280, so it gives the same
  // 0.341796875 as the narrower source. At an equal aspect ratio, and in the modes other than fit,
  // there is no band.
  const Case cases[] = {
      // (1 - 720 / 1280 * 720 / 720) * 0.5
      {"fit, wider source", 1280, 720, Options(720, 720, 0, ScaleMode::FIT), 0.21875f, 0.0f},
      // (1 - (1 / 1280) * 720 / 1280 * 720) * 0.5
      {"fit, narrower source", 720, 1280, Options(1280, 720, 0, ScaleMode::FIT), 0.0f,
       0.341796875f},
      {"fit, quarter turn makes it narrower", 1280, 720, Options(1280, 720, 90, ScaleMode::FIT),
       0.0f, 0.341796875f},
      {"fit, same aspect ratio", 1280, 720, Options(640, 360, 0, ScaleMode::FIT), 0.0f, 0.0f},
      {"stretch", 1280, 720, Options(720, 720, 0, ScaleMode::STRETCH), 0.0f, 0.0f},
      {"fill and crop", 1280, 720, Options(720, 720, 0, ScaleMode::FILL_AND_CROP), 0.0f, 0.0f},
      {"default is stretch", 1280, 720, Options(720, 720), 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalerGraph graph(Node{.options = c.options, .padding_outputs = true});
    // A single frame at timestamp 5 is sent, so each padding stream should carry exactly one
    // value.
    Result result = graph.Run({{5, ToBuffer(Solid(c.src_width, c.src_height, Bgra(0, 0, 0)))}});
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.top_bottom.size(), 1u);
    ASSERT_EQ(result.left_right.size(), 1u);
    EXPECT_FLOAT_EQ(result.top_bottom[0], c.top_bottom);
    EXPECT_FLOAT_EQ(result.left_right[0], c.left_right);
  }
}

// The fit mode shows the whole frame centred; the bands it leaves are black, also when the
// pool hands out a buffer that held something else.
TEST(GlScalerCalculatorTest, FitLeavesBlackBandsOverWhateverThePooledBufferHeld) {
  // The graph is given these resources so that the node draws into a buffer from this same pool.
  std::shared_ptr<GlGpuResources> resources = GlGpuResources::CreateGpuResourcesOrDie();
  CVPixelBufferRef stale = nullptr;
  {
    // The buffer has the size and format the fit output will need: 72 x 72 'BGRA'.
    GpuBuffer used = resources->gpu_buffer_pool().GetBuffer(72, 72, GpuBufferFormat::kFormatBGRA);
    const platform::corevideo::Plane plane = platform::corevideo::GetPlane(used.pixel_buffer(), 0);
    // Every byte is set to 0x7F, padding included, so any pixel the drawing does not write shows
    // as grey.
    std::memset(plane.data, 0x7F, plane.bytes_per_row * plane.height);
    stale = used.pixel_buffer();
  }  // back in the pool, still grey
  ScalerGraph graph(Node{.options = Options(72, 72, 0, ScaleMode::FIT), .padding_outputs = true},
                    resources);
  const uint32_t white = Bgra(255, 255, 255);
  Result result = graph.RunOne(ToBuffer(Solid(128, 72, white)));
  ASSERT_TRUE(result.status.ok()) << result.status;
  const GpuBuffer& output = result.video[0].Get<GpuBuffer>();
  ASSERT_EQ(output.pixel_buffer(), stale);  // the test shows something only then
  // 72 / 128 * 72 = 40.5 rows of picture: rows 0-15 and 56-71 are bands.
  EXPECT_FLOAT_EQ(result.top_bottom[0], (1.0f - 72.0f / 128.0f) * 0.5f);
  const Image image = FromBuffer(output);
  // The picture spans rows 15.75 to 56.25. Pixel centres 15.5 and 56.5 fall outside that span, so
  // rows 15 and 56 belong to the bands. Rows 16 and 55 hold the picture's edges and are not
  // checked.
  for (int y : {0, 15, 56, 71}) {
    for (int x : {0, 36, 71}) EXPECT_EQ(image.at(x, y), Bgra(0, 0, 0)) << x << "," << y;
  }
  // These rows lie well inside the picture, checked at the left edge, the centre and the right
  // edge.
  for (int y : {17, 36, 54}) {
    for (int x : {0, 36, 71}) EXPECT_EQ(image.at(x, y), white) << x << "," << y;
  }
}

// Full-range Y'CbCr becomes RGB by the conversion matrix, within one step of 255; a later
// 'BGRA' frame on the same node goes through the other program.
TEST(GlScalerCalculatorTest, YuvFramesAreConvertedByTheMatrix) {
  struct Yuv {
    uint8_t y, u, v;
  };
  // The four colours go at timestamps 0 to 3, and the 'BGRA' frame follows at 4.
  const Yuv colors[] = {{128, 128, 128}, {200, 90, 170}, {60, 180, 100}, {235, 16, 240}};
  std::map<int64_t, GpuBuffer> frames;
  int64_t t = 0;
  for (const Yuv& c : colors) frames[t++] = ConstantYuv(64, 48, c.y, c.u, c.v);
  const uint32_t bgra = Bgra(12, 34, 56);
  frames[t++] = ToBuffer(Solid(64, 48, bgra));

  // 32 x 24 differs from the 64 x 48 input, so every frame is drawn rather than passed on or
  // viewed.
  ScalerGraph graph(Node{.options = Options(32, 24)});
  Result result = graph.Run(frames);
  ASSERT_TRUE(result.status.ok()) << result.status;
  ASSERT_EQ(result.video.size(), frames.size());
  for (size_t i = 0; i < std::size(colors); ++i) {
    const Yuv& c = colors[i];
    // In full range, Y' is taken as stored and Cb, Cr are centred on 0.5. For (128, 128, 128), y =
    // 0.50196 and u = v = 0.00196, giving R = 0.50505 -> 129, G = 0.50068 -> 128 and B = 0.50560
    // -> 129.
    const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
    const double rgb[3] = {y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v, y + 1.8556 * u};
    int expected[3];
    for (int k = 0; k < 3; ++k) {
      // Values are clamped before rounding, as an 8-bit GL target clamps what is written to it.
      // For (235, 16, 240), R = 0.92157 + 1.57481 * 0.44118 = 1.616, which is stored as 255.
      expected[k] = static_cast<int>(std::lround(std::clamp(rgb[k], 0.0, 1.0) * 255.0));
    }
    const Image output = FromBuffer(result.video[i].Get<GpuBuffer>());
    ASSERT_EQ(output.width, 32);
    // Two corners and an inner pixel are checked; the frame is one colour, so all three should
    // match.
    for (uint32_t pixel : {output.at(0, 0), output.at(17, 11), output.at(31, 23)}) {
      SCOPED_TRACE(::testing::Message() << "Y'CbCr " << int{c.y} << " " << int{c.u} << " "
                                        << int{c.v});
      // R sits in bits 16 to 23, as Bgra packs it, and one step of difference is allowed.
      EXPECT_NEAR(static_cast<int>((pixel >> 16) & 0xFF), expected[0], 1);  // R
      EXPECT_NEAR(static_cast<int>((pixel >> 8) & 0xFF), expected[1], 1);   // G
      EXPECT_NEAR(static_cast<int>(pixel & 0xFF), expected[2], 1);          // B
      EXPECT_EQ(pixel >> 24, 255u);
    }
  }
  // The 'BGRA' frame that follows the Y'CbCr ones on the same node comes out exact: a solid 32 x
  // 24 of its colour.
  EXPECT_TRUE(FromBuffer(result.video.back().Get<GpuBuffer>()) == Solid(32, 24, bgra));
}

// A scale mode the options do not know stays in the message as an unknown field and the node
// stretches.
TEST(GlScalerCalculatorTest, UnknownScaleModeIsKeptAndStretches) {
  GlScalerCalculatorOptions options = Options(720, 720);
  std::string bytes = options.SerializeAsString();
  bytes += std::string("\x30\x07", 2);  // field 6, varint 7
  GlScalerCalculatorOptions parsed;
  // The appended bytes parse into no known field: has_scale_mode() stays false and the width
  // survives. Serialising again gives back the same bytes, so the extra bytes travel with the
  // message.
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.has_scale_mode());
  EXPECT_EQ(parsed.output_width(), 720);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);

  ScalerGraph graph(Node{.options = parsed, .padding_outputs = true});
  Result result = graph.RunOne(ToBuffer(Solid(1280, 720, Bgra(9, 9, 9))));
  ASSERT_TRUE(result.status.ok()) << result.status;
  // Fit would have reported 0.21875 for 1280 x 720 into 720 x 720. A value of 0 and a full-frame
  // solid output show that the node stretched.
  EXPECT_EQ(result.top_bottom, std::vector<float>{0.0f});
  // Stretched: no black band.
  EXPECT_TRUE(FromBuffer(result.video[0].Get<GpuBuffer>()) == Solid(720, 720, Bgra(9, 9, 9)));
}

TEST(GlScalerCalculatorTest, Errors) {
  {
    // 45 in the options fails while the node opens, so the run status carries the message.
    ScalerGraph graph(Node{.options = Options(0, 0, 45)});
    Result result = graph.RunOne(ToBuffer(Solid(4, 4, 0)));
    EXPECT_THAT(result.status.ToString(),
                HasSubstr("rotation must be a multiple of 90; 45 was provided"));
  }
  {
    ScalerGraph graph(Node{.rotation_stream = true});
    // -45 arrives at the same timestamp as the frame and fails in Process, and that timestamp
    // produces no frame.
    Result result = graph.Run({{0, ToBuffer(Solid(4, 4, 0))}}, {{0, -45}});
    EXPECT_THAT(result.status.ToString(),
                HasSubstr("rotation must be a multiple of 90; -45 was provided"));
    EXPECT_TRUE(result.video.empty());
  }
  {
    // A pixel format GL is not given.
    CVPixelBufferRef raw = nullptr;
    // Plain 32-bit RGBA: CoreVideo creates it, but the node refuses it.
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 4, 4, kCVPixelFormatType_32RGBA, nullptr,
                                  &raw),
              kCVReturnSuccess);
    ScalerGraph graph(Node{});
    Result result = graph.RunOne(GpuBuffer(MakeCFHolderAdopting(raw)));
    EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument) << result.status;
    EXPECT_THAT(result.status.ToString(), HasSubstr("unsupported pixel format"));
  }
  // A 4:2:0 frame of one row or column has no chroma texel to sample, turned or not, in
  // either range.
  for (const OSType format : {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                              kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}) {
    // Every frame with a width or height of 1, in both ranges, unturned and quarter-turned, fails
    // with the same status and message, and nothing is sent.
    for (const auto& [width, height] : {std::pair{8, 1}, std::pair{1, 8}, std::pair{1, 1}}) {
      for (const int rotation : {0, 90}) {
        SCOPED_TRACE(::testing::Message()
                     << width << " x " << height
                     << (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ? " 420f"
                                                                                  : " 420v")
                     << " rotation " << rotation);
        ScalerGraph graph(Node{.options = Options(0, 0, rotation)});
        Result result = graph.RunOne(ConstantYuv(width, height, 1, 2, 3, format));
        EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument) << result.status;
        EXPECT_THAT(result.status.ToString(), HasSubstr("Y'CbCr frame has no chroma texel"));
        EXPECT_TRUE(result.video.empty());
      }
    }
  }
  {
    // An output 100000 pixels wide is larger than GL can draw into; only the status code is
    // checked.
    ScalerGraph graph(Node{.output_dimensions = std::array<int, 2>{100000, 8}});
    Result result = graph.RunOne(ToBuffer(Solid(4, 4, 0)));
    EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument) << result.status;
  }
  {
    // A frame wider than a texture may be is refused before it is mapped as one.
    ScalerGraph graph(Node{.options = Options(0, 0, 90)});
    // 100000 x 2 with a quarter turn at the input's size would otherwise go out as a view without
    // drawing, yet the size check still refuses it.
    Result result = graph.RunOne(ToBuffer(Solid(100000, 2, 0)));
    EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument) << result.status;
    EXPECT_THAT(result.status.ToString(), HasSubstr("exceeds the GL texture size limit"));
  }
}

// Only TOP_BOTTOM_PADDING is given, without LEFT_RIGHT_PADDING. The pair rule makes Initialize
// fail before any run.
TEST(GlScalerCalculatorTest, OnePaddingOutputAloneIsRefused) {
  CalculatorGraphConfig config;
  config.add_input_stream("video");
  CalculatorGraphConfig::Node* scaler = config.add_node();
  scaler->set_calculator("GlScalerCalculator");
  scaler->add_input_stream("VIDEO:video");
  scaler->add_output_stream("VIDEO:out");
  scaler->add_output_stream("TOP_BOTTOM_PADDING:top_bottom");
  kaldren::CalculatorGraph graph;
  EXPECT_FALSE(graph.Initialize(config).ok());
}

// A node that lists its streams without tags names them by position.
TEST(GlScalerCalculatorTest, UntaggedStreams) {
  CalculatorGraphConfig config;
  config.add_input_stream("video");
  CalculatorGraphConfig::Node* scaler = config.add_node();
  scaler->set_calculator("GlScalerCalculator");
  // Without tags, the video input and output are index 0, and the node's options still apply.
  scaler->add_input_stream("video");
  scaler->add_output_stream("out");
  *scaler->mutable_options()->MutableExtension(GlScalerCalculatorOptions::ext) = Options(6, 2);
  kaldren::CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  std::vector<Packet> out;
  ASSERT_TRUE(graph
                  .ObserveOutputStream("out",
                                       [&](const Packet& p) {
                                         out.push_back(p);
                                         return absl::OkStatus();
                                       })
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  GpuBuffer frame = ToBuffer(Solid(4, 4, 0));
  ASSERT_TRUE(
      graph.AddPacketToInputStream("video", kaldren::MakePacket<GpuBuffer>(frame).At(Timestamp(0)))
          .ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(WaitUntilDoneWithin(graph).ok());
  ASSERT_EQ(out.size(), 1u);
  // A 4 x 4 input with options of 6 x 2 comes out 6 x 2, showing that the node read its options
  // through the positional streams.
  EXPECT_EQ(out[0].Get<GpuBuffer>().width(), 6);
  EXPECT_EQ(out[0].Get<GpuBuffer>().height(), 2);
}

// A side as long as a texture may be (16384 pixels, GL_MAX_TEXTURE_SIZE of the GL the graphs
// run on) is taken, in and out: a quarter turn moves the long side from across the input to
// down the output.
TEST(GlScalerCalculatorTest, FramesWhoseSideIsTheTextureSizeLimitAreTaken) {
  // 16384 x 2 turns to 2 x 16384, and 2 x 16384 the other way. Each output is the input turned at
  // its own size, so both go out as views and are drawn by FromBuffer.
  for (const auto& [width, height] : {std::pair{16384, 2}, std::pair{2, 16384}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Image input = Distinct(width, height);
    ScalerGraph graph(Node{.options = Options(0, 0, 90)});
    Result result = graph.RunOne(ToBuffer(input));
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 1u);
    const Image output = FromBuffer(result.video[0].Get<GpuBuffer>());
    EXPECT_TRUE(output == Oriented(input, 90, false, false));
  }
}

// A frame whose drawing would only move texels (a turn or mirror at the input's size, or a
// Y'CbCr frame at that size) goes out as a view of the input buffer, drawn by nothing; other
// sizes are drawn. A view that reaches another scaler is drawn from its upright picture.
TEST(GlScalerCalculatorTest, FramesWhoseTexelsOnlyMoveGoOutAsViewsOfTheInput) {
  struct Case {
    const char* name;
    GlScalerCalculatorOptions options;
    OSType format;  // of the input
    bool view;
    FrameOrientation orientation;
    int width;  // of the output
  };
  constexpr OSType kBgra = kCVPixelFormatType_32BGRA;
  constexpr OSType k420f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  constexpr OSType k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  GlScalerCalculatorOptions mirrored = Options(0, 0, 270);
  mirrored.set_flip_horizontal(true);
  // A view needs the output to be the turned input's size: 64 x 48 turned is 48 x 64, hence an
  // output width of 48. FIT at exactly that size is still a view, because the aspect ratios agree.
  const Case cases[] = {
      {"rotation 270", Options(0, 0, 270), kBgra, true, {270, false, false}, 48},
      {"rotation 270 and a mirror", mirrored, kBgra, true, {270, true, false}, 48},
      {"rotation 90 at the turned size",
       Options(48, 64, 90, ScaleMode::FIT),
       kBgra,
       true,
       {90},
       48},
      {"Y'CbCr full range", Options(0, 0), k420f, true, {}, 64},
      {"Y'CbCr video range", Options(0, 0), k420v, true, {}, 64},
      {"Y'CbCr video range, rotation 270 and a mirror", mirrored, k420v, true, {270, true}, 48},
      {"rotation 90 at another size", Options(24, 32, 90), kBgra, false, {}, 24},
      {"Y'CbCr video range at another size", Options(32, 24), k420v, false, {}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalerGraph graph(Node{.options = c.options, .padding_outputs = true});
    // 'BGRA' inputs have distinct pixels; Y'CbCr inputs are a single mid grey. Every input is 64 x
    // 48.
    const GpuBuffer input = c.format == kBgra ? ToBuffer(Distinct(64, 48))
                                              : ConstantYuv(64, 48, 128, 128, 128, c.format);
    Result result = graph.RunOne(input);
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.video.size(), 1u);
    const GpuBuffer& output = result.video[0].Get<GpuBuffer>();
    EXPECT_EQ(output.is_view(), c.view);
    if (c.view) {
      // The view keeps the input's own pixel buffer as what it stores, together with the
      // orientation to apply.
      EXPECT_EQ(output.stored().pixel_buffer(), input.pixel_buffer());
      EXPECT_EQ(output.orientation(), c.orientation);
      EXPECT_EQ(result.top_bottom, std::vector<float>{0.0f});
      EXPECT_EQ(result.left_right, std::vector<float>{0.0f});
    }
    // A view of a Y'CbCr frame also reports 'BGRA', the format its pixels are drawn in.
    EXPECT_EQ(output.format(), GpuBufferFormat::kFormatBGRA);
    EXPECT_EQ(output.width(), c.width);
  }

  // A view is sent into a second scaler: 270 followed by 90 makes a full turn.
  const Image input = Distinct(64, 48);
  ScalerGraph turn(Node{.options = Options(0, 0, 270)});
  Result turned = turn.RunOne(ToBuffer(input));
  ASSERT_TRUE(turned.status.ok()) << turned.status;
  ScalerGraph turn_back(Node{.options = Options(0, 0, 90)});
  Result back = turn_back.RunOne(turned.video[0].Get<GpuBuffer>());
  ASSERT_TRUE(back.status.ok()) << back.status;
  ASSERT_EQ(back.video.size(), 1u);
  // The second node draws rather than viewing again, and its result equals the original 64 x 48
  // input pixel for pixel.
  EXPECT_FALSE(back.video[0].Get<GpuBuffer>().is_view());
  EXPECT_TRUE(FromBuffer(back.video[0].Get<GpuBuffer>()) == input);
}

}  // namespace
}  // namespace pellumo
