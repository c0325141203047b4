// The face session over the face graph of the resource bundle, on the generated models and
// face-model file: both run modes find the face, a frame's send does not wait for the graph's
// networks, so the session can keep at most two frames in flight, and frames sent while the
// models load do not keep later frames out. Letting go of a session ends it there and then, even
// while its models still load, so a host may return from main right after.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "face_ml/refinement_merge_rules.h"
#include "face_ml/testing/log_capture.h"
#include "face_ml/testing/model_loader_threads.h"
#include "face_sdk/augmented_face.h"
#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "gmock/gmock.h"
#include "gpu/cf_holder.h"
#include "gpu/gl_context.h"
#include "gpu/gpu_resources.h"
#include "gpu/pellumo_graph.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/wait_within.h"
#include "platform/foundation/xctest.h"
#include "tests/face_landmarks_graph.h"
#include "tests/run_program.h"
#include "tools/face_models/face_layout.h"
#include "tools/face_models/landmark_models.h"

namespace {

using ::platform::foundation::WaitWithin;
using tools::face_models::FacePatch;
using tools::face_models::FacePatchOfHeight;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kFieldOfView = 60;
constexpr double kFrameInterval = 1.0 / 30;
// Every wait gives up after this long; model loading takes a few seconds on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(120);

// What the session handed over for one frame.
struct Result {
  double timestamp = 0;
  bool face = false;
  std::vector<simd_float4> vertices;  // the face mesh, when there is a face
};

// Collects the session's frames and lets the test wait for them.
class Collector : public QVXAugmentedFaceSessionDelegate {
 public:
  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    Result result;
    result.timestamp = frame->timestamp();
    if (auto face = frame->face()) {
      result.face = true;
      auto mesh = face->mesh();
      result.vertices.assign(mesh->vertices(), mesh->vertices() + mesh->vertexCount());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }

  // Waits until `count` results have arrived or `wait` has passed; the results so far.
  std::vector<Result> WaitFor(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return results_.size() >= count; });
    return results_;
  }
  std::vector<Result> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(results_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

CFHolder<CVPixelBufferRef> Frame(const FacePatch* patch) {
  pellumo::GpuBuffer frame = quillmere_testing::MakeFacePatchFrame(kWidth, kHeight, patch);
  return CFHolder<CVPixelBufferRef>(frame.pixel_buffer());
}

// A frame captured upside down: turned 180 degrees, it is `Frame(patch)`.
CFHolder<CVPixelBufferRef> UpsideDownFrame(const FacePatch& patch) {
  pellumo::GpuBuffer frame =
      quillmere_testing::MakeFacePatchFrame(kWidth, kHeight, &patch, /*rotation=*/180);
  return CFHolder<CVPixelBufferRef>(frame.pixel_buffer());
}

class FaceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    // The bundles of the build tree stand beside the framework's code.
    platform::foundation::SetCodeBundlePath(QM_RESOURCES_ROOT);
  }
  void TearDown() override {
    session_.reset();
    dispatch_sync(queue_, [] {});  // results still on their way go to a collector that lives
    platform::foundation::SetCodeBundlePath("");
    platform::foundation::SetSandboxRoot("");
  }

  void StartSession(std::shared_ptr<QVXFaceMeshGraph> driver) {
    session_ = QVXAugmentedFaceSession::initWithFaceMeshGraph(
        std::move(driver), QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
    ASSERT_NE(session_, nullptr);
    session_->setDelegate(collector_);
    session_->setDelegateQueue(queue_);
  }

  // Sends `frame` at warm-up times before 0 until the session gives a face (the models load
  // in the background); then waits for the warm-up frames' results and forgets them.
  void WarmUp(const FacePatch& patch) {
    CFHolder<CVPixelBufferRef> frame = Frame(&patch);
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    size_t sent = 0;
    for (bool face = false; !face;) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the session never found the face";
      ASSERT_TRUE(session_->updateWithPixelBuffer(frame.get(), -100 + sent * kFrameInterval, 0,
                                                  false));
      ++sent;
      for (const Result& r : collector_->WaitFor(1, std::chrono::milliseconds(250))) {
        face = face || r.face;
      }
    }
    std::shared_ptr<NSError> error;
    ASSERT_TRUE(WaitWithin("waitUntilIdleWithError to return", [&] {
      return session_->faceMeshGraph()->meshPellumoGraph()->waitUntilIdleWithError(&error);
    }));
    dispatch_sync(queue_, [] {});
    collector_->Take();
    EXPECT_EQ(session_->faceMeshGraph()->heldFrameCount(), 0u);
  }

  // One result per frame, each frame sent once the previous one's result is in.
  std::vector<Result> RunFrames(const std::vector<FacePatch>& patches) {
    for (size_t i = 0; i < patches.size(); ++i) {
      CFHolder<CVPixelBufferRef> frame = Frame(&patches[i]);
      EXPECT_TRUE(session_->updateWithPixelBuffer(frame.get(), i * kFrameInterval, 0, false));
      if (collector_->WaitFor(i + 1, kDeadline).size() < i + 1) {
        ADD_FAILURE() << "no result for frame " << i;
        break;
      }
    }
    return collector_->Take();
  }

  platform::foundation::ScopedTestFolder folder_;
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
  dispatch_queue_t queue_ = dispatch_queue_create("face_session_test", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<QVXAugmentedFaceSession> session_;
};

// Replaces a file by a named pipe whose every reader gets the file's bytes `delay` after it
// opened it, or at once after Release: a model file on a slow disk. Once the object goes, no
// reader gets anything more.
class SlowFile {
 public:
  SlowFile(const std::string& path, std::chrono::milliseconds delay) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(path);
    made_ = mkfifo(path.c_str(), 0600) == 0;
    if (made_) thread_ = std::thread([this, delay] { Serve(delay); });
  }
  ~SlowFile() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool made() const { return made_; }
  // Readers that have opened the file so far.
  int readers() const { return readers_.load(); }
  int served() const { return served_.load(); }
  // Serves every reader from now on without waiting.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // A writer opens without waiting only while a reader has the pipe open.
  int OpenForWriting() const { return open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

  bool Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  void Serve(std::chrono::milliseconds delay) {
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!Stopped() && std::chrono::steady_clock::now() < give_up) {
      const int fd = OpenForWriting();
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++readers_;
      bool stop;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, delay, [this] { return stop_ || released_; });
        stop = stop_;
      }
      if (stop) {
        close(fd);
        return;
      }
      fcntl(fd, F_SETFL, 0);
      for (size_t done = 0; done < bytes_.size();) {
        const ssize_t n = write(fd, bytes_.data() + done, bytes_.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
      ++served_;
      // Waits for that reader to close the pipe, so that it is not served twice.
      for (int again; (again = OpenForWriting()) >= 0 || errno != ENXIO;) {
        if (again >= 0) close(again);
        if (Stopped() || std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  const std::string path_;
  std::vector<char> bytes_;
  bool made_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;  // stop_ or released_ set
  bool stop_ = false;
  bool released_ = false;
  std::atomic<int> readers_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A copy of the build tree's bundles in `folder`, in which the landmarks model is read from a
// named pipe that holds its bytes back for `delay`.
class BundlesWithSlowModel {
 public:
  BundlesWithSlowModel(const std::string& folder, std::chrono::milliseconds delay)
      : folder_(folder), model_(CopyBundles(folder) + "/face_landmarks.tflite", delay) {}

  const std::string& folder() const { return folder_; }
  SlowFile& model() { return model_; }

 private:
  // The resource bundle's folder in the copy.
  static std::string CopyBundles(const std::string& folder) {
    std::string bundle = folder + "/OstrellFaceResources.bundle";
    std::filesystem::create_directories(folder);
    std::filesystem::copy(std::string(QM_RESOURCES_ROOT) + "/OstrellFaceResources.bundle", bundle);
    return bundle;
  }

  const std::string folder_;
  SlowFile model_;
};

TEST_F(FaceSessionTest, DroppableFramesFromTheFirstGetResultsOnceSlowModelsHaveLoaded) {
  const FacePatch patch = FacePatchOfHeight(240, 240, 300);
  for (int rotation : {0, 270}) {
    SCOPED_TRACE("rotation " + std::to_string(rotation));
    // The bundle of the build tree, with a landmarks model that takes a second to read.
    BundlesWithSlowModel bundles(folder_.Path("slow_" + std::to_string(rotation)),
                                 std::chrono::milliseconds(1000));
    SlowFile& model = bundles.model();
    ASSERT_TRUE(model.made());
    platform::foundation::SetCodeBundlePath(bundles.folder());
    StartSession(QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, 1, 1));

    // A camera's pace from the first frame on, every frame droppable, until a face comes back.
    pellumo::GpuBuffer captured = quillmere_testing::MakeFacePatchFrame(
        rotation ? kHeight : kWidth, rotation ? kWidth : kHeight, &patch, rotation);
    const auto start = std::chrono::steady_clock::now();
    bool face = false;
    size_t sent = 0, accepted = 0;
    while (!face && std::chrono::steady_clock::now() < start + kDeadline) {
      accepted +=
          session_->updateWithPixelBuffer(captured.pixel_buffer(), sent * kFrameInterval, rotation);
      ++sent;
      const size_t held = session_->faceMeshGraph()->heldFrameCount();
      EXPECT_LE(held, 2u);
      if (held > 2) break;
      for (const Result& r : collector_->WaitFor(1, std::chrono::milliseconds(0))) {
        face = face || r.face;
      }
      std::this_thread::sleep_until(start + sent * std::chrono::microseconds(33333));
    }
    EXPECT_TRUE(face) << "no face after " << sent << " frames, " << accepted << " of them taken";
    EXPECT_GE(model.served(), 1) << "the landmarks model was read from elsewhere";
    session_.reset();
    dispatch_sync(queue_, [] {});
    collector_->Take();
  }
}

// Longer than any wait of these tests: a model held back this long is never read in time.
constexpr auto kHeldBack = std::chrono::duration_cast<std::chrono::milliseconds>(4 * kDeadline);

TEST_F(FaceSessionTest, ASessionDroppedWhileItsModelsLoadLetsGoWithoutWaitingForThem) {
  BundlesWithSlowModel bundles(folder_.Path("held"), kHeldBack);
  ASSERT_TRUE(bundles.model().made());
  platform::foundation::SetCodeBundlePath(bundles.folder());
  StartSession(QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, 1, 1));
  WaitWithin("the landmarks model's read to begin", [&] {
    while (bundles.model().readers() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  WaitWithin(
      "the session to go while its model is held back", [&] { session_.reset(); },
      std::chrono::seconds(60));
  EXPECT_EQ(bundles.model().served(), 0);
}

// Runs the program of QM_FACE_SESSION_EXIT_CHILD over the bundles in `bundles` in `mode`; its
// output, then "exit <status>" or "signal <number>".
std::string RunExitChild(const std::string& bundles, const std::string& sandbox,
                         const std::string& mode) {
  return quillmere_testing::RunProgram(std::string("'") + QM_FACE_SESSION_EXIT_CHILD + "' '" +
                                       bundles + "' '" + sandbox + "' " + mode);
}

// A host that lets go of its session while a graph thread is inside the graph's delegate and
// returns from main: the session's graph is gone before the process's exit handlers and static
// objects run.
TEST_F(FaceSessionTest, AReturnFromMainRightAfterTheHostLetsGoFindsTheSessionEnded) {
  EXPECT_EQ(WaitWithin("the host program to end",
                       [&] {
                         return RunExitChild(QM_RESOURCES_ROOT, folder_.Path("child_sandbox"),
                                             "held-output");
                       }),
            "graph gone at exit\nexit 0");
}

// A host that lets go of its session while a model is held back ends without waiting for it.
TEST_F(FaceSessionTest, AReturnFromMainWhileTheModelsLoadDoesNotWaitForThem) {
  BundlesWithSlowModel bundles(folder_.Path("held"), kHeldBack);
  ASSERT_TRUE(bundles.model().made());
  // Tells the program that its model's read has begun.
  const std::string reading = folder_.Path("reading");
  std::thread announce([&] {
    WaitWithin("the landmarks model's read to begin", [&] {
      while (bundles.model().readers() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::ofstream(reading) << "reading\n";
  });
  EXPECT_EQ(WaitWithin(
                "the host program to end",
                [&] {
                  return RunExitChild(bundles.folder(), folder_.Path("child_sandbox"),
                                      "loading '" + reading + "'");
                },
                std::chrono::seconds(60)),
            "let go\nexit 0");
  announce.join();
  EXPECT_EQ(bundles.model().served(), 0);
}

// A model or face-model file found missing or damaged as it loads fails the session's graph:
// the session says so once, naming the file, lets its frames go and refuses every later frame.
// A face-model file fails the graph at once, not only when the landmarks, here held back, find
// a face.
TEST_F(FaceSessionTest, AMissingOrDamagedResourceFailsTheGraphOnceAndLaterFramesAreRefused) {
  enum Damage { kMissing, kGarbage, kTruncated };
  const struct {
    const char* file;
    Damage damage;
    const char* failure;  // in the failure's line
    const char* named;    // in an ERROR line of the loader
  } cases[] = {
      {"canonical_face_model.bin", kMissing, "cannot find file: ", nullptr},
      {"canonical_face_model.bin", kGarbage,
       "while loading the face-model file OstrellFaceResources.bundle/canonical_face_model.bin",
       "while loading the face-model file OstrellFaceResources.bundle/canonical_face_model.bin"},
      {"face_detector.tflite", kGarbage, "Could not initialize landmarks detector",
       "Failed to parse flatbuffer: OstrellFaceResources.bundle/face_detector.tflite"},
      {"face_landmarks.tflite", kTruncated, "Could not initialize landmarks detector",
       "Failed to parse flatbuffer: OstrellFaceResources.bundle/face_landmarks.tflite"},
  };
  const FacePatch patch = FacePatchOfHeight(320, 240, 230);
  CFHolder<CVPixelBufferRef> frame = Frame(&patch);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " case " + std::to_string(index));
    const std::string root = folder_.Path("damaged_" + std::to_string(index++));
    const std::string bundle = root + "/OstrellFaceResources.bundle";
    std::filesystem::create_directories(root);
    std::filesystem::copy(std::string(QM_RESOURCES_ROOT) + "/OstrellFaceResources.bundle", bundle);
    const std::string path = bundle + "/" + c.file;
    const auto size = std::filesystem::file_size(path);
    if (c.damage == kMissing) std::filesystem::remove(path);
    if (c.damage == kGarbage) std::ofstream(path, std::ios::trunc) << "not a model at all";
    if (c.damage == kTruncated) std::filesystem::resize_file(path, size / 2);
    const bool face_model = std::string(c.file) == "canonical_face_model.bin";
    std::unique_ptr<SlowFile> landmarks;
    if (face_model) {
      landmarks = std::make_unique<SlowFile>(bundle + "/face_landmarks.tflite", kDeadline);
      ASSERT_TRUE(landmarks->made());
    }
    platform::foundation::SetCodeBundlePath(root);

    research::sorvanti::testing::LogCapture log;
    platform::foundation::SystemLogCapture capture;
    StartSession(QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, 1, 1));
    // A camera's pace, no frame droppable, until the session refuses one.
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < start + kDeadline) {
      refused = !session_->updateWithPixelBuffer(frame.get(), sent * kFrameInterval, 0, false);
      ++sent;
      std::this_thread::sleep_until(start + sent * std::chrono::microseconds(33333));
    }
    ASSERT_TRUE(refused) << "the session took all " << sent << " frames";
    if (landmarks) {
      EXPECT_EQ(landmarks->served(), 0) << "the graph failed only once faces came";
    }
    EXPECT_EQ(session_->faceMeshGraph()->heldFrameCount(), 0u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(session_->updateWithPixelBuffer(frame.get(), (sent + i) * kFrameInterval, 0));
    }
    EXPECT_EQ(session_->faceMeshGraph()->heldFrameCount(), 0u);
    if (landmarks) landmarks->Release();
    session_.reset();
    dispatch_sync(queue_, [] {});
    EXPECT_TRUE(collector_->Take().empty());
    // A load the session let go of runs on and logs as it ends ("Successfully loaded: ..." of
    // the held landmarks); the lines are counted once every load has ended.
    research::sorvanti::testing::WaitForModelLoadsToEnd();

    int failures = 0, per_frame = 0;
    for (const std::string& message : capture.messages()) {
      if (message.rfind("Error running the graph: ", 0) == 0) {
        ++failures;
        EXPECT_THAT(message, ::testing::HasSubstr(c.failure));
      }
      per_frame += message.find("Graph has errors") != std::string::npos ||
                   message.rfind("Error while setting", 0) == 0;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(per_frame, 0);
    if (c.named != nullptr) {
      int named = 0;
      for (const auto& line : log.lines()) named += line.text.find(c.named) != std::string::npos;
      EXPECT_EQ(named, 1) << c.named;
    }
  }
}

TEST_F(FaceSessionTest, RunModeTwoFindsTheFaceWhereRunModeOneDoesWithRefinedLipsAndEyes) {
  std::vector<FacePatch> patches;
  for (int i = 0; i < 8; ++i) patches.push_back(FacePatchOfHeight(260 + 15 * i, 240, 230));

  std::vector<Result> by_mode[2];
  for (unsigned long mode : {1ul, 2ul}) {
    SCOPED_TRACE("run mode " + std::to_string(mode));
    StartSession(QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, mode, 1));
    WarmUp(patches[0]);
    by_mode[mode - 1] = RunFrames(patches);
    session_.reset();
    dispatch_sync(queue_, [] {});
    ASSERT_EQ(by_mode[mode - 1].size(), patches.size());
  }

  std::vector<bool> refined(468, false);
  for (int32_t i : research::sorvanti::api::internal::GetLipsMapping()) refined[i] = true;
  for (int32_t i : tools::face_models::EyeRegionVertices()) refined[i] = true;
  for (size_t f = 0; f < patches.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const Result& one = by_mode[0][f];
    const Result& two = by_mode[1][f];
    EXPECT_EQ(one.timestamp, two.timestamp);
    ASSERT_TRUE(one.face) << "run mode 1 lost the face";
    ASSERT_TRUE(two.face) << "run mode 2 lost a face that run mode 1 found";
    ASSERT_EQ(one.vertices.size(), 468u);
    ASSERT_EQ(two.vertices.size(), 468u);
    // The refined points are the refinement models' own; they lie near the base mesh's.
    int moved = 0, count = 0;
    for (size_t v = 0; v < 468; ++v) {
      if (!refined[v]) continue;
      ++count;
      const float dx = two.vertices[v].x - one.vertices[v].x;
      const float dy = two.vertices[v].y - one.vertices[v].y;
      const float dz = two.vertices[v].z - one.vertices[v].z;
      const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
      moved += distance > 1e-5f;  // metres
      EXPECT_LT(distance, 0.01f) << "vertex " << v;
    }
    EXPECT_GT(moved, count / 2);
  }
}

TEST_F(FaceSessionTest, FramesTheGraphCannotTakeAreRefusedAndFacesGoOn) {
  StartSession(QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, 1, 1));
  const FacePatch patch = FacePatchOfHeight(320, 240, 230);
  WarmUp(patch);
  CFHolder<CVPixelBufferRef> frame = Frame(&patch);

  // Each odd frame is refused, and a frame at the same time then gets its face.
  const OSType bgra = kCVPixelFormatType_32BGRA;
  const OSType yuv_full = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  const struct {
    OSType format;
    size_t width, height;
    unsigned long rotation;
  } odd_frames[] = {{kCVPixelFormatType_32RGBA, kWidth, kHeight, 0},
                    {yuv_full, 1, 1, 0},
                    {bgra, 16385, 480, 270},
                    {bgra, 20000, 16, 90},
                    {yuv_full, 16385, 16, 0},
                    {bgra, 16, 20000, 180}};
  double time = 1;
  std::vector<double> sent;
  for (const auto& odd : odd_frames) {
    SCOPED_TRACE(::testing::Message()
                 << odd.width << " x " << odd.height << " at " << odd.rotation);
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, odd.width, odd.height, odd.format, nullptr, &buffer),
              kCVReturnSuccess);
    CFHolder<CVPixelBufferRef> odd_frame = MakeCFHolderAdopting(buffer);
    EXPECT_FALSE(session_->updateWithPixelBuffer(odd_frame.get(), time, odd.rotation, false));
    EXPECT_TRUE(session_->updateWithPixelBuffer(frame.get(), time, 0, false));
    sent.push_back(time);
    ASSERT_EQ(collector_->WaitFor(sent.size(), kDeadline).size(), sent.size());
    time += kFrameInterval;
  }

  // Times that do not increase: a repeated one, one that goes back, one within the same
  // microsecond. The next later frame gets its face.
  for (double repeated : {sent.back(), sent.back() - 0.5, sent.back() + 4e-7}) {
    EXPECT_FALSE(session_->updateWithPixelBuffer(frame.get(), repeated, 0, false)) << repeated;
  }
  EXPECT_TRUE(session_->updateWithPixelBuffer(frame.get(), time, 0, false));
  sent.push_back(time);
  ASSERT_EQ(collector_->WaitFor(sent.size(), kDeadline).size(), sent.size());

  const std::vector<Result> results = collector_->Take();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].timestamp, sent[i]);
    EXPECT_TRUE(results[i].face) << "frame " << i;
  }
}

// Holds a GL context current on a thread of its own until released, so nothing else can work
// in it meanwhile.
class ContextLatch {
 public:
  explicit ContextLatch(std::shared_ptr<pellumo::GlContext> context)
      : thread_([this, context] {
          context
              ->Run([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                holding_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, kDeadline, [this] { return released_; });
                timed_out_ = !released_;
                return absl::OkStatus();
              })
              .IgnoreError();
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kDeadline, [this] { return holding_; });
  }
  ~ContextLatch() { Release(); }

  // Lets the context go; true when it was still held, false when the hold ran out first.
  bool Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return !timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  bool timed_out_ = false;
  std::thread thread_;
};

TEST_F(FaceSessionTest, SendsReturnWhileTheNetworksWaitAndAThirdFrameInFlightIsDropped) {
  // The face graph as the session starts it, but on GPU resources the test can reach.
  std::shared_ptr<NSBundle> bundle = QVXFaceMeshGraph::graphResourceBundle();
  ASSERT_NE(bundle, nullptr);
  pellumo::CalculatorGraphConfig config = QVXFaceMeshGraph::loadGraphConfigWithURL(
      bundle->URLForResource("sorvanti_mesh_468_video", "binarypb"));
  ASSERT_GT(config.node_size(), 0);
  std::shared_ptr<pellumo::GlGpuResources> resources =
      pellumo::GlGpuResources::CreateGpuResourcesOrDie();
  auto graph = PellumoGraph::initWithGraphConfig(config);
  graph->setServicePacket(kaldren::MakePacket<std::shared_ptr<pellumo::GpuResources>>(resources),
                          kaldren::kGpuService);
  graph->addFrameOutputStream("face_transform", KLDPacketTypeAnyPacket);
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(kFieldOfView, graph);
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(graph->startWithError(&error)) << error->localizedDescription();
  StartSession(driver);
  const FacePatch patch = FacePatchOfHeight(320, 240, 230);
  WarmUp(patch);

  // The scaler at the graph's entrance turns upside-down frames in the shared GL context: while
  // another thread holds it, no such frame gets past the scaler to the networks. (Upright frames
  // pass the scaler untouched, without the context.)
  CFHolder<CVPixelBufferRef> frame = Frame(&patch);
  CFHolder<CVPixelBufferRef> upside_down = UpsideDownFrame(patch);
  {
    ContextLatch latch(resources->gl_context(pellumo::SharedContextKey()));
    EXPECT_TRUE(session_->updateWithPixelBuffer(upside_down.get(), 1.0, 180));
    EXPECT_TRUE(session_->updateWithPixelBuffer(upside_down.get(), 1.0 + kFrameInterval, 180));
    EXPECT_FALSE(session_->updateWithPixelBuffer(upside_down.get(), 1.0 + 2 * kFrameInterval, 180))
        << "a third frame while two are in the graph";
    EXPECT_EQ(driver->heldFrameCount(), 2u);
    EXPECT_TRUE(collector_->Take().empty());
    ASSERT_TRUE(latch.Release()) << "a send waited for the graph's work on the frame";
  }
  const std::vector<Result> results = collector_->WaitFor(2, kDeadline);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].timestamp, 1.0);
  EXPECT_EQ(results[1].timestamp, 1.0 + kFrameInterval);
  EXPECT_TRUE(results[0].face);
  EXPECT_TRUE(WaitWithin("waitUntilIdleWithError to return",
                         [&] { return graph->waitUntilIdleWithError(&error); }));
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  // With the graph free again, the next droppable frame goes in.
  EXPECT_TRUE(session_->updateWithPixelBuffer(frame.get(), 2.0, 0));
  EXPECT_EQ(collector_->WaitFor(3, kDeadline).size(), 3u);
}

}  // namespace
