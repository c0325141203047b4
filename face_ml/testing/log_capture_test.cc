#include "face_ml/testing/log_capture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace research {
namespace sorvanti {
namespace testing {
namespace {

// Lines come from other threads while the test reads: every read sees whole lines and never
// fewer than the one before, and once the writers have ended, a count sees every line.
TEST(LogCaptureTest, ReadsWhileOtherThreadsLogSeeWholeLinesAndFinallyAll) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 200;
  LogCapture log;
  std::atomic<bool> reading{false};  // the writers begin once the reads have
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&reading, &writing, w] {
      while (!reading.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesEach; ++i) LOG(INFO) << "writer " << w;
      --writing;
    });
  }
  size_t shrunk = 0, broken = 0, overcounted = 0;
  platform::foundation::WaitWithin("the writers to end", [&] {
    size_t seen = 0;
    do {
      const std::vector<LogCapture::Line> lines = log.lines();
      shrunk += lines.size() < seen;
      seen = lines.size();
      for (const LogCapture::Line& line : lines) broken += line.text.rfind("writer ", 0) != 0;
      overcounted += log.Count(absl::LogSeverity::kInfo, "writer 0") > kLinesEach;
      reading = true;
    } while (writing.load() > 0);
    for (std::thread& writer : writers) writer.join();
  });
  EXPECT_EQ(shrunk, 0u);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(overcounted, 0u);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(log.Count(absl::LogSeverity::kInfo, "writer " + std::to_string(w)), kLinesEach);
  }
}

}  // namespace
}  // namespace testing
}  // namespace sorvanti
}  // namespace research
