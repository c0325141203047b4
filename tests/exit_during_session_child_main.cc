// A host that calls exit() while its face session works, as an application may when it quits
// without letting go of its session. The exit test runs it and reads what it prints.
//
//   exit_during_session_child <bundles folder> <sandbox folder> starting
//   exit_during_session_child <bundles folder> <sandbox folder> running
//
// starting: the main thread makes the session, whose graph starts and whose models begin to
//   load, and calls exit() at once; a camera thread sends frames all along.
// running: the main thread sends frames; once faces come back, another thread calls exit().
//
// Either way, the process's exit then holds after the program's static objects have been
// destroyed, until the session has found the face again: a graph thread is scheduled late, as
// it may be on a busy machine, and goes on working while the process ends. The program prints
// "the graph ran on during exit" and ends with status 0; a graph thread that reads an object
// already destroyed is a sanitizer's report (or worse). Status 3: no face within a minute, before
// or during the exit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "face_sdk/testing/generated_frames.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"

namespace {

constexpr auto kGiveUp = std::chrono::seconds(60);

// Only trivially destructible state: the exit hold reads it after every static object is gone.
std::atomic<int> faces{0};

void WaitForFaces(int count) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (faces.load() < count) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::printf("no face within a minute\n");
      std::fflush(stdout);
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs last among the exit handlers of the program, after its static objects are destroyed.
void HoldWhileTheGraphRunsOn() {
  WaitForFaces(faces.load() + 3);
  std::printf("the graph ran on during exit\n");
  std::fflush(stdout);
}

// Registered before any static object of the program is made, so it runs after all of them
// are destroyed.
__attribute__((constructor(101))) void RegisterExitHold() { std::atexit(HoldWhileTheGraphRunsOn); }

class FaceCounter : public QVXAugmentedFaceSessionDelegate {
 public:
  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    if (frame->face() != nullptr) ++faces;
  }
};

// Sends `frame` at a camera's pace until the process ends.
[[noreturn]] void SendFrames(QVXAugmentedFaceSession* session, CVPixelBufferRef frame) {
  for (long sent = 0;; ++sent) {
    session->updateWithPixelBuffer(frame, sent / 30.0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool starting = argc == 4 && std::strcmp(argv[3], "starting") == 0;
  const bool running = argc == 4 && std::strcmp(argv[3], "running") == 0;
  if (!starting && !running) {
    std::fprintf(stderr, "usage: %s <bundles folder> <sandbox folder> starting | running\n",
                 argv[0]);
    return 64;
  }
  platform::foundation::SetCodeBundlePath(argv[1]);
  platform::foundation::SetSandboxRoot(argv[2]);

  // exit() does not unwind this frame: what main holds stays for the threads to the end.
  face_sdk_testing::GeneratedFrames frames(640, 480, 1);
  std::string error;
  CFHolder<CVPixelBufferRef> frame = frames.frame(0, &error);
  auto counter = std::make_shared<FaceCounter>();
  dispatch_queue_t results = dispatch_queue_create("exit_child", DISPATCH_QUEUE_SERIAL);
  auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
      QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1),
      QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
  session->setDelegate(counter);
  session->setDelegateQueue(results);

  if (starting) {
    std::thread([&] { SendFrames(session.get(), frame.get()); }).detach();
    std::exit(0);
  }
  std::thread([] {
    WaitForFaces(1);
    std::exit(0);
  }).detach();
  SendFrames(session.get(), frame.get());
}
