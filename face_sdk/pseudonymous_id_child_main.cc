// A program that keeps nothing of its own: it loads the face SDK's pseudonymous identifier from
// the application sandbox's default root and prints that root and the identifier, one a line.
// Tests run it twice to see what one run of an application leaves for the next.
//
// With "--after-input-ends" it first prints "ready" and then waits until its standard input
// ends, before anything looks at its sandbox: a test starts several copies and lets them go at
// once, or changes the program's file while it runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "face_sdk/pseudonymous_id.h"
#include "platform/foundation/sandbox.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--after-input-ends") == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
  }
  std::optional<std::string> id = QVXPseudonymousIDStore::loadPseudonymousID();
  std::printf("%s\n%s\n", NSHomeDirectory().c_str(), id.value_or("(none)").c_str());
  return id.has_value() ? 0 : 1;
}
