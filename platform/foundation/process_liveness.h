// Whether the process that left a file behind (a temporary, a partial download) still runs.
//
// A file names its process by id. Process ids are given out again, so an id alone cannot tell a
// writer that still runs from a later process that was given its id: a name that also carries
// the process's start time (ProcessStartTicks, taken when the file was made) can.
//
//   const auto started = platform::foundation::ProcessStartTicks(getpid());
//   ...
//   if (platform::foundation::ProcessGone(pid, started)) unlink(path);
//
// Both read the kernel's process table (/proc); without it, only the id is looked at.
#ifndef PLATFORM_FOUNDATION_PROCESS_LIVENESS_H_
#define PLATFORM_FOUNDATION_PROCESS_LIVENESS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform::foundation {

// When process `pid` started, in clock ticks after the machine's boot; none when there is no
// such process or the process table cannot be read.
std::optional<uint64_t> ProcessStartTicks(pid_t pid);

// Whether process `pid` has ended: no process has the id, or the process has ended and only
// waits for its parent to collect it. With `start_ticks`, also when the process with the id
// started at another time: it is a later process that was given the id again. An id that is
// not positive, or a process that cannot be looked at, counts as running.
bool ProcessGone(pid_t pid, std::optional<uint64_t> start_ticks = std::nullopt);

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_PROCESS_LIVENESS_H_
