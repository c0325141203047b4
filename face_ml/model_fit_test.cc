#include "face_ml/model_fit.h"

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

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

struct FitCase {
  const char* name;
  const char* file;  // null: bytes that are no model
  ModelSlot slot;
  const char* misfit;  // in the error; null when the file fits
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
};

class ModelFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ModelFitTest, NamesTheFileWithWhatItsSlotExpected) {
  const FitCase& c = GetParam();
  const std::string bytes = c.file != nullptr ? Read(c.file) : "not a model at all";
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
