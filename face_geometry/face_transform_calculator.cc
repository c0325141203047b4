/*
 * A graph calculator that turns face landmarks into face transforms, one result per frame, plus an
 * optional transform of the space itself. It reads the frame's size from a GPU buffer or an image
 * frame. Faces come from a single landmark list or from one of three multi-face inputs, chosen in
 * a fixed order. Open starts loading the face model asynchronously. Until the model is loaded, or
 * while the frame or the faces are missing, Process only advances its outputs' timestamp bounds.
 * After that it builds a handler from space parameters taken from an input or from the options,
 * rebuilds it only when the size or those parameters change, and fits each face's points with it.
 */
#include "face_geometry/face_transform_calculator.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/status_macros.h"
#include "face_geometry/face_model.h"
#include "gpu/gpu_buffer.h"
#include "gpu/image_frame.h"
#include "graph/calculator_static_access.h"
#include "graph/registration_macros.h"

namespace pellumo {
namespace quorrel {
namespace {

namespace ft = ::quorrel::face_transform;
using sorvanti::Face;

// Stream tags; which of them a node declares chooses the inputs and outputs that FillExpectations
// sets and the path Process takes.
constexpr char kFrameTag[] = "FRAME";
constexpr char kImageFrameTag[] = "IMAGE_FRAME";
constexpr char kLandmarksTag[] = "LANDMARKS";
constexpr char kMultipleFacesTag[] = "MULTIPLE_FACES";
constexpr char kMultiple2dFacesTag[] = "MULTIPLE_2D_FACES";
constexpr char kMultiple3dFacesTag[] = "MULTIPLE_3D_FACES";
constexpr char kFaceSpaceParametersTag[] = "FACE_SPACE_PARAMETERS";
constexpr char kFaceTransformTag[] = "FACE_TRANSFORM";
constexpr char kMultipleFaceTransformsTag[] = "MULTIPLE_FACE_TRANSFORMS";
constexpr char kSpaceTransformTag[] = "SPACE_TRANSFORM";

// The multi-face inputs in the order they are chosen.
constexpr const char* kMultipleFacesTags[] = {kMultipleFacesTag, kMultiple2dFacesTag,
                                              kMultiple3dFacesTag};

// Keypoint k(i) of a face-detector face gives point i.
constexpr int kZelkorKeypointOfPoint[12] = {2, 2, 0, 3, 0, 4, 4, 1, 3, 1, 5, 5};
// The table's largest index is 5, so a face needs at least 6 keypoints before it can be read.
constexpr int kZelkorKeypointCount = 6;

// The screen size of either kind of space parameters.
struct ScreenDimensionsVisitor {
  // Works for either alternative of the variant, because both have screen_width and screen_height
  // fields.
  template <typename Parameters>
  void operator()(const Parameters& parameters) {
    screen_width = parameters.screen_width;
    screen_height = parameters.screen_height;
  }
  int32_t screen_width = 0;
  int32_t screen_height = 0;
};

// Whether two sets of space parameters are of one kind and equal bit for bit, and so build
// the very same handler.
bool SameBits(const ft::SpaceParameters& a, const ft::SpaceParameters& b) {
  // Eight 4-byte fields and no padding mean memcmp compares field bytes only, never uninitialised
  // padding.
  static_assert(sizeof(ft::CameraFrameSpaceParameters) == 8 * 4, "fields without padding");
  static_assert(sizeof(ft::MetricSpaceParameters) == 8 * 4, "fields without padding");
  if (a.index() != b.index()) return false;
  // Index 0 is camera-frame space, index 1 metric space. Comparing bits treats identical NaNs as
  // equal and +0 and -0 as different; a mismatch only costs a rebuild.
  return a.index() == 0 ? std::memcmp(&absl::get<0>(a), &absl::get<0>(b),
                                      sizeof(ft::CameraFrameSpaceParameters)) == 0
                        : std::memcmp(&absl::get<1>(a), &absl::get<1>(b),
                                      sizeof(ft::MetricSpaceParameters)) == 0;
}

// Turns a proto has_/value pair into an optional, so an unset option reaches the parameter
// builders as absent rather than as the proto default.
template <typename T>
absl::optional<T> OptionalIf(bool present, T value) {
  return present ? absl::optional<T>(value) : absl::nullopt;
}

absl::optional<ft::ScreenOriginLocation> ScreenOriginLocationOption(
    const FaceTransformCalculatorOptions& options) {
  if (!options.has_screen_origin_location()) return absl::nullopt;
  // Any set value other than TOP_LEFT_CORNER maps to the bottom-left origin.
  return options.screen_origin_location() == FaceTransformCalculatorOptions::TOP_LEFT_CORNER
             ? ft::kTopLeftCorner
             : ft::kBottomLeftCorner;
}

// Scales normalized coordinates to pixels. For example, landmark (0.5, 0.25, 0.1) in a 640×480
// frame with z_scale 640 gives (320, 120, 64).
std::vector<Eigen::Vector3f> ScaledLandmarks(const Face& face, float width, float height,
                                             float z_scale) {
  std::vector<Eigen::Vector3f> points;
  points.reserve(face.landmarks.size());
  for (const sorvanti::Landmark& landmark : face.landmarks) {
    points.emplace_back(landmark.x * width, landmark.y * height, landmark.z * z_scale);
  }
  return points;
}

}  // namespace

util::StatusOr<std::vector<Eigen::Vector3f>> ExtractLandmarksFromZelkorFace(const Face& face,
                                                                            float width,
                                                                            float height) {
  // Checked before indexing, so a short face gives an error instead of an out-of-range read.
  if (face.landmarks.size() < kZelkorKeypointCount) {
    return absl::InvalidArgumentError(
        "A face-detector face needs 6 keypoints, this one has " +
        std::to_string(face.landmarks.size()));
  }
  // One point per table entry, twelve in all, each with z set to 0.
  std::vector<Eigen::Vector3f> points;
  points.reserve(std::size(kZelkorKeypointOfPoint));
  for (int keypoint : kZelkorKeypointOfPoint) {
    const sorvanti::Landmark& landmark = face.landmarks[keypoint];
    points.emplace_back(landmark.x * width, landmark.y * height, 0.0f);
  }
  return points;
}

std::vector<Eigen::Vector3f> ExtractLandmarksFrom2dFaces(const Face& face, float width,
                                                         float height) {
  // The z of a 2D face is dropped to 0.
  return ScaledLandmarks(face, width, height, 0.0f);
}

std::vector<Eigen::Vector3f> ExtractLandmarksFrom3dFaces(const Face& face, float width,
                                                         float height) {
  // Depth is scaled by the width, like x, so z is in x's pixel units.
  return ScaledLandmarks(face, width, height, width);
}

absl::Status QuorrelFaceTransformCalculator::FillExpectations(
    const CalculatorOptions& /*options*/, kaldren::PacketTypeSet* inputs,
    kaldren::PacketTypeSet* outputs, kaldren::PacketTypeSet* input_side_packets) {
  // A node without FRAME must declare IMAGE_FRAME; Tag on an undeclared tag is not guarded here.
  if (inputs->HasTag(kFrameTag)) {
    inputs->Tag(kFrameTag).Set<GpuBuffer>();
  } else {
    inputs->Tag(kImageFrameTag).Set<kaldren::ImageFrame>();
  }
  // A single landmark list takes precedence; otherwise only the first multi-face tag present is
  // typed, and any later ones are left unset.
  if (inputs->HasTag(kLandmarksTag)) {
    inputs->Tag(kLandmarksTag).Set<std::vector<sorvanti::Landmark>>();
    outputs->Tag(kFaceTransformTag).Set<absl::optional<ft::Transform>>();
  } else {
    for (const char* tag : kMultipleFacesTags) {
      if (!inputs->HasTag(tag)) continue;
      inputs->Tag(tag).Set<std::vector<Face>>();
      outputs->Tag(kMultipleFaceTransformsTag).Set<std::vector<absl::optional<ft::Transform>>>();
      break;
    }
  }
  if (inputs->HasTag(kFaceSpaceParametersTag)) {
    inputs->Tag(kFaceSpaceParametersTag).Set<ft::SpaceParameters>();
  }
  if (outputs->HasTag(kSpaceTransformTag)) {
    outputs->Tag(kSpaceTransformTag).Set<ft::SpaceTransform>();
  }
  // Also declares the inputs and side packets that the async model loader needs.
  return sorvanti::SorvantiAsyncLoader::SetupInputPackets(inputs, input_side_packets);
}

absl::Status QuorrelFaceTransformCalculator::Open() {
  // Outputs carry the input timestamp, so downstream nodes can advance as soon as this one does.
  SetOffset(kaldren::TimestampDiff(0));
  const FaceTransformCalculatorOptions& opts = options();
  const std::vector<std::string> paths = {opts.face_model_path()};
  // The loader reads the file at paths into contents; the lambda only parses it and names the path
  // on failure.
  face_model_ = sorvanti::MakeAsyncLoadableObjectCPU<ft::FaceModelT>(
      opts.init_mode(),
      [path = opts.face_model_path()](
          std::vector<std::string>* contents) -> util::StatusOr<std::unique_ptr<ft::FaceModelT>> {
        util::StatusOr<std::unique_ptr<ft::FaceModelT>> model = ft::LoadFaceModel(*contents);
        if (model.ok()) return model;
        // Named here, as it loads: the graph may be let go before a frame shows the error.
        absl::Status status =
            util::Annotate(model.status(), "while loading the face-model file " + path);
        LOG(ERROR) << status.message();
        return status;
      },
      paths);
  // Also called at the start of every Process.
  return face_model_->loader().MaybeStartLoading(this);
}

absl::Status QuorrelFaceTransformCalculator::Process() {
  RETURN_IF_ERROR(face_model_->loader().MaybeStartLoading(this));
  // A model that failed to load stops the graph at the next timestamp, faces or not: waiting
  // for a face would hide the error for as long as none is found.
  if (face_model_->IsLoadingDone()) {
    // The load status is read only once loading has finished.
    RETURN_IF_ERROR(face_model_->loader().load_status());
  }

  const char* face_tag = FaceGeometryInputTag();
  // The face input has no packet at this timestamp.
  const bool faces_missing = face_tag != nullptr && Inputs().Tag(face_tag)->Value().IsEmpty();
  if (!face_model_->IsLoadingDone() || IsFramePacketEmpty() || faces_missing) {
    // Promising no output before the next timestamp keeps downstream nodes from waiting on one
    // that will not come.
    const kaldren::Timestamp bound = InputTimestamp().NextAllowedInStream();
    if (face_tag != nullptr) {
      // The output that exists is the one FillExpectations declared for the chosen face input.
      const char* output_tag =
          Outputs().HasTag(kFaceTransformTag) ? kFaceTransformTag : kMultipleFaceTransformsTag;
      Outputs().Tag(output_tag)->SetNextTimestampBound(bound);
    }
    if (Outputs().HasTag(kSpaceTransformTag)) {
      Outputs().Tag(kSpaceTransformTag)->SetNextTimestampBound(bound);
    }
    return absl::OkStatus();
  }

  int32_t frame_width;
  int32_t frame_height;
  if (Inputs().HasTag(kFrameTag)) {
    const GpuBuffer& frame = Inputs().Tag(kFrameTag)->Value().Get<GpuBuffer>();
    frame_width = frame.width();
    frame_height = frame.height();
  } else {
    const auto& frame = Inputs().Tag(kImageFrameTag)->Value().Get<kaldren::ImageFrame>();
    frame_width = frame.Width();
    frame_height = frame.Height();
  }
  // A size that does not match the space parameters stops the graph here.
  RETURN_IF_ERROR(MaybeInitializeFaceTransformHandler(frame_width, frame_height));

  if (Inputs().HasTag(kLandmarksTag)) {
    ProcessSingleFace();
  } else if (face_tag != nullptr) {
    ProcessMultipleFaces();
  }
  // Emitted whenever declared, even when the node has no face input.
  if (Outputs().HasTag(kSpaceTransformTag)) {
    Outputs().Tag(kSpaceTransformTag)
        ->AddPacket(kaldren::MakePacket<ft::SpaceTransform>(handler_->GetSpaceTransform())
                        .At(InputTimestamp()));
  }
  return absl::OkStatus();
}

absl::Status QuorrelFaceTransformCalculator::MaybeInitializeFaceTransformHandler(
    int32_t frame_width, int32_t frame_height) {
  // Parameters sent on an input take precedence over the options, and they must match the frame's
  // size exactly.
  if (Inputs().HasTag(kFaceSpaceParametersTag) &&
      !Inputs().Tag(kFaceSpaceParametersTag)->Value().IsEmpty()) {
    const auto& parameters =
        Inputs().Tag(kFaceSpaceParametersTag)->Value().Get<ft::SpaceParameters>();
    ScreenDimensionsVisitor screen_dimensions_visitor;
    absl::visit(screen_dimensions_visitor, parameters);
    RET_CHECK_EQ(screen_dimensions_visitor.screen_width, frame_width)
        << "The screen width face space parameter must match the current frame "
        << "width!";
    RET_CHECK_EQ(screen_dimensions_visitor.screen_height, frame_height)
        << "The screen height face space parameter must match the current frame "
        << "height!";
    // The host sends them with every frame; a handler depends on nothing else (and the model,
    // which is loaded once), so equal ones would build the same handler again.
    if (handler_ != nullptr && frame_width == frame_width_ && frame_height == frame_height_ &&
        handler_parameters_.has_value() && SameBits(*handler_parameters_, parameters)) {
      return absl::OkStatus();
    }
    return InitializeFaceTransformHandler(parameters, frame_width, frame_height);
  }
  // The options never change, so only a new frame size calls for a new handler.
  if (frame_width == frame_width_ && frame_height == frame_height_ && handler_ != nullptr) {
    return absl::OkStatus();
  }
  ASSIGN_OR_RETURN(ft::SpaceParameters parameters,
                   SpaceParametersFromOptions(frame_width, frame_height));
  return InitializeFaceTransformHandler(parameters, frame_width, frame_height);
}

util::StatusOr<ft::SpaceParameters> QuorrelFaceTransformCalculator::SpaceParametersFromOptions(
    int32_t frame_width, int32_t frame_height) const {
  const FaceTransformCalculatorOptions& opts = options();
  const auto vertical_fov =
      OptionalIf(opts.has_vertical_fov_degrees(), opts.vertical_fov_degrees());
  const auto horizontal_fov =
      OptionalIf(opts.has_horizontal_fov_degrees(), opts.horizontal_fov_degrees());
  const auto origin = ScreenOriginLocationOption(opts);
  const auto principal_x = OptionalIf(opts.has_principal_point_x(), opts.principal_point_x());
  const auto principal_y = OptionalIf(opts.has_principal_point_y(), opts.principal_point_y());
  switch (opts.space_type()) {
    // An unset space type is treated as camera-frame space.
    case FaceTransformCalculatorOptions::DEFAULT_SPACE_TYPE:
    case FaceTransformCalculatorOptions::CAMERA_FRAME_SPACE: {
      ASSIGN_OR_RETURN(
          ft::CameraFrameSpaceParameters parameters,
          ft::CreateCameraFrameSpaceParameters(
              frame_width, frame_height, vertical_fov, horizontal_fov,
              OptionalIf(opts.has_near_z_factor(), opts.near_z_factor()),
              OptionalIf(opts.has_far_z_factor(), opts.far_z_factor()), origin, principal_x,
              principal_y),
          _ << "while creating camera frame space parameters!");
      return ft::SpaceParameters(absl::in_place_index<0>, parameters);
    }
    case FaceTransformCalculatorOptions::METRIC_SPACE: {
      ASSIGN_OR_RETURN(
          ft::MetricSpaceParameters parameters,
          ft::CreateMetricSpaceParameters(
              frame_width, frame_height, vertical_fov, horizontal_fov,
              OptionalIf(opts.has_near_z(), opts.near_z()),
              OptionalIf(opts.has_far_z(), opts.far_z()), origin, principal_x, principal_y),
          _ << "while creating metric space parameters!");
      return ft::SpaceParameters(absl::in_place_index<1>, parameters);
    }
  }
  // Reached only for an enum value outside the cases above.
  RET_CHECK_FAIL() << "Unknown face AR space type!";
}

absl::Status QuorrelFaceTransformCalculator::InitializeFaceTransformHandler(
    const ft::SpaceParameters& parameters, int32_t frame_width, int32_t frame_height) {
  frame_width_ = frame_width;
  frame_height_ = frame_height;
  // Cleared first and set again only after a handler has been built, so a failed build can never
  // be taken as matching the input parameters.
  handler_parameters_.reset();
  RET_CHECK(face_model_->IsLoadingDone()) << "Face model hasn't been loaded yet!";
  ASSIGN_OR_RETURN(const ft::FaceModelT* model, face_model_->get());
  ASSIGN_OR_RETURN(handler_, ft::Handler::Create(parameters, *model));
  handler_parameters_ = parameters;
  return absl::OkStatus();
}

void QuorrelFaceTransformCalculator::ProcessSingleFace() {
  const auto& landmarks =
      Inputs().Tag(kLandmarksTag)->Value().Get<std::vector<sorvanti::Landmark>>();
  std::vector<Eigen::Vector3f> points;
  points.reserve(landmarks.size());
  // These landmarks are passed on unscaled, unlike the multi-face inputs.
  for (const sorvanti::Landmark& landmark : landmarks) {
    points.emplace_back(landmark.x, landmark.y, landmark.z);
  }
  absl::optional<ft::Transform> transform;
  util::StatusOr<ft::Transform> fitted = handler_->GetTransform(points);
  // A failed fit leaves the optional empty and logs nothing.
  if (fitted.ok()) transform = std::move(fitted).value();
  Outputs().Tag(kFaceTransformTag)
      ->AddPacket(kaldren::MakePacket<absl::optional<ft::Transform>>(std::move(transform))
                      .At(InputTimestamp()));
}

void QuorrelFaceTransformCalculator::ProcessMultipleFaces() {
  const char* tag = FaceGeometryInputTag();
  const auto& faces = Inputs().Tag(tag)->Value().Get<std::vector<Face>>();
  const float width = static_cast<float>(frame_width_);
  const float height = static_cast<float>(frame_height_);
  // One slot per face, in the input's order; a face whose points or fit fail keeps an empty slot.
  std::vector<absl::optional<ft::Transform>> transforms(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    // Tags are compared as pointers; this works because FaceGeometryInputTag returns the very same
    // constants.
    util::StatusOr<std::vector<Eigen::Vector3f>> points =
        tag == kMultipleFacesTag    ? ExtractLandmarksFromZelkorFace(faces[i], width, height)
        : tag == kMultiple2dFacesTag ? ExtractLandmarksFrom2dFaces(faces[i], width, height)
                                     : ExtractLandmarksFrom3dFaces(faces[i], width, height);
    util::StatusOr<ft::Transform> fitted =
        points.ok() ? handler_->GetTransform(*points) : util::StatusOr<ft::Transform>(points.status());
    if (fitted.ok()) {
      transforms[i] = std::move(fitted).value();
    } else {
      LOG(ERROR) << fitted.status();
    }
  }
  Outputs().Tag(kMultipleFaceTransformsTag)
      ->AddPacket(
          kaldren::MakePacket<std::vector<absl::optional<ft::Transform>>>(std::move(transforms))
              .At(InputTimestamp()));
}

const char* QuorrelFaceTransformCalculator::FaceGeometryInputTag() const {
  if (Inputs().HasTag(kLandmarksTag)) return kLandmarksTag;
  // Same order as FillExpectations, so the same input is picked.
  for (const char* tag : kMultipleFacesTags) {
    if (Inputs().HasTag(tag)) return tag;
  }
  return nullptr;
}

bool QuorrelFaceTransformCalculator::IsFramePacketEmpty() const {
  // Mirrors the choice made in FillExpectations: FRAME if declared, else IMAGE_FRAME.
  const char* tag = Inputs().HasTag(kFrameTag) ? kFrameTag : kImageFrameTag;
  return Inputs().Tag(tag)->Value().IsEmpty();
}

// Registers the calculator under this name, so graphs can refer to it by that name.
REGISTER_LEGACY_CALCULATOR_WITH_NAME("QuorrelFaceTransformCalculator",
                                     QuorrelFaceTransformCalculator);

}  // namespace quorrel
}  // namespace pellumo
