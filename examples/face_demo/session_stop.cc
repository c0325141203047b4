/*
 * Ends a face session so that none of it runs afterwards. The delegate is detached and the
 * caller's session reference dropped, then the function polls until it holds the only reference to
 * the mesh graph or the limit passes. It then releases the graph and syncs with the delegate
 * queue.
 */
#include "examples/face_demo/session_stop.h"

#include <thread>
#include <utility>

namespace face_demo {

bool StopSession(std::shared_ptr<QVXAugmentedFaceSession> session,
                 const dispatch_queue_t& delegateQueue, std::chrono::milliseconds limit) {
  session->setDelegate(std::weak_ptr<QVXAugmentedFaceSessionDelegate>());
  std::shared_ptr<PellumoGraph> graph;
  if (session->faceMeshGraph() != nullptr) graph = session->faceMeshGraph()->meshPellumoGraph();
  session.reset();
  bool stopped = true;
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  // A null graph has a use count of 0, so the loop is skipped. Otherwise it polls every 1 ms while
  // another owner still holds the graph.
  while (graph.use_count() > 1) {
    if (std::chrono::steady_clock::now() > giveUp) {
      stopped = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  graph.reset();
  dispatch_sync(delegateQueue, [] {});
  return stopped;
}

}  // namespace face_demo
