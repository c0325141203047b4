/*
 * Turns GPU camera frames into a list of faces for each frame, using a landmarks detector built
 * from model files. Open reads the options and collects the model paths in slot order: the
 * landmark model, the face detector, then either the whole refinement list or the single refine
 * model. It wraps detector construction in a cachable async-loadable holder keyed by the
 * serialized options. Process calls the loader again, and only advances the FACES bound until the
 * detector exists; after that it handles sequence ids, sends the metadata once and runs detection
 * on the frame. The factories come from a process-wide front end that SetLandmarksFrontEnd swaps
 * under a mutex and that Open copies by value.
 */
#include "face_ml/landmarks_detector_calculator_metal.h"

#include <mutex>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/status_macros.h"
#include "face_ml/async_loader.h"
#include "face_ml/landmarks_detector_calculator.pb.h"
#include "face_ml/landmarks_detector_calculator_options_utils.h"
#include "face_ml/landmarks_detector_metal.h"
#include "face_ml/model_fit.h"
#include "gpu/gpu_buffer.h"
#include "graph/calculator_contract.h"
#include "graph/calculator_static_access.h"
#include "graph/legacy_calculator_support.h"
#include "graph/packet.h"
#include "graph/registration_macros.h"
#include "platform/objc/null_argument.h"
#include "tflite/model.h"

namespace pellumo {
namespace sorvanti {
namespace {

using research::sorvanti::api::LandmarksDetectionResult;
using research::sorvanti::api::LandmarksOptions;
using research::sorvanti::api::MetalRGBABufferFrame;

// Stream tags looked up by the contract and by Process. INPUT and FACES fall back to index 0 when
// the node's streams carry no tags (see TagOrIndex).
constexpr char kInputTag[] = "INPUT";
constexpr char kInputRotationTag[] = "INPUT_ROTATION";
constexpr char kSequenceIdTag[] = "SEQUENCE_ID";
constexpr char kFacesTag[] = "FACES";
constexpr char kMetadataTag[] = "METADATA";

// Each of the three factories forwards straight to a Metal builder and only adapts the argument
// list, so MakeDetector alone chooses which one runs.
LandmarksFrontEnd DefaultLandmarksFrontEnd() {
  namespace api = research::sorvanti::api;
  LandmarksFrontEnd front_end;
  front_end.make_detector = [](const LandmarksFrontEnd::Device& device,
                               LandmarksFrontEnd::ModelData landmarks,
                               LandmarksFrontEnd::ModelData detector,
                               const LandmarksOptions& options) {
    return api::MakeLandmarksDetectorMetal(device, landmarks, detector, options);
  };
  front_end.make_with_refine_detector =
      [](const LandmarksFrontEnd::Device& device, LandmarksFrontEnd::ModelData landmarks,
         LandmarksFrontEnd::ModelData detector, LandmarksFrontEnd::ModelData refine,
         const LandmarksOptions& options) {
        return api::MakeLandmarksDetectorWithRefinementMetal(device, landmarks, detector, refine,
                                                             options);
      };
  front_end.make_with_refinement_models =
      [](const LandmarksFrontEnd::Device& device, LandmarksFrontEnd::ModelData landmarks,
         LandmarksFrontEnd::ModelData detector,
         absl::Span<const LandmarksFrontEnd::ModelData> refinement,
         const LandmarksOptions& options) {
        return api::MakeLandmarksDetectorWithRefinementMetal(device, landmarks, detector,
                                                             refinement, options);
      };
  return front_end;
}

// Guards the object behind CurrentFrontEnd; both the copy in GetFrontEnd and the swap in
// SetLandmarksFrontEnd take it.
std::mutex front_end_mutex;

LandmarksFrontEnd& CurrentFrontEnd() {
  // Allocated once and never freed, so the reference stays valid even during static destruction;
  // both callers hold front_end_mutex around it.
  static LandmarksFrontEnd* front_end = new LandmarksFrontEnd(DefaultLandmarksFrontEnd());
  return *front_end;
}

// Returns a copy taken under the lock, so a later SetLandmarksFrontEnd leaves the factories that a
// node already captured in Open unchanged.
LandmarksFrontEnd GetFrontEnd() {
  std::lock_guard<std::mutex> lock(front_end_mutex);
  return CurrentFrontEnd();
}

// The entry with `tag` when the collection uses tags, else the entry at index 0.
template <typename Set>
auto& TagOrIndex(Set& set, const std::string& tag) {
  return set.UsesTags() ? set.Tag(tag) : set.Index(0);
}

// Declares a type only for an optional stream the graph config connects; an absent tag stays
// undeclared.
template <typename T>
void MaybeSetStreamType(kaldren::PacketTypeSet* inputs, const std::string& tag) {
  if (inputs->HasTag(tag)) inputs->Tag(tag).template Set<T>();
}

void FillFaceMetadataExpetations(kaldren::PacketTypeSet* outputs) {
  if (outputs->HasTag(kMetadataTag)) outputs->Tag(kMetadataTag).Set<FaceResultMetadata>();
}

// Null both when the tag is not connected and when it has no packet at this timestamp, so callers
// treat a missing stream and a missing packet alike.
template <typename T>
const T* GetPacketValueOrNull(const kaldren::InputStreamSet& inputs, const std::string& tag) {
  if (!inputs.HasTag(tag)) return nullptr;
  const kaldren::Packet& packet = inputs.Tag(tag)->Value();
  if (packet.IsEmpty()) return nullptr;
  return &packet.Get<T>();
}

// Sends the contour layout once. The stream is closed after its single packet, so every later call
// returns at the IsClosed check. The packet takes the first timestamp processed after loading,
// whether or not that timestamp carries a frame; a failed contour conversion fails that Process.
absl::Status MaybeOutputFaceMetadata(const FaceLandmarksDetector& detector,
                                     kaldren::Timestamp timestamp,
                                     kaldren::OutputStreamSet& outputs) {
  if (!outputs.HasTag(kMetadataTag)) return absl::OkStatus();
  kaldren::OutputStream* stream = outputs.Tag(kMetadataTag);
  if (stream->IsClosed()) return absl::OkStatus();
  ASSIGN_OR_RETURN(ContourList contours, internal::ConvertContourSets(detector.GetContoursSets()));
  stream->AddPacket(kaldren::MakePacket<FaceResultMetadata>(
                        FaceResultMetadata{std::move(contours), detector.GetNDimensions()})
                        .At(timestamp));
  stream->Close();
  return absl::OkStatus();
}

// Names every model file among `paths` whose contents are no model flat buffer. The detector's
// own line says only "Failed to parse flatbuffer"; whoever installed the models needs the file.
void LogDamagedModelFiles(const std::vector<std::string>& paths,
                          const std::vector<std::string>& contents) {
  // Walks both vectors in step and stops at the shorter one; only files that the tflite verifier
  // rejects get a line.
  for (size_t i = 0; i < paths.size() && i < contents.size(); ++i) {
    if (tflite::VerifiedModel(contents[i].data(), contents[i].size()) == nullptr) {
      LOG(ERROR) << "Failed to parse flatbuffer: " << paths[i];
    }
  }
}

// Checks each model file against what its slot expects: landmark model, face-detector model,
// then the refinement models. A model of the wrong kind would fail only once frames come, on
// tensor shapes, naming no file; so every file that does not fit is named here, with what its
// slot expected.
absl::Status CheckModelFiles(const std::vector<std::string>& paths,
                             const std::vector<std::string>& contents) {
  using research::sorvanti::api::ModelSlot;
  std::vector<std::string> misfits;
  for (size_t i = 0; i < paths.size() && i < contents.size(); ++i) {
    // Slots follow the path order that Open builds: index 0 is the landmark model, 1 is the face
    // detector, and every later index is a refinement model, whether it came from the list or from
    // the single refine path.
    const ModelSlot slot = i == 0   ? ModelSlot::kLandmarks
                           : i == 1 ? ModelSlot::kFaceDetector
                                    : ModelSlot::kRefinement;
    absl::Status fit = research::sorvanti::api::CheckModelFitsSlot(slot, paths[i], contents[i]);
    // Misfits are gathered instead of returning at the first one, so a single message names every
    // file, joined with "; ".
    if (!fit.ok()) misfits.emplace_back(fit.message());
  }
  if (misfits.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("Could not initialize landmarks detector: ", absl::StrJoin(misfits, "; ")));
}

// Builds the detector from the model contents in path order: landmark model, face-detector
// model, then the refinement models.
util::StatusOr<std::unique_ptr<FaceLandmarksDetector>> MakeDetector(
    const LandmarksFrontEnd& front_end, const std::shared_ptr<MTLDevice>& device,
    const LandmarksOptions& options, bool has_refinement_list,
    const std::vector<std::string>& paths, const std::vector<std::string>& contents) {
  // Fit is checked before any factory runs; when it fails, the parse lines for damaged files are
  // logged too before the fit error is returned.
  if (absl::Status fit = CheckModelFiles(paths, contents); !fit.ok()) {
    LogDamagedModelFiles(paths, contents);
    return fit;
  }
  // Each ModelData is a span viewing a string in contents, so the factories get views that are
  // valid during this call, not copies of the bytes.
  std::vector<LandmarksFrontEnd::ModelData> models(contents.begin(), contents.end());
  std::unique_ptr<FaceLandmarksDetector> detector;
  if (models.size() < 2) {
    // Not reached from Open, whose path list always holds both base models.
  } else if (has_refinement_list) {
    absl::Span<const LandmarksFrontEnd::ModelData> refinement;
    // subspan(2) skips the two base models; for example, five models give a refinement span of
    // three.
    if (models.size() >= 3) refinement = absl::MakeConstSpan(models).subspan(2);
    if (front_end.make_with_refinement_models) {
      detector =
          front_end.make_with_refinement_models(device, models[0], models[1], refinement, options);
    }
  } else if (models.size() == 3) {
    if (front_end.make_with_refine_detector) {
      detector =
          front_end.make_with_refine_detector(device, models[0], models[1], models[2], options);
    }
  } else if (models.size() == 2) {
    if (front_end.make_detector) {
      detector = front_end.make_detector(device, models[0], models[1], options);
    }
  }
  // Reached when the chosen factory answered null or no branch built anything; the parse lines
  // then name each file that is not a model flat buffer.
  if (detector == nullptr) LogDamagedModelFiles(paths, contents);
  RET_CHECK(detector != nullptr) << "Could not initialize landmarks detector";
  return detector;
}

}  // namespace

// Every factory is checked before the lock is taken, so a refused front end leaves the current one
// in place; the returned previous front end lets the caller put it back.
LandmarksFrontEnd SetLandmarksFrontEnd(LandmarksFrontEnd front_end) {
  // A node would call them on a graph thread.
  platform::objc::RequireArgument(front_end.make_detector, "SetLandmarksFrontEnd",
                                  "front_end.make_detector");
  platform::objc::RequireArgument(front_end.make_with_refine_detector, "SetLandmarksFrontEnd",
                                  "front_end.make_with_refine_detector");
  platform::objc::RequireArgument(front_end.make_with_refinement_models, "SetLandmarksFrontEnd",
                                  "front_end.make_with_refinement_models");
  std::lock_guard<std::mutex> lock(front_end_mutex);
  return std::exchange(CurrentFrontEnd(), std::move(front_end));
}

util::StatusOr<int> GetInputRotation(const kaldren::InputStreamSet& inputs,
                                     const std::string& tag) {
  const int* rotation = GetPacketValueOrNull<int>(inputs, tag);
  if (rotation == nullptr) return 0;
  const int input_rotation = *rotation;
  // In C++, -90 % 90 is 0 and 450 % 90 is 0, so negative and large multiples pass, while 45 fails.
  RET_CHECK(input_rotation % 90 == 0) << "Invalid input rotation: " << input_rotation;
  return input_rotation;
}

// previous_id_ starts at -1, so the first id of 0 or more counts as a change and restarts tracking
// once. A repeated id does nothing, and a lower one fails the run.
absl::Status SequenceIdHandler::MaybeStartNewSequence(const kaldren::InputStreamSet& inputs,
                                                      FaceLandmarksDetector* detector) {
  const int* current_id = GetPacketValueOrNull<int>(inputs, kSequenceIdTag);
  if (current_id == nullptr) return absl::OkStatus();
  RET_CHECK(*current_id >= previous_id_) << "Sequence ids should be incremental";
  if (*current_id != previous_id_) {
    previous_id_ = *current_id;
    detector->StartNewSequence();
  }
  return absl::OkStatus();
}

// INPUT and FACES are required (by tag, or at index 0 without tags); rotation, sequence id and
// metadata are typed only when connected. The cache service is declared optional, so a graph
// without it still runs; the contract comes from the scoped legacy support and may be null there.
absl::Status LandmarksDetectorCalculatorMetal::FillExpectations(
    const CalculatorOptions& /*options*/, kaldren::PacketTypeSet* inputs,
    kaldren::PacketTypeSet* outputs, kaldren::PacketTypeSet* input_side_packets) {
  TagOrIndex(*inputs, kInputTag).Set<GpuBuffer>();
  MaybeSetStreamType<int>(inputs, kInputRotationTag);
  MaybeSetStreamType<int>(inputs, kSequenceIdTag);
  TagOrIndex(*outputs, kFacesTag).Set<std::vector<Face>>();
  FillFaceMetadataExpetations(outputs);
  RETURN_IF_ERROR(SorvantiAsyncLoader::SetupInputPackets(inputs, input_side_packets));
  kaldren::CalculatorContract* contract =
      kaldren::LegacyCalculatorSupport::Scoped<kaldren::CalculatorContract>::current();
  if (contract != nullptr) contract->UseService(kCacheService).Optional();
  return PellumoMetalHelper::setupInputSidePackets(input_side_packets);
}

LandmarksDetectorCalculatorMetal::~LandmarksDetectorCalculatorMetal() {
  // The holder may lend the detector to the cache; the helper goes after it.
  detector_.reset();
  metal_helper_.reset();
}

absl::Status LandmarksDetectorCalculatorMetal::Open() {
  // Offset 0 tells the framework that outputs share the input timestamp, so downstream bounds can
  // advance along with the input.
  SetOffset(kaldren::TimestampDiff(0));
  metal_helper_ = PellumoMetalHelper::initWithSidePackets(InputSidePackets());
  std::shared_ptr<MTLDevice> device = metal_helper_->mtlDevice();

  const auto& options = Options().GetExtension(LandmarksDetectorCalculatorOptions::ext);
  ASSIGN_OR_RETURN(LandmarksOptions landmarks_options, GetLandmarksOptionsFromProto(options));
  // These checks run in this order, so a face count of 0 is reported before a missing model path.
  RETURN_IF_ERROR(CheckModelPaths(options));

  // This order fixes each model's slot for CheckModelFiles and MakeDetector: the two base models
  // first, then either the refinement list or the one refine path, never both.
  std::vector<std::string> paths = {options.landmarks_model_path(),
                                    options.face_detector_model_path()};
  const bool has_refinement_list = options.refinement_model_path_size() > 0;
  if (has_refinement_list) {
    paths.insert(paths.end(), options.refinement_model_path().begin(),
                 options.refinement_model_path().end());
  } else if (!options.refine_landmarks_model_path().empty()) {
    paths.push_back(options.refine_landmarks_model_path());
  }

  const InitMode init_mode = options.init_mode();
  // Captures a copy of the current front end, the device, the options and the paths by value, so
  // the loader can run it later without reaching back into this node; it receives the file
  // contents for paths.
  AsyncLoadableObject<FaceLandmarksDetector>::ObjectLoadFunction make_detector =
      [front_end = GetFrontEnd(), device, landmarks_options, has_refinement_list,
       paths](std::vector<std::string>* contents) {
        return MakeDetector(front_end, device, landmarks_options, has_refinement_list, paths,
                            *contents);
      };
  auto make_object =
      [init_mode, make_detector = std::move(make_detector),
       paths]() -> util::StatusOr<std::unique_ptr<AsyncLoadableObject<FaceLandmarksDetector>>> {
    return MakeAsyncLoadableObjectCPU<FaceLandmarksDetector>(init_mode, make_detector, paths);
  };
  // The serialized options are the cache key. Nodes with equal options share one detector, and any
  // change, such as num_faces, builds a new one.
  detector_ = std::make_unique<CachableAsyncLoadableObject<FaceLandmarksDetector>>(
      init_mode, std::move(make_object), options.SerializeAsString());
  // Without ASYNC a failing build makes Open fail; in ASYNC mode the failure shows up at a later
  // Process.
  return detector_->MaybeStartLoading();
}

absl::Status LandmarksDetectorCalculatorMetal::Process() {
  // Repeated on every call; any error it returns fails the run.
  RETURN_IF_ERROR(detector_->MaybeStartLoading());
  kaldren::OutputStream* faces_stream = TagOrIndex(Outputs(), kFacesTag);
  AsyncLoadableObject<FaceLandmarksDetector>* object = detector_->object();
  // Until loading is done, neither sequence ids nor frames are read; only the FACES bound moves,
  // so consumers downstream are not held back.
  if (object == nullptr || !object->IsLoadingDone()) {
    faces_stream->SetNextTimestampBound(InputTimestamp().NextAllowedInStream());
    return absl::OkStatus();
  }
  ASSIGN_OR_RETURN(FaceLandmarksDetector * detector, object->get());
  // Sequence id and metadata are handled before the frame check, so a timestamp carrying only a
  // sequence id still restarts tracking and can carry the metadata.
  RETURN_IF_ERROR(sequence_id_handler_.MaybeStartNewSequence(Inputs(), detector));
  RETURN_IF_ERROR(MaybeOutputFaceMetadata(*detector, InputTimestamp(), Outputs()));

  const kaldren::Packet& input = TagOrIndex(Inputs(), kInputTag)->Value();
  if (input.IsEmpty()) {
    // Only a rotation or a sequence id arrived: no frame, so no faces for this timestamp.
    faces_stream->SetNextTimestampBound(InputTimestamp().NextAllowedInStream());
    return absl::OkStatus();
  }
  const GpuBuffer& buffer = input.Get<GpuBuffer>();
  // A packet holding an empty GpuBuffer fails the run with a message instead of reaching the
  // detector.
  RET_CHECK(buffer) << "The INPUT packet holds no pixel buffer";
  ASSIGN_OR_RETURN(const int rotation, GetInputRotation(Inputs(), kInputRotationTag));

  MetalRGBABufferFrame frame;
  frame.height = buffer.height();
  frame.width = buffer.width();
  // An oriented view is read through its turn; nothing draws it upright.
  frame.pixel_buffer = buffer.stored().pixel_buffer();
  frame.orientation = buffer.orientation();
  frame.rotation_degrees = rotation;
  // Graph timestamps are read as microseconds; for example, timestamp 30 reaches the detector as
  // 30 microseconds.
  frame.timestamp = absl::Microseconds(InputTimestamp().Value());
  LandmarksDetectionResult detection_result;
  // A false from Detect fails the run, and the RET_CHECK message quotes the call.
  RET_CHECK(detector->Detect(frame, &detection_result));

  // A frame with no face still gets a packet, holding an empty vector.
  faces_stream->AddPacket(
      kaldren::Adopt(new std::vector<Face>(internal::GetFaces(detection_result)))
          .At(InputTimestamp()));
  return absl::OkStatus();
}

// Both names register the same class, so a graph using either calculator name gets this node.
REGISTER_LEGACY_CALCULATOR_WITH_NAME("LandmarksDetectorCalculatorMetal",
                                     LandmarksDetectorCalculatorMetal);
REGISTER_LEGACY_CALCULATOR_WITH_NAME("LandmarksDetectorCalculatorGPU",
                                     LandmarksDetectorCalculatorMetal);

}  // namespace sorvanti
}  // namespace pellumo
