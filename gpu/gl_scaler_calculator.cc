/*
 * Defines a graph node that scales, rotates and flips GpuBuffer video frames, and can report the
 * letterbox padding of fit mode on two float outputs. GetContract declares the streams and side
 * packets; Open resolves output size, flips, scale mode and rotation from options, letting the
 * dimension and rotation side packets override them. Process updates the rotation from its
 * optional stream, then takes one of three paths: pass the input packet through, emit an oriented
 * view without drawing, or draw through a QuadRenderer in the GL context. The renderers are built
 * lazily on first use and torn down in the GL context by the destructor. The maximum texture size
 * is queried once for the view path and cached in `max_texture_size_`.
 */
#include "gpu/gl_scaler_calculator.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/status_macros.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/tag_or_index.h"
#include "graph/calculator.h"
#include "graph/tool/retrieve_options.h"

namespace pellumo {
namespace {

// VIDEO may also be addressed by index 0, and OUTPUT_DIMENSIONS by side-packet index 1, through
// TagOrIndex.
constexpr char kVideoTag[] = "VIDEO";
constexpr char kRotationTag[] = "ROTATION";
constexpr char kOptionsTag[] = "OPTIONS";
constexpr char kOutputDimensionsTag[] = "OUTPUT_DIMENSIONS";
constexpr char kTopBottomPaddingTag[] = "TOP_BOTTOM_PADDING";
constexpr char kLeftRightPaddingTag[] = "LEFT_RIGHT_PADDING";

// Quarter turns swap width and height, which output sizing, texel-exact checks and padding all
// need.
bool IsQuarterTurn(FrameRotation rotation) {
  return rotation == FrameRotation::k90 || rotation == FrameRotation::k270;
}

// Padding is sent only when both tags exist, the same condition under which GetContract types
// them.
bool HasPaddingOutputs(const kaldren::OutputStreamShardSet& outputs) {
  return outputs.HasTag(kTopBottomPaddingTag) && outputs.HasTag(kLeftRightPaddingTag);
}

// Input that a graph's host hands in is checked before GL sees it: the texture table knows
// only its own formats, a 4:2:0 chroma plane must be at least one texel, and no side may pass
// the texture size limit `max_size` (mapping such a frame as a texture is fatal).
absl::Status CheckInput(const GpuBuffer& input, GLint max_size) {
  const GpuBufferFormat format = input.format();
  if (format == GpuBufferFormat::kFormatNone) {
    return absl::InvalidArgumentError(
        absl::StrCat("GlScalerCalculator: unsupported pixel format ",
                     CVPixelBufferGetPixelFormatType(input.pixel_buffer())));
  }
  // 4:2:0 chroma is half size each way, so a side shorter than 2 pixels leaves a chroma plane with
  // no texel.
  if ((format == GpuBufferFormat::kFormat420v || format == GpuBufferFormat::kFormat420f) &&
      (input.width() < 2 || input.height() < 2)) {
    return absl::InvalidArgumentError(absl::StrCat("GlScalerCalculator: a ", input.width(),
                                                   " x ", input.height(),
                                                   " Y'CbCr frame has no chroma texel"));
  }
  if (input.width() > max_size || input.height() > max_size) {
    return absl::InvalidArgumentError(
        absl::StrCat("GlScalerCalculator: a ", input.width(), " x ", input.height(),
                     " frame exceeds the GL texture size limit ", max_size));
  }
  return absl::OkStatus();
}

// kNone and any other value map to 0 degrees.
int Degrees(FrameRotation rotation) {
  switch (rotation) {
    case FrameRotation::k90:
      return 90;
    case FrameRotation::k180:
      return 180;
    case FrameRotation::k270:
      return 270;
    default:
      return 0;
  }
}

}  // namespace

GlScalerCalculator::~GlScalerCalculator() {
  // Without renderers there is nothing to tear down, and the GL context is never entered.
  if (rgb_renderer_ == nullptr && yuv_renderer_ == nullptr) return;
  // The renderers move into locals so that their teardown and destruction both happen inside the
  // GL context; an error from entering it is ignored because a destructor cannot report it.
  std::unique_ptr<QuadRenderer> rgb = std::move(rgb_renderer_);
  std::unique_ptr<QuadRenderer> yuv = std::move(yuv_renderer_);
  helper_
      .RunInGlContext([&] {
        if (rgb != nullptr) rgb->GlTeardown();
        if (yuv != nullptr) yuv->GlTeardown();
        rgb.reset();
        yuv.reset();
      })
      .IgnoreError();
}

absl::Status GlScalerCalculator::GetContract(kaldren::CalculatorContract* cc) {
  // The video stream is keyed by tag or by index 0 on both sides; the rotation stream is optional.
  TagOrIndex(&cc->Inputs(), kVideoTag, 0).Set<GpuBuffer>();
  TagOrIndex(&cc->Outputs(), kVideoTag, 0).Set<GpuBuffer>();
  if (cc->Inputs().HasTag(kRotationTag)) cc->Inputs().Tag(kRotationTag).Set<int>();
  RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));

  kaldren::PacketTypeSet& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag(kOptionsTag)) {
    side_packets.Tag(kOptionsTag).Set<GlScalerCalculatorOptions>();
  }
  // Output dimensions arrive as a side packet found by tag or at index 1.
  if (HasTagOrIndex(side_packets, kOutputDimensionsTag, 1)) {
    TagOrIndex(&side_packets, kOutputDimensionsTag, 1).Set<DimensionsPacketType>();
  }
  if (side_packets.HasTag(kRotationTag)) side_packets.Tag(kRotationTag).Set<int>();

  // A node with only one of the two is left untyped, which the graph refuses.
  if (cc->Outputs().HasTag(kTopBottomPaddingTag) && cc->Outputs().HasTag(kLeftRightPaddingTag)) {
    cc->Outputs().Tag(kTopBottomPaddingTag).Set<float>();
    cc->Outputs().Tag(kLeftRightPaddingTag).Set<float>();
  }
  return absl::OkStatus();
}

absl::Status GlScalerCalculator::Open(kaldren::CalculatorContext* cc) {
  // An offset of zero tells the graph that every output carries its input's timestamp.
  cc->SetOffset(kaldren::TimestampDiff(int64_t{0}));
  RETURN_IF_ERROR(helper_.Open(cc));

  const kaldren::PacketSet& side_packets = cc->InputSidePackets();
  // The options come from the node's configuration or the OPTIONS side packet, as RetrieveOptions
  // resolves them.
  const GlScalerCalculatorOptions options = kaldren::tool::RetrieveOptions(
      cc->Options<GlScalerCalculatorOptions>(), side_packets, kOptionsTag);

  // Unset sizes keep their prior values; if either side stays non-positive, GetOutputDimensions
  // derives the size from the input instead.
  if (options.has_output_width()) dst_width_ = options.output_width();
  if (options.has_output_height()) dst_height_ = options.output_height();
  flip_vertical_ = options.has_flip_vertical() && options.flip_vertical();
  flip_horizontal_ = options.has_flip_horizontal() && options.flip_horizontal();
  if (options.has_scale_mode()) {
    // A proto value the converter does not map falls back to kStretch.
    scale_mode_ = FrameScaleModeFromProto(options.scale_mode(), FrameScaleMode::kStretch);
  }

  // The dimension side packet takes precedence over the option sizes set above.
  if (HasTagOrIndex(side_packets, kOutputDimensionsTag, 1)) {
    const auto& dimensions =
        TagOrIndex(side_packets, kOutputDimensionsTag, 1).Get<DimensionsPacketType>();
    dst_width_ = dimensions[0];
    dst_height_ = dimensions[1];
  }

  // The rotation side packet wins over the option; FrameRotationFromInt's status, returned as
  // Open's result, fails Open for an angle it does not accept.
  int rotation_ccw = 0;
  if (side_packets.HasTag(kRotationTag)) {
    rotation_ccw = side_packets.Tag(kRotationTag).Get<int>();
  } else if (options.has_rotation()) {
    rotation_ccw = options.rotation();
  }
  return FrameRotationFromInt(&rotation_, rotation_ccw);
}

absl::Status GlScalerCalculator::Process(kaldren::CalculatorContext* cc) {
  // A new rotation holds from this timestamp on, also when it comes without a frame.
  if (cc->Inputs().HasTag(kRotationTag)) {
    const kaldren::Packet& rotation = cc->Inputs().Tag(kRotationTag).Value();
    if (!rotation.IsEmpty()) {
      // A bad angle on the stream fails this call; otherwise the new rotation persists for every
      // later frame.
      RETURN_IF_ERROR(FrameRotationFromInt(&rotation_, rotation.Get<int>()));
    }
  }
  // Nodes also run for timestamps at which only other inputs have packets.
  const kaldren::Packet& video = TagOrIndex(&cc->Inputs(), kVideoTag, 0).Value();
  if (video.IsEmpty()) return absl::OkStatus();
  // Only a BGRA frame with no rotation or flip and an output size equal to its own qualifies, so
  // the same packet, timestamp included, is sent on.
  if (DrawsUnchanged(video.Get<GpuBuffer>())) {
    // The drawing would copy the frame texel for texel; packets are immutable, so the input
    // buffer itself is the output.
    const GpuBuffer& input = video.Get<GpuBuffer>();
    AddPaddingPackets(cc, input.width(), input.height(), input.width(), input.height());
    TagOrIndex(&cc->Outputs(), kVideoTag, 0).AddPacket(video);
    return absl::OkStatus();
  }
  // Pure reorientations at unchanged scale become a view of the same buffer instead of a drawing.
  if (DrawsOnlyMovingTexels(video.Get<GpuBuffer>())) return SendOrientedView(cc);
  return helper_.RunInGlContext([this, cc]() -> absl::Status { return ProcessInGlContext(cc); });
}

bool GlScalerCalculator::DrawsOnlyMovingTexels(const GpuBuffer& input) const {
  // A buffer that is already a view is drawn rather than wrapped again.
  if (input.is_view()) return false;
  const GpuBufferFormat format = input.format();
  if (format != GpuBufferFormat::kFormatBGRA && format != GpuBufferFormat::kFormat420v &&
      format != GpuBufferFormat::kFormat420f) {
    return false;
  }
  int dst_width = 0;
  int dst_height = 0;
  GetOutputDimensions(input.width(), input.height(), &dst_width, &dst_height);
  // For example, a 1920 x 1080 frame with a 90-degree rotation and no configured size gives a 1080
  // x 1920 output, which is texel-exact, so only the view is sent.
  return IsTexelExact(input.width(), input.height(), dst_width, dst_height);
}

absl::Status GlScalerCalculator::SendOrientedView(kaldren::CalculatorContext* cc) {
  const kaldren::Packet& video = TagOrIndex(&cc->Inputs(), kVideoTag, 0).Value();
  const GpuBuffer& input = video.Get<GpuBuffer>();
  // Zero means the limit has not been queried yet; it is read once inside the GL context and
  // cached for later frames.
  if (max_texture_size_ == 0) {
    RETURN_IF_ERROR(
        helper_.RunInGlContext([this] { glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_); }));
  }
  RETURN_IF_ERROR(CheckInput(input, max_texture_size_));
  const FrameOrientation orientation{Degrees(rotation_), flip_horizontal_, flip_vertical_};
  const GpuBuffer output = GpuBuffer::OrientedView(input, orientation);
  // The view's size is the source's, turned, so in fit mode both aspects match and both paddings
  // come out 0.
  AddPaddingPackets(cc, input.width(), input.height(), output.width(), output.height());
  TagOrIndex(&cc->Outputs(), kVideoTag, 0)
      .AddPacket(kaldren::MakePacket<GpuBuffer>(output).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

bool GlScalerCalculator::DrawsUnchanged(const GpuBuffer& input) const {
  if (input.format() != GpuBufferFormat::kFormatBGRA) return false;
  if (rotation_ != FrameRotation::kNone || flip_horizontal_ || flip_vertical_) return false;
  int dst_width = 0;
  int dst_height = 0;
  GetOutputDimensions(input.width(), input.height(), &dst_width, &dst_height);
  return IsTexelExact(input.width(), input.height(), dst_width, dst_height);
}

bool GlScalerCalculator::IsTexelExact(int src_width, int src_height, int dst_width,
                                      int dst_height) const {
  // For example, a 90-degree rotation of a 640 x 480 source is exact only for a 480 x 640 output.
  if (IsQuarterTurn(rotation_)) std::swap(src_width, src_height);
  return dst_width == src_width && dst_height == src_height;
}

void GlScalerCalculator::AddPaddingPackets(kaldren::CalculatorContext* cc, int src_width,
                                           int src_height, int dst_width, int dst_height) const {
  if (!HasPaddingOutputs(cc->Outputs())) return;
  float top_bottom = 0.0f;
  float left_right = 0.0f;
  // Both values are fractions of the output size and are stamped with the input timestamp.
  GetOutputPadding(src_width, src_height, dst_width, dst_height, &top_bottom, &left_right);
  cc->Outputs().Tag(kTopBottomPaddingTag).AddPacket(
      kaldren::MakePacket<float>(top_bottom).At(cc->InputTimestamp()));
  cc->Outputs().Tag(kLeftRightPaddingTag).AddPacket(
      kaldren::MakePacket<float>(left_right).At(cc->InputTimestamp()));
}

absl::Status GlScalerCalculator::ProcessInGlContext(kaldren::CalculatorContext* cc) {
  const GpuBuffer& input = TagOrIndex(&cc->Inputs(), kVideoTag, 0).Value().Get<GpuBuffer>();
  GLint max_size = 0;
  // The limit is read on every drawn frame here, inside the GL context, rather than taken from the
  // cached value.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  RETURN_IF_ERROR(CheckInput(input, max_size));

  QuadRenderer* renderer = nullptr;
  GlTexture src1;
  GlTexture src2;
  const GpuBufferFormat format = input.format();
  // A two-plane frame samples luma from plane 0 and chroma from plane 1 through the YUV-to-RGB
  // shader; its renderer is built on first use and reused.
  if (format == GpuBufferFormat::kFormat420v || format == GpuBufferFormat::kFormat420f) {
    if (yuv_renderer_ == nullptr) {
      yuv_renderer_ = std::make_unique<QuadRenderer>();
      RETURN_IF_ERROR(
          yuv_renderer_->GlSetup(kYUV2TexToRGBFragmentShader, {"video_frame_y", "video_frame_uv"}));
    }
    renderer = yuv_renderer_.get();
    src1 = helper_.CreateSourceTexture(input, 0);
    src2 = helper_.CreateSourceTexture(input, 1);
  } else {
    src1 = helper_.CreateSourceTexture(input);
    if (rgb_renderer_ == nullptr) {
      rgb_renderer_ = std::make_unique<QuadRenderer>();
      RETURN_IF_ERROR(rgb_renderer_->GlSetup());
    }
    renderer = rgb_renderer_.get();
  }

  int dst_width = 0;
  int dst_height = 0;
  // Sizes come from the first texture, which for a two-plane frame is the full-size luma plane.
  GetOutputDimensions(src1.width(), src1.height(), &dst_width, &dst_height);
  // A configured size can exceed the limit even when the input itself passed CheckInput.
  if (dst_width > max_size || dst_height > max_size) {
    return absl::InvalidArgumentError(absl::StrCat("GlScalerCalculator: output ", dst_width,
                                                   " x ", dst_height, " exceeds the GL limit ",
                                                   max_size));
  }

  // Padding packets go out before drawing, so a failing render after this point still leaves them
  // sent.
  AddPaddingPackets(cc, src1.width(), src1.height(), dst_width, dst_height);

  GlTexture dst = helper_.CreateDestinationTexture(dst_width, dst_height,
                                                   GpuBufferFormat::kFormatBGRA);
  helper_.BindFramebuffer(dst);
  if (scale_mode_ == FrameScaleMode::kFit) {
    // The pool hands out buffers that still hold older frames; the part the picture leaves
    // uncovered must not show them.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // The first plane uses texture unit 1 and the second unit 2; the same units are unbound after
  // the draw.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src1.target(), src1.name());
  // Only a single-plane source qualifies: a half-size chroma plane does not line up texel for
  // texel with the output.
  if (src2.name() == 0 && IsTexelExact(src1.width(), src1.height(), dst_width, dst_height)) {
    // Every output pixel's centre falls on an input texel's centre, where bilinear filtering
    // gives that texel: the nearest texel is the same picture, and much cheaper to sample on
    // a software rasteriser.
    glTexParameteri(src1.target(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(src1.target(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  if (src2.name() != 0) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(src2.target(), src2.name());
  }

  RETURN_IF_ERROR(renderer->GlRender(static_cast<float>(src1.width()),
                                     static_cast<float>(src1.height()),
                                     static_cast<float>(dst.width()),
                                     static_cast<float>(dst.height()), scale_mode_, rotation_,
                                     flip_horizontal_, flip_vertical_, /*flip_texture=*/false));

  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src1.target(), 0);
  if (src2.name() != 0) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(src2.target(), 0);
  }
  // Flushed so the drawing's commands are submitted before the buffer is handed out.
  glFlush();

  // The frame is taken from the destination before Release, which is the step that makes it hold
  // the drawing.
  std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
  // Releasing the destination is what puts the drawing into the output buffer, which others
  // may read as soon as the packet is out.
  dst.Release();
  src2.Release();
  src1.Release();
  TagOrIndex(&cc->Outputs(), kVideoTag, 0)
      .AddPacket(kaldren::Adopt(output.release()).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

void GlScalerCalculator::GetOutputDimensions(int src_width, int src_height, int* dst_width,
                                             int* dst_height) const {
  // Configured sizes win only when both are positive; for example, with none set, a 1280 x 720
  // source rotated 270 degrees gives 720 x 1280.
  if (dst_width_ > 0 && dst_height_ > 0) {
    *dst_width = dst_width_;
    *dst_height = dst_height_;
  } else if (IsQuarterTurn(rotation_)) {
    *dst_width = src_height;
    *dst_height = src_width;
  } else {
    *dst_width = src_width;
    *dst_height = src_height;
  }
}

void GlScalerCalculator::GetOutputPadding(int src_width, int src_height, int dst_width,
                                          int dst_height, float* top_bottom_padding,
                                          float* left_right_padding) const {
  *top_bottom_padding = 0.0f;
  *left_right_padding = 0.0f;
  // Stretch and any other non-fit mode fill the whole output, so both paddings stay 0.
  if (scale_mode_ != FrameScaleMode::kFit) return;
  if (IsQuarterTurn(rotation_)) std::swap(src_width, src_height);
  const float src_aspect = static_cast<float>(src_width) / src_height;
  const float dst_aspect = static_cast<float>(dst_width) / dst_height;
  // The tolerance keeps float rounding from turning equal aspects into hairline bands.
  constexpr float kEpsilon = 1e-5f;
  // For example, 1920 x 1080 fitted into 1080 x 1080 gives (1 - 0.5625) x 0.5 = 0.21875 of the
  // height above and below; 1080 x 1920 into the same output gives 0.21875 of the width on each
  // side.
  if (src_aspect - dst_aspect > kEpsilon) {
    // Wider than the output: bands above and below.
    *top_bottom_padding =
        (1.0f - (static_cast<float>(dst_width) / src_width) * src_height / dst_height) * 0.5f;
  } else if (dst_aspect - src_aspect > kEpsilon) {
    // Narrower: bands left and right.
    *left_right_padding =
        (1.0f - (1.0f / dst_width) * src_width / src_height * dst_height) * 0.5f;
  }
}

}  // namespace pellumo

// Registers the node under the name that graph configurations use to refer to it.
REGISTER_CALCULATOR_WITH_NAME("GlScalerCalculator", ::pellumo::GlScalerCalculator);
