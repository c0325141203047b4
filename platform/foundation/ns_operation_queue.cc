/*
 * Runs blocks one at a time, in the order added, on a worker thread that the queue starts when the
 * first block arrives. The queue object and its thread share a `State` through a shared_ptr, so
 * either can outlive the other. `Run` takes blocks from `pending` under the mutex and runs each
 * one with the mutex released. The `added` and `finished` counters let waiters tell when the
 * blocks added before them are done. The destructor marks the state as stopping and then joins the
 * thread, or detaches it when the queue is destroyed on its own thread.
 */
#include "platform/foundation/ns_operation_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

namespace {

// Linux refuses a thread name longer than 15 characters plus its terminator, so the name is cut
// first: "com.example.download-delegate" becomes "com.example.dow".
constexpr size_t kMaxThreadNameLength = 15;
// Set by `Run` only while a block runs on this thread; this is what `currentQueue()` reads.
thread_local NSOperationQueue* current_queue = nullptr;

void NameThread(pthread_t thread, const std::string& name) {
  pthread_setname_np(thread, name.substr(0, kMaxThreadNameLength).c_str());
}

}  // namespace

// What the queue's thread needs; shared with the thread so that a queue released inside its own
// block can let the thread finish on its own.
struct NSOperationQueue::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> pending;
  NSOperationQueue* owner = nullptr;  // null once the queue object is gone
  std::string name = "NSOperationQueue";
  std::thread thread;
  bool running_block = false;
  bool stopping = false;
  // `added` counts blocks handed to the queue and `finished` counts blocks that have run;
  // `waitUntilAllOperationsAreFinished` compares the two.
  uint64_t added = 0;
  uint64_t finished = 0;

  // Takes the shared_ptr by value, so the state stays alive as long as the thread runs, even after
  // the queue object is gone.
  static void Run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
      state->changed.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
      // Returns only once `pending` is empty, even when `stopping` is set, so destroying the queue
      // still runs every block already added.
      if (state->pending.empty()) return;  // stopping and drained
      std::function<void()> block = std::move(state->pending.front());
      state->pending.pop_front();
      state->running_block = true;
      current_queue = state->owner;
      // The lock is released while the block runs, so other threads, and the block itself, can add
      // work or read the name without deadlocking.
      lock.unlock();
      block();
      block = nullptr;  // captured state is released on this thread, before `finished` moves
      lock.lock();
      current_queue = nullptr;
      state->running_block = false;
      // Waiters are woken after every block and check `finished` against their own target.
      ++state->finished;
      state->changed.notify_all();
    }
  }
};

std::shared_ptr<NSOperationQueue> NSOperationQueue::init() {
  return std::make_shared<NSOperationQueue>();
}

NSOperationQueue* NSOperationQueue::currentQueue() { return current_queue; }

NSOperationQueue::NSOperationQueue() : state_(std::make_shared<State>()) { state_->owner = this; }

// `stopping` is set under the lock so that `Run`'s wait predicate sees it. The thread is moved out
// before it is joined or detached.
NSOperationQueue::~NSOperationQueue() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->owner = nullptr;
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  state_->changed.notify_all();
  // There is no thread to end when no block was ever added.
  if (!thread.joinable()) return;
  // A thread cannot join itself, so when the last reference is dropped inside a block the thread
  // is detached; it finishes `pending` with `owner` already null.
  if (thread.get_id() == std::this_thread::get_id()) {
    // Released by one of its own blocks: the thread drains the rest and ends by itself.
    current_queue = nullptr;
    thread.detach();
  } else {
    thread.join();
  }
}

void NSOperationQueue::addOperationWithBlock(std::function<void()> block) {
  platform::objc::RequireArgument(block, "NSOperationQueue::addOperationWithBlock", "block");
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->pending.push_back(std::move(block));
  ++state_->added;
  // The thread starts lazily, with the first block. It blocks on the mutex held here until this
  // call returns.
  if (!state_->thread.joinable()) {
    state_->thread = std::thread(&State::Run, state_);
    NameThread(state_->thread.native_handle(), state_->name);
  }
  state_->changed.notify_all();
}

void NSOperationQueue::waitUntilAllOperationsAreFinished() {
  // Called from its own block, `finished` could not reach the target while that block is still
  // running, so the wait would never end.
  CHECK(current_queue != this)
      << "waitUntilAllOperationsAreFinished called from a block of the same queue";
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Only the blocks added so far are waited for. With added = 5 and finished = 3, this returns
  // once two more blocks have run, even if others have been added meanwhile.
  uint64_t target = state_->added;
  state_->changed.wait(lock, [&] { return state_->finished >= target; });
}

std::string NSOperationQueue::name() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->name;
}

void NSOperationQueue::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->name = name;
  // Renames a running thread at once; otherwise the name is applied when the thread starts.
  if (state_->thread.joinable()) NameThread(state_->thread.native_handle(), name);
}
