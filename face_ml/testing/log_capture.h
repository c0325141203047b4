// Records the log lines written while it is alive, for tests that check what was logged.
//
// Any thread may log while a test reads: the lines are kept under a lock of the capture's own
// (the log library serialises writers, not the test's reads), and readers get a copy or a count
// taken under it. A count sees only the lines logged before it: count after the work whose
// lines are counted has finished, or count only lines that no work still running writes.

#ifndef FACE_ML_TESTING_LOG_CAPTURE_H_
#define FACE_ML_TESTING_LOG_CAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/logging.h"
#include "base/mutex.h"

namespace research {
namespace sorvanti {
namespace testing {

class LogCapture : public absl::LogSink {
 public:
  struct Line {
    absl::LogSeverity severity;
    std::string file;  // base name of the source file
    int line;
    std::string text;
  };

  LogCapture() { absl::AddLogSink(this); }
  ~LogCapture() override { absl::RemoveLogSink(this); }

  void Send(const absl::LogEntry& entry) override {
    Line line{entry.log_severity(), std::string(entry.source_basename()), entry.source_line(),
              std::string(entry.text_message())};
    base::MutexLock lock(&mutex_);
    lines_.push_back(std::move(line));
  }

  // A copy of the lines logged so far.
  std::vector<Line> lines() const {
    base::MutexLock lock(&mutex_);
    return lines_;
  }

  // The number of lines of `severity` whose text is `text`.
  int Count(absl::LogSeverity severity, const std::string& text) const {
    base::MutexLock lock(&mutex_);
    int n = 0;
    for (const Line& l : lines_) n += l.severity == severity && l.text == text;
    return n;
  }

 private:
  mutable base::Mutex mutex_;
  std::vector<Line> lines_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace testing
}  // namespace sorvanti
}  // namespace research

#endif  // FACE_ML_TESTING_LOG_CAPTURE_H_
