// The face graph of the resource bundle end to end, the whole process held to one core: camera
// frames with the face-like patch go in through the graph facade's sendPixelBuffer, and the
// clock stops when the delegate receives that frame's "face_transform" packet. Pictures are
// 640x480, 1280x720 or 1920x1080 upright, 32BGRA or 420f, with the pre-rotation 0 or 270: a
// turned frame stores the same upright picture turned (1080x1920 for 1920x1080), so it shows the
// same face at the same size and the crops read as many pixels as upright. The landmarks node
// reads the realistic-size models instead of the bundle's small ones. Frames are sent one at a
// time, so the per-frame latency is also the frame time, and frames per second is its inverse. Each
// frame's process CPU time is taken as well: with every thread on one core it is the work the frame
// costs, which other load on the machine does not inflate as it does the wall time.
//
// The same model files are also built directly as XNNPACK operators, and after every timed frame
// the networks the pipeline ran for it are run once raw, on the same core: in tracking mode (the
// graph's own setting) the detector runs on the first frame only, so each frame costs the
// landmark network; with detection on every frame it is the detector plus the landmark network.
// Measured interleaved, both see the same machine; at the end the pipeline's median frame time
// is divided by the median raw time, of wall times and of CPU times (with repetitions, the
// medians over the runs). BM_RawNetwork times each network on its own as well.

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/single_core.h"
#include "bench/xnnpack_reference_network.h"
#include "benchmark/benchmark.h"
#include "face_geometry/face_transform_calculator.pb.h"
#include "face_geometry/face_transform_records.h"
#include "face_geometry/space_parameters.h"
#include "face_ml/landmarks_detector_calculator.pb.h"
#include "gpu/cf_holder.h"
#include "gpu/gpu_buffer.h"
#include "gpu/pellumo_graph.h"
#include "graph/packet.h"
#include "graph_config/calculator.pb.h"
#include "tests/face_landmarks_graph.h"
#include "tools/face_models/face_layout.h"
#include "tools/face_models/model_files.h"

namespace {

using quillmere_bench::Median;
using quillmere_bench::PinToOneCore;

namespace ft = ::quorrel::face_transform;
using pellumo::GpuBuffer;
using pellumo::sorvanti::LandmarksDetectorCalculatorOptions;
using tools::face_models::FacePatch;
using tools::face_models::FacePatchOfHeight;
using Clock = std::chrono::steady_clock;
using Transforms = std::vector<absl::optional<ft::Transform>>;

constexpr int kFrames = 16;                // frames in the cycle sent over and over
constexpr int64_t kFrameInterval = 33333;  // microseconds, 30 frames per second

std::string ModelPath(const char* file) {
  return std::string(QM_FACE_BENCHMARK_MODELS_DIR) + "/" + file;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What a run sends: the upright picture's size, the pre-rotation and the pixel format.
struct FrameKind {
  int width, height, rotation;
  bool ycbcr;
  // The stored frame's size: the upright picture's, turned when the rotation is a quarter turn.
  int stored_width() const { return rotation == 90 || rotation == 270 ? height : width; }
  int stored_height() const { return rotation == 90 || rotation == 270 ? width : height; }
};

// `frame` as a full-range 4:2:0 Y'CbCr frame: its grey as luma, neutral chroma.
GpuBuffer AsYCbCr(const GpuBuffer& frame) {
  CVPixelBufferRef yuv = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, frame.width(), frame.height(),
                      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &yuv);
  CVPixelBufferLockBaseAddress(yuv, 0);
  CVPixelBufferLockBaseAddress(frame.pixel_buffer(), kCVPixelBufferLock_ReadOnly);
  const auto* bgra = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(frame.pixel_buffer()));
  auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(yuv, 0));
  const size_t bgra_row = CVPixelBufferGetBytesPerRow(frame.pixel_buffer());
  const size_t luma_row = CVPixelBufferGetBytesPerRowOfPlane(yuv, 0);
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      luma[y * luma_row + x] = bgra[y * bgra_row + 4 * static_cast<size_t>(x) + 1];
    }
  }
  std::memset(CVPixelBufferGetBaseAddressOfPlane(yuv, 1), 128,
              CVPixelBufferGetBytesPerRowOfPlane(yuv, 1) * CVPixelBufferGetHeightOfPlane(yuv, 1));
  CVPixelBufferUnlockBaseAddress(frame.pixel_buffer(), kCVPixelBufferLock_ReadOnly);
  CVPixelBufferUnlockBaseAddress(yuv, 0);
  return GpuBuffer(MakeCFHolderAdopting(yuv));
}

// Dark frames with the face-like patch (a face 5/12 of the upright picture's height), which
// drifts a few pixels from frame to frame.
std::vector<GpuBuffer> Frames(const FrameKind& kind) {
  std::vector<GpuBuffer> frames;
  const double scale = kind.height / 480.0;
  for (int i = 0; i < kFrames; ++i) {
    const FacePatch patch = FacePatchOfHeight(kind.width / 2.0 + (-20 + 3 * i) * scale,
                                              kind.height / 2.0 - i * scale, 200 * scale);
    GpuBuffer frame = quillmere_testing::MakeFacePatchFrame(
        kind.stored_width(), kind.stored_height(), &patch, kind.rotation);
    frames.push_back(kind.ycbcr ? AsYCbCr(frame) : frame);
  }
  return frames;
}

// The bundle's face graph with the realistic-size models in the landmarks node. All paths are
// absolute, so no bundle lookup is involved.
pellumo::CalculatorGraphConfig FaceGraph(bool detect_every_frame) {
  pellumo::CalculatorGraphConfig config;
  std::ifstream in(QM_FACE_GRAPH_FILE, std::ios::binary);
  if (!config.ParseFromString(std::string(std::istreambuf_iterator<char>(in), {}))) return {};
  const std::string bundle = std::filesystem::path(QM_FACE_GRAPH_FILE).parent_path().string();
  for (auto& node : *config.mutable_node()) {
    auto* options = node.mutable_options();
    if (node.calculator() == "LandmarksDetectorCalculatorMetal") {
      auto* landmarks = options->MutableExtension(LandmarksDetectorCalculatorOptions::ext);
      landmarks->set_face_detector_model_path(
          ModelPath(tools::face_models::kRealisticFaceDetectorFile));
      landmarks->set_landmarks_model_path(ModelPath(tools::face_models::kRealisticFaceMeshFile));
      if (detect_every_frame) {
        landmarks->set_face_detection_strategy(
            pellumo::sorvanti::RUN_ALWAYS_AND_COMBINE_WITH_PREVIOUS_RESULTS);
      }
    } else if (node.calculator() == "QuorrelFaceTransformCalculator") {
      auto* transform =
          options->MutableExtension(pellumo::quorrel::FaceTransformCalculatorOptions::ext);
      transform->set_face_model_path(
          bundle + "/" + std::filesystem::path(transform->face_model_path()).filename().string());
    }
  }
  return config;
}

// Counts the "face_transform" packets and the faces in them.
class TransformCounter : public PellumoGraphDelegate {
 public:
  void pellumoGraph(PellumoGraph*, const kaldren::Packet& packet, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packets_;
    for (const auto& transform : packet.Get<Transforms>()) faces_ += transform.has_value();
    arrived_.notify_all();
  }
  // Waits until `count` packets have arrived, at most `limit`; false on time-out.
  bool WaitFor(int64_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return packets_ >= count; });
  }
  int64_t faces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faces_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int64_t packets_ = 0;
  int64_t faces_ = 0;
};

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_FacePipeline(benchmark::State& state) {
  const bool detect_every_frame = state.range(0) != 0;
  const FrameKind kind{static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                       static_cast<int>(state.range(3)), state.range(4) != 0};
  const std::vector<GpuBuffer> frames = Frames(kind);
  auto counter = std::make_shared<TransformCounter>();
  std::shared_ptr<PellumoGraph> graph =
      PellumoGraph::initWithGraphConfig(FaceGraph(detect_every_frame));
  graph->addFrameOutputStream("face_transform", KLDPacketTypeAnyPacket);
  graph->setDelegate(counter);
  std::shared_ptr<NSError> error;
  if (!graph->startWithError(&error)) {
    state.SkipWithError(
        ("the face graph does not start: " + error->localizedDescription()).c_str());
    return;
  }

  const auto parameters = ft::CreateCameraFrameSpaceParameters(kind.width, kind.height).value();
  int64_t sent = 0;        // frames sent
  int64_t skipped = 0;     // frames sent while the models were loading, which give no output
  double cpu_seconds = 0;  // of the last frame
  // Sends the side inputs of the next frame, then the frame; returns the seconds from
  // sendPixelBuffer to its packet, or a negative number when none came within `limit`.
  auto send_and_wait = [&](std::chrono::seconds limit) {
    const kaldren::Timestamp ts(sent * kFrameInterval);
    graph->sendPacket(
        kaldren::Adopt(new ft::SpaceParameters(absl::in_place_index<0>, parameters)).At(ts),
        "quorrel_face_space_parameters", nullptr);
    graph->sendPacket(kaldren::MakePacket<int>(kind.rotation).At(ts), "pre_rotation", nullptr);
    graph->sendPacket(kaldren::MakePacket<int>(1).At(ts), "sequence_id", nullptr);
    const CVPixelBufferRef frame = frames[sent % kFrames].pixel_buffer();
    const double cpu_start = ProcessCpuSeconds();
    const auto start = Clock::now();
    graph->sendPixelBuffer(frame, "input_frames", KLDPacketTypeGpuBuffer, ts);
    ++sent;
    if (!counter->WaitFor(sent - skipped, limit)) return -1.0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_seconds = ProcessCpuSeconds() - cpu_start;
    return seconds;
  };
  // The models load in the background; until then a frame gives no packet. The first frame with
  // output also runs the detector, and the next one settles tracking.
  while (send_and_wait(std::chrono::seconds(1)) < 0) {
    if (++skipped > 100) {
      state.SkipWithError("no face transforms from the face graph");
      return;
    }
  }
  send_and_wait(std::chrono::seconds(30));
  const int64_t faces_before = counter->faces();
  const int64_t timed_from = sent;

  // What the pipeline runs per frame, raw.
  std::vector<std::unique_ptr<quillmere_bench::XnnpackReferenceNetwork>> raw;
  raw.push_back(std::make_unique<quillmere_bench::XnnpackReferenceNetwork>(
      ReadFile(ModelPath(tools::face_models::kRealisticFaceMeshFile))));
  if (detect_every_frame) {
    raw.push_back(std::make_unique<quillmere_bench::XnnpackReferenceNetwork>(
        ReadFile(ModelPath(tools::face_models::kRealisticFaceDetectorFile))));
  }
  for (auto& network : raw) network->Run();  // first runs allocate

  std::vector<double> frame_times, cpu_times, raw_times, raw_cpu_times;
  for (auto _ : state) {
    const double seconds = send_and_wait(std::chrono::seconds(30));
    if (seconds < 0) {
      state.SkipWithError("a frame gave no face transform");
      break;
    }
    frame_times.push_back(seconds);
    cpu_times.push_back(cpu_seconds);
    state.SetIterationTime(seconds);

    const double raw_cpu_start = ProcessCpuSeconds();
    const auto raw_start = Clock::now();
    for (auto& network : raw) network->Run();
    raw_times.push_back(std::chrono::duration<double>(Clock::now() - raw_start).count());
    raw_cpu_times.push_back(ProcessCpuSeconds() - raw_cpu_start);
  }
  graph->closeAllInputStreamsWithError(nullptr);
  for (auto& network : raw) benchmark::DoNotOptimize(network->First());

  const double frame_seconds = Median(frame_times);
  state.counters["median_frame_ms"] = frame_seconds * 1e3;
  state.counters["fps"] = frame_seconds > 0 ? 1.0 / frame_seconds : 0;
  state.counters["cpu_frame_ms"] = Median(std::move(cpu_times)) * 1e3;
  state.counters["raw_ms"] = Median(std::move(raw_times)) * 1e3;
  state.counters["raw_cpu_ms"] = Median(std::move(raw_cpu_times)) * 1e3;
  state.counters["faces_per_frame"] =
      static_cast<double>(counter->faces() - faces_before) / static_cast<double>(sent - timed_from);
  state.SetLabel(std::string(detect_every_frame ? "detection on every frame" : "tracking") + ", " +
                 std::to_string(kind.width) + "x" + std::to_string(kind.height) + " " +
                 (kind.ycbcr ? "420f" : "32BGRA") + " rotation " + std::to_string(kind.rotation));
}
// Every size at rotations 0 and 270 in 32BGRA, and 420f at 1280x720 at both rotations.
void FrameKinds(benchmark::internal::Benchmark* b) {
  for (int detect = 0; detect < 2; ++detect) {
    for (const auto& [width, height] :
         {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
      for (int rotation : {0, 270}) b->Args({detect, width, height, rotation, 0});
    }
    for (int rotation : {0, 270}) b->Args({detect, 1280, 720, rotation, 1});
  }
}
BENCHMARK(BM_FacePipeline)
    ->ArgNames({"detect_every_frame", "width", "height", "rotation", "ycbcr"})
    ->Apply(FrameKinds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// One inference of the realistic-size detector (0) or landmark network (1), built directly with
// XNNPACK, on the calling thread.
void BM_RawNetwork(benchmark::State& state) {
  const bool landmarks = state.range(0) != 0;
  quillmere_bench::XnnpackReferenceNetwork network(
      ReadFile(ModelPath(landmarks ? tools::face_models::kRealisticFaceMeshFile
                                   : tools::face_models::kRealisticFaceDetectorFile)));
  for (auto _ : state) network.Run();
  benchmark::DoNotOptimize(network.First());
  state.SetLabel(landmarks ? "landmarks" : "detector");
}
BENCHMARK(BM_RawNetwork)
    ->ArgName("landmarks")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A pipeline run's per-frame medians and those of the raw networks measured beside it.
struct Times {
  double wall = -1, cpu = -1, raw_wall = -1, raw_cpu = -1;
};

// Keeps each pipeline run's medians for the ratios printed at the end: of the median run when
// runs are repeated, else of the one run. Keyed by function name and arguments
// ("BM_FacePipeline/detect_every_frame:0/width:640/...").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto counter = [&](const char* name) {
        const auto it = run.counters.find(name);
        return it != run.counters.end() ? it->second.value : -1.0;
      };
      if (counter("raw_ms") < 0) continue;
      times_[run.run_name.function_name + "/" + run.run_name.args] = {
          counter("median_frame_ms"), counter("cpu_frame_ms"), counter("raw_ms"),
          counter("raw_cpu_ms")};
    }
  }
  const std::map<std::string, Times>& All() const { return times_; }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  PinToOneCore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, t] : reporter.All()) {
    if (t.wall < 0 || t.raw_wall <= 0 || t.raw_cpu <= 0) continue;
    const bool every_frame = name.find("detect_every_frame:1") != std::string::npos;
    std::printf(
        "%s\n  pipeline frame / raw %s network, medians measured interleaved\n"
        "  wall: %.3f ms / %.3f ms = %.2fx (%.1f fps)\n"
        "  cpu:  %.3f ms / %.3f ms = %.2fx\n",
        name.c_str(), every_frame ? "detector + landmark" : "landmark", t.wall, t.raw_wall,
        t.wall / t.raw_wall, 1e3 / t.wall, t.cpu, t.raw_cpu, t.cpu / t.raw_cpu);
  }
  benchmark::Shutdown();
  return 0;
}
