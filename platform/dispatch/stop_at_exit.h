// Queues whose work must be over before the process ends.
//
//   queue_ = dispatch_queue_create("JQXLogWriter", DISPATCH_QUEUE_SERIAL);
//   platform::dispatch::StopAtExit(queue_, platform::dispatch::ExitStage::kSecond);
//                                  // nothing of it runs while the process ends
//
// Worker threads are detached and go on running while the process ends: a block that writes
// files would otherwise still run while static objects are destroyed, and could make a folder
// again after whoever owned it (a test's run folder) removed it at exit. A serial queue that
// does such work registers here. When the process ends normally (a return from main, or exit()),
// an exit handler stops the registered queues stage by stage (ExitStage): it suspends every queue
// of a stage for good, so that no further block of it starts, and waits until none of them runs a
// block any longer before it suspends the queues of the next stage. A block that waits for work of
// a queue in a later stage therefore gets it and ends. The whole stop waits at most
// kExitStopLimit (a queue still busy then is named on standard error, and the exit goes on). The
// blocks still queued never run, as they would not have run in a process that ends either.
//
// After that a registered queue takes new blocks but never runs them; a dispatch_sync() onto it
// waits for ever. A queue whose block the exiting thread runs is left alone. A queue registered
// while the handler runs joins the stop when its stage has not begun yet (a store made by a block
// that the exit lets end) and is suspended at once otherwise, as is a queue registered after the
// handler ran.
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

// When a queue stops at exit, in the order the stages are stopped. A queue whose blocks wait for
// work of other registered queues takes an earlier stage than theirs; queues of one stage must not
// wait for each other.
enum class ExitStage {
  kFirst,   // waits for queues of both later stages (the uploader: it flushes the log writer)
  kSecond,  // waits for queues of the last stage (the log writer: it asks the flag store)
  kLast,    // waits for no registered queue (the flag store's file work)
};

// Registers a serial queue to stop in `stage` (see above). A null queue is refused
// (std::invalid_argument); any other kind of queue is a failed CHECK.
void StopAtExit(const dispatch_queue_t& queue, ExitStage stage = ExitStage::kLast);

// What the exit handler does, now, on the calling thread; returns at once when it has been done
// before. For a program that ends in a way that runs no exit handler, or that tears down what the
// queues use before its static objects go.
void StopQueuesForExit();

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_STOP_AT_EXIT_H_
