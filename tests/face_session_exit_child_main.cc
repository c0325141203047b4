// A host that lets go of its face session and returns from main at once, as an application
// does when it quits. The face session test runs it and reads what it prints.
//
//   face_session_exit_child <bundles folder> <sandbox folder> held-output
//   face_session_exit_child <bundles folder> <sandbox folder> loading <file>
//
// held-output: the session runs on the face graph until a result reaches the graph's delegate,
//   which stays inside that callback until its host has let go of the session. The host lets go
//   meanwhile, and an exit handler looks whether anything of the session's graph is still there
//   when the process ends: "graph gone at exit" (status 0), or "graph alive at exit" (status 2,
//   ended at once, so that the race it reports cannot crash the program as well).
// loading: the session starts its graph, whose models load from the given bundles folder, and is
//   let go of as soon as <file> exists; the program prints "let go" and returns from main. A
//   test that holds a model file back, and makes <file> once the model's read has begun, sees
//   whether the end of the process waits for the model.
//
// Status 3: the session gave no result, or <file> did not appear, within a minute.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "face_sdk/testing/generated_frames.h"
#include "gpu/pellumo_graph.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"

namespace {

constexpr auto kGiveUp = std::chrono::seconds(60);

std::weak_ptr<PellumoGraph> session_graph;

void ReportGraphAtExit() {
  if (!session_graph.expired()) {
    std::printf("graph alive at exit\n");
    std::fflush(stdout);
    std::_Exit(2);
  }
  std::printf("graph gone at exit\n");
  std::fflush(stdout);
}

// A driver whose first output stays in its callback, holding the driver there, until the host
// has let go of the session while the session still stands: that is, until the session is being
// ended for its host.
class HeldDriver : public QVXFaceMeshGraph {
 public:
  using QVXFaceMeshGraph::QVXFaceMeshGraph;

  void SetHost(const std::shared_ptr<QVXAugmentedFaceSession>& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    session_ = delegate();
  }

  // Waits at most `wait` until the first output is inside its callback.
  bool WaitUntilInside(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return inside_; });
  }

  void pellumoGraph(PellumoGraph* graph, const kaldren::Packet& packet,
                    const std::string& streamName) override {
    QVXFaceMeshGraph::pellumoGraph(graph, packet, streamName);
    std::unique_lock<std::mutex> lock(mutex_);
    if (inside_) return;
    inside_ = true;
    changed_.notify_all();
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (!(host_.expired() && !session_.expired()) &&
           std::chrono::steady_clock::now() < give_up) {
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  std::weak_ptr<QVXAugmentedFaceSession> host_;
  std::weak_ptr<QVXFaceMeshGraphDelegate> session_;
};

int HeldOutput() {
  std::shared_ptr<PellumoGraph> graph =
      QVXFaceMeshGraph::createFaceMeshPellumoGraphWithRunMode(1, 1);
  session_graph = graph;
  auto driver = std::make_shared<HeldDriver>(60.0f, graph);
  graph->setDelegate(driver);
  graph.reset();
  auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
      driver, QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
  driver->SetHost(session);

  face_sdk_testing::GeneratedFrames frames(640, 480, 1);
  std::string error;
  CFHolder<CVPixelBufferRef> frame = frames.frame(0, &error);
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  for (int sent = 0; !driver->WaitUntilInside(std::chrono::milliseconds(30)); ++sent) {
    if (std::chrono::steady_clock::now() > give_up) return 3;
    session->updateWithPixelBuffer(frame.get(), sent / 30.0, 0);
  }
  driver.reset();
  session.reset();
  std::atexit(ReportGraphAtExit);
  return 0;
}

int Loading(const char* reading) {
  auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
      QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1),
      QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!std::filesystem::exists(reading)) {
    if (std::chrono::steady_clock::now() > give_up) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.reset();
  std::printf("let go\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool held_output = argc == 4 && std::strcmp(argv[3], "held-output") == 0;
  const bool loading = argc == 5 && std::strcmp(argv[3], "loading") == 0;
  if (!held_output && !loading) {
    std::fprintf(stderr,
                 "usage: %s <bundles folder> <sandbox folder> held-output | loading <file>\n",
                 argv[0]);
    return 64;
  }
  platform::foundation::SetCodeBundlePath(argv[1]);
  platform::foundation::SetSandboxRoot(argv[2]);
  return held_output ? HeldOutput() : Loading(argv[4]);
}
