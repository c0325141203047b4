// Runs a program for a test that reads what it printed and how it ended.
//
//   EXPECT_EQ(quillmere_testing::RunProgram("'" + child + "' starting"), "started\nexit 0");
#ifndef TESTS_RUN_PROGRAM_H_
#define TESTS_RUN_PROGRAM_H_

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quillmere_testing {

// Runs `command` with the shell; its standard output, then "exit <status>" or
// "signal <number>". Waits for the program to end: run it within a deadline.
inline std::string RunProgram(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not started)";
  std::string output;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) return output + "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return output + "signal " + std::to_string(WTERMSIG(status));
  return output + "(ended oddly)";
}

}  // namespace quillmere_testing

#endif  // TESTS_RUN_PROGRAM_H_
