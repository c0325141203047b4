#include "face_ml/model_fit.h"

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "flatbuffers/flatbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tflite/model.h"

namespace research {
namespace sorvanti {
namespace api {
namespace {

using ::testing::HasSubstr;

constexpr char kLandmarks[] = QM_FACE_RESOURCES_DIR "/face_landmarks.tflite";
constexpr char kDetector[] = QM_FACE_RESOURCES_DIR "/face_detector.tflite";
constexpr char kLips[] = QM_FACE_REFINEMENT_RESOURCES_DIR "/facelips-full-2019_01_26-v0.f16.tflite";
constexpr char kEyes[] =
    QM_FACE_REFINEMENT_RESOURCES_DIR "/faceeyenbrow-full-2019_02_14-v0.f16.tflite";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One dimension of one of a model's input or output tensors set to another value.
struct ShapeEdit {
  bool output = false;
  int tensor = -1;  // in the subgraph's inputs or outputs; -1: no edit
  int dimension = 0;
  int value = 0;
};

// `bytes`, a model file, with `edit` made in place (the file keeps its size and layout).
void Apply(const ShapeEdit& edit, std::string* bytes) {
  if (edit.tensor < 0) return;
  const tflite::Model* model = tflite::VerifiedModel(bytes->data(), bytes->size());
  ASSERT_NE(model, nullptr);
  const tflite::SubGraph& subgraph = *model->subgraphs()->Get(0);
  const auto* indices = edit.output ? subgraph.outputs() : subgraph.inputs();
  ASSERT_LT(edit.tensor, static_cast<int>(indices->size()));
  const tflite::Tensor& tensor = *subgraph.tensors()->Get(indices->Get(edit.tensor));
  ASSERT_LT(edit.dimension, static_cast<int>(tensor.shape()->size()));
  // The file's own bytes: the vector lies inside `bytes`, which the test owns.
  const_cast<flatbuffers::Vector<int32_t>*>(tensor.shape())->Mutate(edit.dimension, edit.value);
}

struct FitCase {
  const char* name;
  const char* file;  // null: bytes that are no model
  ModelSlot slot;
  const char* misfit;  // in the error; null when the file fits
  ShapeEdit edit = {};
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

// Every generated model fits the slots it is made for; in another slot it is named with what
// that slot expected and what the file holds.
const FitCase kCases[] = {
    {"LandmarksAsLandmarks", kLandmarks, ModelSlot::kLandmarks, nullptr},
    {"DetectorAsDetector", kDetector, ModelSlot::kFaceDetector, nullptr},
    {"LipsAsRefinement", kLips, ModelSlot::kRefinement, nullptr},
    {"EyesAsRefinement", kEyes, ModelSlot::kRefinement, nullptr},
    {"NoModelIsLeftToTheBuilder", nullptr, ModelSlot::kLandmarks, nullptr},
    {"LandmarksAsDetector", kLandmarks, ModelSlot::kFaceDetector,
     "does not fit the face-detector model slot: expected face-detector metadata (\"FDMD\"), one "
     "input [1, height, width, 3] and two outputs, boxes and scores; found landmark metadata "
     "(\"COMD\"), inputs [1, 192, 192, 3], outputs [1, 1404], [1, 1]"},
    {"LipsAsDetector", kLips, ModelSlot::kFaceDetector,
     "found landmark metadata (\"COMD\"), inputs [1, 80, 80, 3], outputs [1, 160]"},
    {"DetectorAsLandmarks", kDetector, ModelSlot::kLandmarks,
     "does not fit the landmark model slot: expected landmark metadata (\"COMD\"), one input "
     "[1, height, width, 3] and outputs [1, landmarks x coordinates] and, optionally, [1, 1]; "
     "found face-detector metadata (\"FDMD\"), inputs [1, 128, 128, 3], outputs [1, 80, 16], "
     "[1, 80, 1]"},
    {"DetectorAsRefinement", kDetector, ModelSlot::kRefinement,
     "does not fit the refinement model slot"},
    // A generated model with one dimension changed no longer fits its own slot.
    {"LandmarksWithFourChannelInput",
     kLandmarks,
     ModelSlot::kLandmarks,
     "found landmark metadata (\"COMD\"), inputs [1, 192, 192, 4], outputs [1, 1404], [1, 1]",
     {.output = false, .tensor = 0, .dimension = 3, .value = 4}},
    {"DetectorWithFourChannelInput",
     kDetector,
     ModelSlot::kFaceDetector,
     "inputs [1, 128, 128, 4]",
     {.output = false, .tensor = 0, .dimension = 3, .value = 4}},
    {"LandmarksWithTwoFaceFlags",
     kLandmarks,
     ModelSlot::kLandmarks,
     "outputs [1, 1404], [1, 2]",
     {.output = true, .tensor = 1, .dimension = 1, .value = 2}},
    // A dimension of 0 makes a shape unusable rather than one of no values, whatever follows
    // it: the check neither passes it nor divides by the count it gives.
    {"LandmarksWithEmptyBatch",
     kLandmarks,
     ModelSlot::kLandmarks,
     "outputs [0, 1404], [1, 1]",
     {.output = true, .tensor = 0, .dimension = 0, .value = 0}},
    {"DetectorWithEmptyBatch",
     kDetector,
     ModelSlot::kFaceDetector,
     "outputs [0, 80, 16], [1, 80, 1]",
     {.output = true, .tensor = 0, .dimension = 0, .value = 0}},
    {"DetectorWithEmptyScoresBatch",
     kDetector,
     ModelSlot::kFaceDetector,
     "outputs [1, 80, 16], [0, 80, 1]",
     {.output = true, .tensor = 1, .dimension = 0, .value = 0}},
};

class ModelFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ModelFitTest, NamesTheFileWithWhatItsSlotExpected) {
  const FitCase& c = GetParam();
  std::string bytes = c.file != nullptr ? Read(c.file) : "not a model at all";
  ASSERT_NO_FATAL_FAILURE(Apply(c.edit, &bytes));
  const std::string path = c.file != nullptr ? c.file : "models/garbage.tflite";
  const absl::Status fit = CheckModelFitsSlot(c.slot, path, bytes);
  if (c.misfit == nullptr) {
    EXPECT_TRUE(fit.ok()) << fit;
    return;
  }
  EXPECT_EQ(fit.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(fit.message(), HasSubstr("The model file " + path + " "));
  EXPECT_THAT(fit.message(), HasSubstr(c.misfit));
}

INSTANTIATE_TEST_SUITE_P(GeneratedModels, ModelFitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace api
}  // namespace sorvanti
}  // namespace research
