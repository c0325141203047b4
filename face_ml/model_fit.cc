/*
 * Checks that a TFLite model file's metadata and tensor shapes fit the slot it is loaded into, and
 * on a misfit builds a message naming what the slot expects and what the file holds.
 * CheckModelFitsSlot first collects a Found record: either kind of metadata plus the first
 * subgraph's input and output shapes. It hands that record to DetectorMisfit for the face-detector
 * slot, or to LandmarkMisfit for the landmark and refinement slots; each returns empty text when
 * the model fits. Bytes that do not verify as a model pass unchecked.
 */
#include "face_ml/model_fit.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "face_ml/metadata_loader.h"
#include "face_ml/zelkor_face_decoder.h"
#include "tflite/model.h"

namespace research {
namespace sorvanti {
namespace api {
namespace {

using Shape = std::vector<int64_t>;

// These fragments are shared by the misfit texts and FoundText, so the expected and found halves
// of a message use the same wording.
constexpr char kLandmarkMetadata[] = "landmark metadata (\"COMD\")";
constexpr char kDetectorMetadata[] = "face-detector metadata (\"FDMD\")";
constexpr char kInput[] = "one input [1, height, width, 3]";

// What the model file holds: its kind of metadata and the shapes of its inputs and outputs.
struct Found {
  // Null when the model lacks that metadata. Both may be set, in which case FoundText names only
  // the landmark kind.
  const fb::ContoursMetadata* landmarks = nullptr;
  const fb::FaceDetectorMetadata* detector = nullptr;
  std::vector<Shape> inputs;
  std::vector<Shape> outputs;
};

// The shapes of the tensors `indices` lists; an index past the tensors gives an empty shape.
std::vector<Shape> Shapes(const tflite::SubGraph& subgraph,
                          const flatbuffers::Vector<int32_t>* indices) {
  std::vector<Shape> shapes;
  // A missing index list gives no shapes, which the message shows as "none".
  if (indices == nullptr) return shapes;
  for (int32_t index : *indices) {
    Shape& shape = shapes.emplace_back();
    // An out-of-range index still adds an empty shape, so the number of shapes keeps matching the
    // number of indices.
    if (subgraph.tensors() == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= subgraph.tensors()->size()) {
      continue;
    }
    const tflite::Tensor* tensor = subgraph.tensors()->Get(index);
    if (tensor->shape() != nullptr) shape.assign(tensor->shape()->begin(), tensor->shape()->end());
  }
  return shapes;
}

std::string ShapeText(const Shape& shape) {
  // For example, {1, 256, 256, 3} becomes "[1, 256, 256, 3]".
  return absl::StrCat("[", absl::StrJoin(shape, ", "), "]");
}

std::string ShapesText(const std::vector<Shape>& shapes) {
  if (shapes.empty()) return "none";
  return absl::StrJoin(shapes, ", ",
                       [](std::string* out, const Shape& shape) { out->append(ShapeText(shape)); });
}

std::string FoundText(const Found& found) {
  const char* metadata = found.landmarks != nullptr  ? kLandmarkMetadata
                         : found.detector != nullptr ? kDetectorMetadata
                                                     : "no metadata of either kind";
  return absl::StrCat(metadata, ", inputs ", ShapesText(found.inputs), ", outputs ",
                      ShapesText(found.outputs));
}

// The number of values of `shape`; -1 for a dimension below 1 or a count past 2^40.
int64_t Values(const Shape& shape) {
  int64_t values = 1;
  for (int64_t dimension : shape) {
    // Comparing the dimension with 2^40 / values before multiplying keeps the product at or below
    // 2^40, so it cannot overflow. For example, [1, 468, 3] gives 1404, while [1, 0, 3] gives -1.
    if (dimension < 1 || dimension > (int64_t{1} << 40) / values) return -1;
    values *= dimension;
  }
  return values;
}

// [1, ..., 1, values]: what the runner reads as `values` channels of one pixel.
bool IsRowOf(const Shape& shape, int64_t values) {
  // For 1404 values, [1, 1404] and [1, 1, 1404] pass; [1404, 1] fails on its last dimension, and
  // [2, 1404] fails because it holds 2808 values.
  return !shape.empty() && shape.back() == values && Values(shape) == values;
}

bool HasImageInput(const Found& found) {
  if (found.inputs.size() != 1) return false;
  const Shape& input = found.inputs[0];
  return input.size() == 4 && input[0] == 1 && input[1] >= 1 && input[2] >= 1 && input[3] == 3;
}

// What a landmark or refinement slot expects, in words; empty when `found` fits it.
std::string LandmarkMisfit(const Found& found) {
  const fb::ContoursMetadata* metadata = found.landmarks;
  // With 468 landmarks of 3 dimensions this is 1404, computed in int64; without metadata, -1 never
  // matches a row.
  const int64_t values =
      metadata == nullptr ? -1 : int64_t{metadata->num_landmarks()} * metadata->num_dimensions();
  const std::string first =
      metadata == nullptr
          ? std::string("[1, landmarks x coordinates]")
          : absl::StrCat("[1, ", values, "] (", metadata->num_landmarks(), " landmarks x ",
                         static_cast<int>(metadata->num_dimensions()), " coordinates)");
  // A fit needs landmark metadata, the image input, and one or two outputs: the first a row of
  // exactly `values` values, and any second a single value.
  const bool fits = metadata != nullptr && HasImageInput(found) && !found.outputs.empty() &&
                    found.outputs.size() <= 2 && values > 0 && IsRowOf(found.outputs[0], values) &&
                    (found.outputs.size() == 1 || IsRowOf(found.outputs[1], 1));
  if (fits) return "";
  // The same full expectation is given whichever condition failed.
  return absl::StrCat(kLandmarkMetadata, ", ", kInput, " and outputs ", first,
                      " and, optionally, [1, 1]");
}

// What the face-detector slot expects, in words; empty when `found` fits it.
std::string DetectorMisfit(const Found& found) {
  std::unique_ptr<internal::ZelkorFaceDecoder> decoder;
  // Height and width are bounded by INT32_MAX before narrowing to int; the width (index 2) is
  // passed before the height (index 1).
  if (found.detector != nullptr && HasImageInput(found) && found.inputs[0][1] <= INT32_MAX &&
      found.inputs[0][2] <= INT32_MAX) {
    decoder = internal::MakeZelkorFaceDecoder(*found.detector, static_cast<int>(found.inputs[0][2]),
                                              static_cast<int>(found.inputs[0][1]));
  }
  std::string outputs = "two outputs, boxes and scores";
  if (decoder != nullptr) {
    // Outputs are compared by their value counts, not their exact shapes, so any shapes with the
    // decoder's box and score counts fit.
    if (found.outputs.size() == 2 &&
        Values(found.outputs[0]) == decoder->expected_boxes_output_size() &&
        Values(found.outputs[1]) == decoder->expected_scores_output_size()) {
      return "";
    }
    // The sizes can be stated only when a decoder was made; otherwise the message keeps the
    // generic two-output wording.
    absl::StrAppend(&outputs, ", of ", decoder->expected_boxes_output_size(), " and ",
                    decoder->expected_scores_output_size(), " values (", decoder->num_faces(),
                    " anchors at ", found.inputs[0][2], " x ", found.inputs[0][1], ")");
  }
  return absl::StrCat(kDetectorMetadata, ", ", kInput, " and ", outputs);
}

const char* SlotName(ModelSlot slot) {
  switch (slot) {
    case ModelSlot::kLandmarks:
      return "landmark model";
    case ModelSlot::kFaceDetector:
      return "face-detector model";
    case ModelSlot::kRefinement:
      return "refinement model";
  }
  // Reached only for a value outside the three enumerators, since every case returns.
  return "model";
}

}  // namespace

absl::Status CheckModelFitsSlot(ModelSlot slot, const std::string& path,
                                absl::Span<const char> bytes) {
  const tflite::Model* model = tflite::VerifiedModel(bytes.data(), bytes.size());
  // Unverifiable bytes return OK, so this check never rejects a file it cannot parse.
  if (model == nullptr) return absl::OkStatus();
  Found found;
  found.landmarks = LoadMetadata<fb::ContoursMetadata>(model, "COMD");
  found.detector = LoadMetadata<fb::FaceDetectorMetadata>(model, "FDMD");
  // Only the first subgraph is read. With none, both shape lists stay empty, the image-input test
  // fails, and every slot reports a misfit.
  if (model->subgraphs() != nullptr && model->subgraphs()->size() > 0) {
    const tflite::SubGraph& subgraph = *model->subgraphs()->Get(0);
    found.inputs = Shapes(subgraph, subgraph.inputs());
    found.outputs = Shapes(subgraph, subgraph.outputs());
  }
  const std::string expected =
      slot == ModelSlot::kFaceDetector ? DetectorMisfit(found) : LandmarkMisfit(found);
  if (expected.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("The model file ", path, " does not fit the ",
                                                 SlotName(slot), " slot: expected ", expected,
                                                 "; found ", FoundText(found)));
}

}  // namespace api
}  // namespace sorvanti
}  // namespace research
