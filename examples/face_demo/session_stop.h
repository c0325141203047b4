// The end of the demo's face session, whichever way the run ends.
//
//   if (!face_demo::StopSession(std::move(session), delegateQueue, std::chrono::seconds(30))) {
//     ...  // a graph thread still held the session
//   }
//
// The demo returns from main right after, and main's return destroys the program's static
// objects: nothing of the session may run by then. A graph thread that is handing a result over
// holds the session meanwhile; when such a thread lets it go last, the session's driver hands its
// graph to a worker thread to let go of. So the caller's reference is not the last one for sure.
#ifndef EXAMPLES_FACE_DEMO_SESSION_STOP_H_
#define EXAMPLES_FACE_DEMO_SESSION_STOP_H_

#include <chrono>
#include <memory>

#include "face_sdk/augmented_face_session.h"
#include "platform/dispatch/dispatch.h"

namespace face_demo {

// Lets go of `session` and takes its delegate away; waits, at most `limit`, until no other thread
// holds the session's graph any longer, then lets go of the graph as its last owner, which ends
// the graph's run and waits for its threads; finally waits until `delegateQueue` has run the
// results already handed to it. False when the limit passed: the graph was then let go of while
// another thread still held it.
bool StopSession(std::shared_ptr<QVXAugmentedFaceSession> session,
                 const dispatch_queue_t& delegateQueue, std::chrono::milliseconds limit);

}  // namespace face_demo

#endif  // EXAMPLES_FACE_DEMO_SESSION_STOP_H_
