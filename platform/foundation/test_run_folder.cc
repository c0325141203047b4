// One folder for everything a test program writes, removed when the program ends.
//
// Linked into every test program. Before main, it makes a ScopedTestFolder and points
// TEST_TMPDIR at it, so every folder the program makes later (ScopedTestFolder, the log files
// of a death test's child) lies inside it. When the program ends normally the folder goes with
// all that is in it: also what no destructor removed, such as the folders of a death test's
// child that ran the test's set-up again and then died, of a fixture that lives for the
// process, or a path a background writer made again after its test had removed it. A forked
// child never removes it (ScopedTestFolder removes only in the process that made it); a child
// that re-runs the program makes its own folder inside this one. The background writers (the
// usage log's, the flag store's) stop before it goes: the exit handler that stops them
// (platform/dispatch/stop_at_exit.h) is registered after this folder is made, so it runs before
// the folder is removed, and no writer makes a path in it again afterwards.
//
// It also points XDG_DATA_HOME inside the folder, so the application sandbox's default root
// (platform/foundation/sandbox.h), which a real application keeps across runs in the user's data
// folder, belongs to this run alone: a test that never sets a root, or that sets the default back,
// leaves nothing in the user's data folder or in /tmp. XDG_CACHE_HOME goes there too, so what
// libraries below us cache for the user (Mesa's shader cache, ~/.cache/mesa_shader_cache) stays
// out of the home folder. Benchmarks and fuzz targets link it too.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/foundation/scoped_test_folder.h"

namespace platform::foundation {
namespace {

struct TestRunFolder {
  TestRunFolder() {
    setenv("TEST_TMPDIR", folder.path().c_str(), 1);
    setenv("XDG_DATA_HOME", folder.Path("data").c_str(), 1);
    setenv("XDG_CACHE_HOME", folder.Path("cache").c_str(), 1);
  }
  // A worker that no exit handler stops (the uploader's queue, a concurrent completion queue)
  // may still make or remove a path in the folder while it goes, and so make its removal fail.
  // The removal is tried again for up to a second, so the folder does not stay behind once that
  // worker is done with it; the folder's own destructor then finds nothing left.
  ~TestRunFolder() {
    if (getpid() != owner) return;  // a forked child leaves its parent's folder alone
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::error_code ignored;
      fs::remove_all(folder.path(), ignored);
      if (fs::symlink_status(folder.path(), ignored).type() == fs::file_type::not_found) return;
      usleep(10 * 1000);
    }
  }
  const pid_t owner = getpid();
  ScopedTestFolder folder;
};

// Made while the program is still one thread, so setting the environment races with no reader;
// destroyed after everything made once main had started.
const TestRunFolder run_folder;

}  // namespace
}  // namespace platform::foundation
