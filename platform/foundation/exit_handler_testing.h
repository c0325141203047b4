// For values a library keeps for the rest of the process: whether one can still be read from an
// exit handler that was registered before the value was made.
//
// Exit handlers and the destructors of static objects run in the reverse order of their
// registration, so a plain function-local static is destroyed before every handler registered
// ahead of its first use, and such a handler then reads what is gone. Run it in a child process:
//
//   TEST(DeviceModelTest, LastsUntilTheProcessEnds) {
//     GTEST_FLAG_SET(death_test_style, "threadsafe");
//     EXPECT_EXIT(platform::foundation::ExitReadingAgainAtExit([] { return JQXDeviceModel(); }),
//                 ::testing::ExitedWithCode(0), "");
//   }
//
// Header only and built on the standard library alone, so tests of every layer can use it.
#ifndef PLATFORM_FOUNDATION_EXIT_HANDLER_TESTING_H_
#define PLATFORM_FOUNDATION_EXIT_HANDLER_TESTING_H_

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace platform::foundation {

// Registers an exit handler, then calls `read` and ends the process with std::exit(0). The
// handler calls `read` again and ends the process with code 3, saying both answers on standard
// error, when the answers differ. What `read` needs made before the handler runs (a queue that
// stops at exit, a folder removed at exit) must be made before this call.
[[noreturn]] inline void ExitReadingAgainAtExit(std::function<std::string()> read) {
  // Never destroyed: the handler uses them after the static objects went.
  static auto* const reader = new std::function<std::string()>(std::move(read));
  static auto* const first = new std::string;
  std::atexit(+[] {
    const std::string again = (*reader)();
    if (again == *first) return;
    fprintf(stderr, "At exit: \"%s\"; before: \"%s\"\n", again.c_str(), first->c_str());
    fflush(stderr);
    _exit(3);
  });
  *first = (*reader)();
  std::exit(0);
}

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_EXIT_HANDLER_TESTING_H_
