// A program that keeps nothing of its own: it loads the face SDK's pseudonymous identifier from
// the application sandbox's default root and prints that root and the identifier, one a line.
// Tests run it twice to see what one run of an application leaves for the next.
#include <cstdio>
#include <optional>
#include <string>

#include "face_sdk/pseudonymous_id.h"
#include "platform/foundation/sandbox.h"

int main() {
  std::optional<std::string> id = QVXPseudonymousIDStore::loadPseudonymousID();
  std::printf("%s\n%s\n", NSHomeDirectory().c_str(), id.value_or("(none)").c_str());
  return id.has_value() ? 0 : 1;
}
