// The model loader's worker threads (see face_ml/async_loader.h), counted by name, for tests
// that must know every model load has ended: a load goes on after its graph has gone, and reads
// its files and logs until it ends.

#ifndef FACE_ML_TESTING_MODEL_LOADER_THREADS_H_
#define FACE_ML_TESTING_MODEL_LOADER_THREADS_H_

#include <chrono>
#include <thread>

#include "platform/foundation/wait_within.h"

namespace research {
namespace sorvanti {
namespace testing {

// The name each loader's worker thread gives itself.
inline constexpr char kModelLoaderThreadName[] = "sorvanti_async_";

// The number of this process's threads named kModelLoaderThreadName.
inline int CountModelLoaderThreads() {
  return ::platform::foundation::CountThreadsNamed(kModelLoaderThreadName);
}

// Returns once no model-loader thread is left: every load has ended, and so has its logging.
// Call it once no graph that loads models is left either, or it waits for theirs too.
inline void WaitForModelLoadsToEnd(const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
  ::platform::foundation::WaitWithin(
      "the model loads to end",
      [] {
        while (CountModelLoaderThreads() != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      ::platform::foundation::kTestWaitDeadline, file, line);
}

}  // namespace testing
}  // namespace sorvanti
}  // namespace research

#endif  // FACE_ML_TESTING_MODEL_LOADER_THREADS_H_
