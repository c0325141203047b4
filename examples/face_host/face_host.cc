// face_host: a host program that embeds the installed framework, as an application would.
//
//   face_host [FRAMES [FOLDER]]
//
// It draws FRAMES camera frames (default 30) of a bright face-like patch moving across a dark
// 640x480 room, sends them to a face session one after another and prints, for every result
// the session hands back, whether a face was found and where. The session keeps its data in a
// sandbox: FOLDER/sandbox when FOLDER is given (kept), else a new temporary folder that is
// removed at the end. It exits with status 1 when no result had a face, 2 for a bad command
// line.
//
// It uses nothing but the framework's installed headers and libquillmere.so: build it with
// CMake (find_package(Quillmere CONFIG), see CMakeLists.txt beside it) or with the compiler
// alone:  c++ -std=c++20 face_host.cc $(pkg-config --cflags --libs quillmere)
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "face_sdk/augmented_face_session.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/sandbox.h"

namespace {

constexpr size_t kWidth = 640;
constexpr size_t kHeight = 480;
constexpr double kFramesPerSecond = 30;
// The camera's field of view across the image's width, in degrees.
constexpr float kFieldOfView = 60;
// How long the host waits for the result of one frame before it sends the next. A frame sent
// while the session still loads its models brings no result at all.
constexpr auto kResultWait = std::chrono::milliseconds(500);

// Where the patch is in frame `index` of `count`: left to right over the first half of the
// frames and back over the second, across the middle of the frame.
void PatchCenter(size_t index, size_t count, double* x, double* y) {
  const double phase = count > 1 ? double(index) / double(count - 1) : 0.0;
  const double sweep = phase <= 0.5 ? phase * 2 : (1 - phase) * 2;
  *x = kWidth * (0.3 + 0.4 * sweep);
  *y = kHeight * 0.5;
}

bool InEllipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx;
  const double dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

// A 32-bit BGRA camera frame: a skin-coloured oval half the frame high (the outline of the
// face the bundled models are made to find is 7.6 wide to 9.6 high) with darker eyes and
// mouth, on a dark background. Null when no buffer can be made.
CVPixelBufferRef DrawFrame(double cx, double cy) {
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(nullptr, kWidth, kHeight, kCVPixelFormatType_32BGRA, nullptr, &buffer) !=
      kCVReturnSuccess) {
    return nullptr;
  }
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) {
    CVPixelBufferRelease(buffer);
    return nullptr;
  }
  const double ry = kHeight * 0.25;
  const double rx = ry * 7.6 / 9.6;
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (size_t row = 0; row < kHeight; ++row) {
    uint8_t* pixel = base + row * stride;
    const double y = double(row) + 0.5;
    for (size_t column = 0; column < kWidth; ++column, pixel += 4) {
      const double x = double(column) + 0.5;
      uint8_t bgr[3] = {35, 30, 30};  // the room
      if (InEllipse(x, y, cx, cy, rx, ry)) {
        const bool eye = InEllipse(x, y, cx - 0.38 * rx, cy - 0.22 * ry, 0.15 * rx, 0.09 * ry) ||
                         InEllipse(x, y, cx + 0.38 * rx, cy - 0.22 * ry, 0.15 * rx, 0.09 * ry);
        const bool mouth = InEllipse(x, y, cx, cy + 0.48 * ry, 0.35 * rx, 0.08 * ry);
        if (eye) {
          bgr[0] = 45, bgr[1] = 40, bgr[2] = 40;
        } else if (mouth) {
          bgr[0] = 70, bgr[1] = 60, bgr[2] = 140;
        } else {
          bgr[0] = 170, bgr[1] = 195, bgr[2] = 230;
        }
      }
      pixel[0] = bgr[0];
      pixel[1] = bgr[1];
      pixel[2] = bgr[2];
      pixel[3] = 255;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

// Receives the session's results on the host's own serial queue and lets the sending thread
// wait for them.
class Host : public QVXAugmentedFaceSessionDelegate {
 public:
  explicit Host(size_t frameCount) : frameCount_(frameCount) {}

  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    const auto index = static_cast<size_t>(std::lround(frame->timestamp() * kFramesPerSecond));
    double drawnX = 0, drawnY = 0;
    PatchCenter(index, frameCount_, &drawnX, &drawnY);
    std::string where = "no face";
    if (frame->face() != nullptr) {
      // The face's centre in camera space, in metres (the camera looks along -z, y up), seen
      // through a pinhole camera of the session's field of view.
      const simd_float4 centre = frame->face()->centerTransform().columns[3];
      const double focal = (kWidth / 2.0) / std::tan(frame->fieldOfView() * M_PI / 360);
      char text[160];
      if (centre.z < 0) {
        std::snprintf(text, sizeof(text), "face at (%.0f, %.0f), %.2f m away",
                      kWidth / 2.0 + focal * centre.x / -centre.z,
                      kHeight / 2.0 - focal * centre.y / -centre.z, double(-centre.z));
      } else {
        std::snprintf(text, sizeof(text), "face behind the camera");
      }
      where = text;
    }
    std::printf("frame %zu (%.3f s): %s; drawn at (%.0f, %.0f)\n", index, frame->timestamp(),
                where.c_str(), drawnX, drawnY);
    std::fflush(stdout);

    std::lock_guard<std::mutex> lock(mutex_);
    ++results_;
    if (frame->face() != nullptr) ++faces_;
    last_ = frame->timestamp();
    arrived_.notify_all();
  }

  // Waits until the result for the frame at `timestamp` (or a later one) has arrived, at most
  // `limit`; false when it has not.
  bool WaitForResult(double timestamp, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return results_ > 0 && last_ >= timestamp; });
  }
  size_t results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  size_t faces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faces_;
  }

 private:
  const size_t frameCount_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t results_ = 0;
  size_t faces_ = 0;
  double last_ = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: face_host [FRAMES [FOLDER]]\n"
               "  FRAMES  how many frames to send (1 to 100000, default 30)\n"
               "  FOLDER  where the session's sandbox goes (default: a temporary folder)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) return Usage();
  size_t frameCount = 30;
  if (argc > 1) {
    char* end = nullptr;
    const long long value = std::strtoll(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 100000) return Usage();
    frameCount = size_t(value);
  }

  // The session keeps its usage logs and settings in the application sandbox: give it one of
  // the host's own.
  std::error_code code;
  std::string sandbox;
  bool temporary = false;
  if (argc > 2) {
    sandbox = std::filesystem::absolute(argv[2], code).string() + "/sandbox";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/face_host.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("face_host: " + pattern).c_str());
      return 1;
    }
    sandbox = pattern;
    temporary = true;
  }
  std::filesystem::create_directories(sandbox, code);
  if (code) {
    std::fprintf(stderr, "face_host: %s: %s\n", sandbox.c_str(), code.message().c_str());
    return 1;
  }
  platform::foundation::SetSandboxRoot(sandbox);

  std::shared_ptr<NSError> error;
  std::shared_ptr<QVXAugmentedFaceSession> session =
      QVXAugmentedFaceSession::initWithFieldOfView(kFieldOfView, &error);
  if (session == nullptr) {
    std::fprintf(stderr, "face_host: no face session: %s\n",
                 error ? error->description().c_str() : "no reason given");
    return 1;
  }
  // Results go to this queue; without one they would wait for a main loop this host does not
  // run.
  auto host = std::make_shared<Host>(frameCount);
  dispatch_queue_t results = dispatch_queue_create("face_host", DISPATCH_QUEUE_SERIAL);
  session->setDelegate(host);
  session->setDelegateQueue(results);

  size_t sent = 0;
  for (size_t i = 0; i < frameCount; ++i) {
    double x = 0, y = 0;
    PatchCenter(i, frameCount, &x, &y);
    CVPixelBufferRef frame = DrawFrame(x, y);
    if (frame == nullptr) {
      std::fprintf(stderr, "face_host: cannot make a pixel buffer\n");
      return 1;
    }
    const double timestamp = double(i) / kFramesPerSecond;
    // One frame at a time, none dropped: the session keeps the buffer as long as it needs it.
    const bool taken = session->updateWithPixelBuffer(frame, timestamp, 0, false);
    CVPixelBufferRelease(frame);
    if (!taken) continue;
    ++sent;
    host->WaitForResult(timestamp, kResultWait);
  }
  // Let the results already on their way reach the host, then end the session.
  dispatch_sync(results, [] {});
  session.reset();

  std::printf("face_host: %zu frames sent, %zu results, %zu with a face\n", sent, host->results(),
              host->faces());
  if (temporary) std::filesystem::remove_all(sandbox, code);
  return host->faces() > 0 ? 0 : 1;
}
