// Queues whose work must be over before the process ends.
//
//   queue_ = dispatch_queue_create("JQXLogWriter", DISPATCH_QUEUE_SERIAL);
//   platform::dispatch::StopAtExit(queue_);     // nothing of it runs while the process ends
//
// Worker threads are detached and go on running while the process ends: a block that writes
// files would otherwise still run while static objects are destroyed, and could make a folder
// again after whoever owned it (a test's run folder) removed it at exit. A serial queue that
// does such work registers here. When the process ends normally (a return from main, or exit()),
// an exit handler suspends every registered queue for good, so that no further block of it
// starts, and waits until none runs a block any longer, at most kExitStopLimit (then it says
// which queue still runs one on standard error, and lets the exit go on). The blocks still queued
// never run, as they would not have run in a process that ends either.
//
// After that a registered queue takes new blocks but never runs them; a dispatch_sync() onto it
// waits for ever. A queue whose block the exiting thread runs is left alone. A queue registered
// after the handler ran is suspended at once.
//
// Every registration arms the handler anew: exit handlers and static destructors run in the
// reverse order of their registration, so it runs before the static objects made before the
// latest registration (a test's run folder, which is made before main) are destroyed. It acts
// once, in the process that registered: a forked child that exits leaves its parent's queues
// alone. The queues are held weakly: registering keeps nothing alive.

#ifndef PLATFORM_DISPATCH_STOP_AT_EXIT_H_
#define PLATFORM_DISPATCH_STOP_AT_EXIT_H_

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

inline constexpr std::chrono::milliseconds kExitStopLimit{2000};

// Registers a serial queue (see above). A null queue is refused (std::invalid_argument); any
// other kind of queue is a failed CHECK.
void StopAtExit(const dispatch_queue_t& queue);

// What the exit handler does, now, on the calling thread; returns at once when it has been done
// before. For a program that ends in a way that runs no exit handler, or that tears down what the
// queues use before its static objects go.
void StopQueuesForExit();

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_STOP_AT_EXIT_H_
