// The face graph of the resource bundles with model files of the wrong kind in them, as an
// installer may leave them: the graph fails as the models load, and its failure names each
// file with what its slot expected and what the file holds.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "face_sdk/face_mesh_graph.h"
#include "gmock/gmock.h"
#include "gpu/cf_holder.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Bundle names and model paths, relative to the root the copies go in.
constexpr char kResources[] = "OstrellFaceResources.bundle";
constexpr char kRefinement[] = "OstrellFaceRefinementResources.bundle";
constexpr char kLandmarks[] = "OstrellFaceResources.bundle/face_landmarks.tflite";
constexpr char kDetector[] = "OstrellFaceResources.bundle/face_detector.tflite";
constexpr char kLips[] =
    "OstrellFaceRefinementResources.bundle/facelips-full-2019_01_26-v0.f16.tflite";

// One swap of two model files, with the run mode to start and the texts the failure must contain.
struct SlotCase {
  const char* name;
  unsigned long run_mode;
  const char* first;  // these two files change places
  const char* second;
  std::vector<std::string> named;  // each in the failure's line
};

// The landmark and face-detector models swapped; in run mode 2, the lips model swapped with
// the face-detector model.
const SlotCase kCases[] = {
    {"DetectorAndLandmarksSwapped",
     1,
     kLandmarks,
     kDetector,
     {std::string("The model file ") + kLandmarks +
          " does not fit the landmark model slot: expected landmark metadata (\"COMD\"), one "
          "input [1, height, width, 3] and outputs [1, landmarks x coordinates] and, optionally, "
          "[1, 1]; found face-detector metadata (\"FDMD\"), inputs [1, 128, 128, 3], outputs "
          "[1, 80, 16], [1, 80, 1]",
      std::string("The model file ") + kDetector +
          " does not fit the face-detector model slot: expected face-detector metadata "
          "(\"FDMD\"), one input [1, height, width, 3] and two outputs, boxes and scores; found "
          "landmark metadata (\"COMD\"), inputs [1, 192, 192, 3], outputs [1, 1404], [1, 1]"}},
    {"LipsAndDetectorSwapped",
     2,
     kLips,
     kDetector,
     {std::string("The model file ") + kLips + " does not fit the refinement model slot",
      std::string("The model file ") + kDetector + " does not fit the face-detector model slot"}},
};
// Makes gtest print a case by its name.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class FaceModelSlotsTest : public ::testing::TestWithParam<SlotCase> {
 protected:
  // The bundle path is set for the whole process, so it is cleared once each test ends.
  void TearDown() override { platform::foundation::SetCodeBundlePath(""); }
  platform::foundation::ScopedTestFolder folder_;
};

TEST_P(FaceModelSlotsTest, AModelOfTheWrongKindIsNamedWithWhatItsSlotExpected) {
  const SlotCase& c = GetParam();
  const fs::path root = folder_.path();
  // Each test gets its own full copy of both bundles to damage.
  for (const char* bundle : {kResources, kRefinement}) {
    fs::copy(fs::path(QM_RESOURCES_ROOT) / bundle, root / bundle, fs::copy_options::recursive);
  }
  // A swap through a temporary name, since renaming onto an existing path would replace that file.
  fs::rename(root / c.first, root / "swapping");
  fs::rename(root / c.second, root / c.first);
  fs::rename(root / "swapping", root / c.second);
  platform::foundation::SetCodeBundlePath(root.string());

  // Started before the driver exists, so that every message of the graph's run is caught.
  platform::foundation::SystemLogCapture capture;
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, c.run_mode, 1);
  ASSERT_NE(driver, nullptr);
  // A 64 x 48 BGRA frame whose pixels are never set; the graph fails at model load, not on what
  // the frame shows.
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_32BGRA, nullptr, &raw),
            kCVReturnSuccess);
  CFHolder<CVPixelBufferRef> frame = MakeCFHolderAdopting(raw);
  // Frames until the driver refuses one for the graph's failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool refused = false;
  for (int i = 0; !refused && std::chrono::steady_clock::now() < deadline; ++i) {
    // Timestamps 0.001 * i rise strictly; a false return is a refused frame, taken here as the
    // sign of the graph's failure.
    refused = !driver->updateWithPixelBuffer(frame.get(), 0.001 * i, 0, /*canDropFrame=*/false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(refused) << "the graph went on with models of the wrong kind";
  // The driver goes before the messages are read.
  driver.reset();

  std::vector<std::string> failures;
  for (const std::string& message : capture.messages()) {
    // rfind at position 0 matches only lines that begin with the prefix.
    if (message.rfind("Error running the graph: ", 0) == 0) failures.push_back(message);
  }
  // Exactly one failure line; on a mismatch every captured message is printed.
  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(capture.messages());
  for (const std::string& named : c.named) EXPECT_THAT(failures[0], HasSubstr(named));
}

// Each instance is named by its case, e.g.
// Bundles/FaceModelSlotsTest.AModelOfTheWrongKindIsNamedWithWhatItsSlotExpected/LipsAndDetectorSwapped.
INSTANTIATE_TEST_SUITE_P(Bundles, FaceModelSlotsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SlotCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
