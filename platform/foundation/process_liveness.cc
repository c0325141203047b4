#include "platform/foundation/process_liveness.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::foundation {
namespace {

struct ProcessStat {
  char state = '?';
  uint64_t start_ticks = 0;
};

// The state and start time of process `pid` from /proc/<pid>/stat; none when it cannot be read.
std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses, so the fields are
  // counted from the last ")". The start time is the 22nd field, the 20th after the name.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  ProcessStat stat;
  std::string skipped;
  fields >> stat.state;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.start_ticks)) return std::nullopt;
  return stat;
}

}  // namespace

std::optional<uint64_t> ProcessStartTicks(pid_t pid) {
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  if (!stat.has_value()) return std::nullopt;
  return stat->start_ticks;
}

bool ProcessGone(pid_t pid, std::optional<uint64_t> start_ticks) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  if (!stat.has_value()) return false;  // ended just now, or the table cannot be read
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return start_ticks.has_value() && stat->start_ticks != *start_ticks;
}

}  // namespace platform::foundation
