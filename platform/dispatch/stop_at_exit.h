// Queues whose work must be over before the process ends, and what else the library does then.
//
//   queue_ = dispatch_queue_create("JQXLogWriter", DISPATCH_QUEUE_SERIAL);
//   platform::dispatch::StopAtExit(queue_, platform::dispatch::ExitStage::kSecond);
//                                  // nothing of it runs while the process ends
//
// Worker threads are detached and go on running while the process ends: a queued block that writes
// files would otherwise still run while static objects are destroyed, and could make a folder again
// after whoever owned it (a test's run folder) removed it at exit. A serial queue that does such
// work registers here. What the stop keeps from running is the library's queued work: what a call
// from a thread of the host queues on a stopped queue while the process ends is dropped with the
// queue's other blocks (a logger's log() then writes nothing), but a call that does its work
// through dispatch_sync() still does it, on the calling thread (see below), files and folders
// included, so a host ends its threads' library work before it removes what they write into.
//
// When the process ends normally (a return from main, or exit()), an exit handler stops the
// registered queues stage by stage (ExitStage): it waits for the answers its queues expect
// (HoldExitStop), suspends every queue of a stage for good, so that no further block of it starts,
// and waits until none of them runs a block any longer before it stops the queues of the next
// stage. A block that waits for work of a queue in a later stage therefore gets it and ends. A
// queue none of whose blocks runs is idle, wherever its next turn waits (in a target the host holds
// suspended, or in a registered target stopped before it). The whole stop waits at most
// kExitStopLimit (a queue still busy then is named on standard error, and the exit goes on). The
// blocks still queued never run, as they would not have run in a process that ends either.
//
// After that a registered queue takes new blocks but never runs them. A dispatch_sync() onto it, or
// onto any queue whose chain of targets reaches it, from the host's own clean-up at exit (an exit
// handler, a static object's destructor) or from any other thread, does not wait for ever, whenever
// it began to wait (also one that waited for its turn when the stop began, or whose queue the host
// moved onto a stopped one meanwhile). It runs its block on the calling thread as the queue's work,
// holding the queues of its chain as their drain would, so that nothing else of them runs beside
// it, and gives them back when the block returns:
// - The topmost stopped queue of the chain (the one nearest the global queues) and the queues
//   between it and the synced one are taken from the top down, each once the block it runs ends.
//   Syncs onto them made after the stop take their turns one after another, in the order they
//   came, as any serial queue's work; one whose chain the host moves while it waits gives back
//   what it took and starts again along the new chain. The sync returns without running its
//   block only when the block it waits for there ran as the stop began and still runs when the
//   stop's limit ends, or began since (a queue of a later stage runs blocks until its stage
//   stops) and still runs kExitStopLimit after the sync's call (or at the stop's limit, if that is
//   later). A block of a host queue on such a queue counts by when it began, as the queue's own.
// - The serial queues above the stopped one still run. One that runs no blocks (none runs, and none
//   waits for a thread; or the host holds it suspended) is taken at once, also when its turn
//   already waits in its own target. On one that still runs blocks the sync waits for its turn,
//   behind the blocks queued there before it, but no longer than kExitStopLimit from the call (or
//   the stop's own limit, if that is later), and returns without running its block when it gets no
//   turn by then. Through the main queue, whose thread may itself be ending, it waits for no turn:
//   it takes such a serial queue when the thread that runs the queue's work gives it back (once
//   the queue runs dry, or after at most 16 of its items in a row, where an item of a serial queue
//   on it is a run of up to 16 of that queue's items, and so on), before any further item starts,
//   within the same limit: when those runs outlast the limit, the sync gives up. Its block runs
//   beside main-queue blocks.
// A queue whose block the exiting thread runs is left alone.
//
// A queue registered while the handler runs joins the stop when its stage has not begun yet (a
// store made by a block that the exit lets end) and is suspended at once otherwise, as is a queue
// registered after the handler ran or after StopQueuesForExit() was called.
//
// The handler is armed once, by the library's first registration here (a queue, or a step of
// RunAtExitAfterQueuesStop), never again, so that a process that makes and drops queues and locks
// for months keeps one exit handler. Exit handlers and static destructors run in the reverse order
// of their registration: the stop runs before the static objects made before the library's first
// registration (a test's run folder, which is made before main) are destroyed and before the exit
// handlers registered before it run, which may therefore find the queues stopped (see above); the
// host's exit handlers and static objects made later run before the stop. Arming cannot race a
// fork(): a child's exit() never waits on a lock that a thread of its parent held at the fork.
//
// The handler acts once, in the process that registered last: a forked child that exits leaves
// its parent's queues, locks and files alone, and checks which process it is before it takes any
// lock. The queues are held weakly: registering keeps nothing alive.

#ifndef PLATFORM_DISPATCH_STOP_AT_EXIT_H_
#define PLATFORM_DISPATCH_STOP_AT_EXIT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// What the exit handler does to the queues, now, on the calling thread; returns at once when it
// has been done before (also when no queue is registered yet: a queue registered afterwards is
// suspended at once). For a program that ends in a way that runs no exit handler, or that tears
// down what the queues use before its static objects go. In a forked child it does nothing to
// the queues its parent registered.
void StopQueuesForExit();

// True once the process has begun to end: the exit handler or StopQueuesForExit() has begun to
// stop the queues.
bool ProcessIsEnding();

// True once the process's end has stopped `queue` (a registered queue) for good and no work that
// the stop waits for runs on it any longer: a block the queue runs, or the block of a
// dispatch_sync() that took the queue before it stopped, gets false when it asks about its own
// queue. A dispatch_sync() made onto the stopped chain afterwards, which runs on its caller (see
// above), is no such work: inside its block, too, the answer is true. A null queue is refused
// (std::invalid_argument).
bool IsStoppedForExit(const dispatch_queue_t& queue);

// Waits on `cv`, with `lock` held, until `ready` answers true, as cv.wait(lock, ready) does;
// but once the process has begun to end, no longer than until the exit's stop gives up: work
// queued on a queue the exit stopped never answers. False when it gave up.
bool WaitUnlessProcessEnds(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           const std::function<bool()>& ready);

// An answer `queue` (a registered queue) waits for from outside, such as a server's response
// to a request one of its blocks sent. While the hold lives, the exit waits for it (within
// kExitStopLimit) before it suspends the queues of the queue's stage, and the queue goes on
// running blocks meanwhile: a block that acts on the answer, queued before the hold is let go,
// runs. Let the hold go once the block that acts on the answer has run (or will never run).
// Null when the process has begun to end: then start nothing that needs an answer. A null queue
// is refused (std::invalid_argument).
std::shared_ptr<void> HoldExitStop(const dispatch_queue_t& queue);

// Runs `step` when the process ends normally, on the exiting thread, after the registered queues
// have stopped, in the process that armed it last (a forked child that armed nothing leaves its
// parent's state alone). Each step runs once at most, in the order first armed; arming a step
// again does nothing. A null step is refused (std::invalid_argument).
void RunAtExitAfterQueuesStop(void (*step)());

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_STOP_AT_EXIT_H_
