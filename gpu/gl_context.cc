/*
 * Runs GL work with a context current, either on the calling thread or on a dedicated worker
 * thread, and provides tokens for waiting on that work. On the calling thread, a thread-local weak
 * reference records which GlContext is bound. Each context's `context_use_mutex_` is held while
 * the context is current, so a thread holds at most one context at a time. With a dedicated
 * thread, `Run` and `RunWithoutWaiting` queue jobs that the thread runs in order, and the context
 * stays current there from `FinishInitialization` until destruction. The sync tokens wait either
 * on a GL fence or on a counter of glFinish calls.
 */
#include "gpu/gl_context.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "absl/strings/numbers.h"
#include "base/logging.h"
#include "base/status_macros.h"
#include "platform/objc/null_argument.h"

namespace pellumo {

// ---------------------------------------------------------------------------------------------
// Dedicated thread

GlContext::DedicatedThread::DedicatedThread() {
  // The thread starts running `ThreadBody` at once and reaches this object through `this`, so the
  // object must outlive the thread; the destructor either joins the thread or lets the thread
  // delete the object.
  CHECK(pthread_create(&gl_thread_id_, nullptr, ThreadBody, this) == 0);
}

GlContext::DedicatedThread::~DedicatedThread() {
  // The destructor runs on the worker thread itself only through the `delete this` in
  // `ThreadBody`, after `SelfDestruct`. A thread cannot join itself, so it detaches instead and
  // frees its own resources on exit.
  if (IsCurrentThread()) {
    CHECK(self_destruct_);
    CHECK(pthread_detach(gl_thread_id_) == 0);
  } else {
    // Jobs queued before the stop signal still run.
    PutJob(nullptr);
    // An empty job is the stop signal. Because the queue is FIFO, every job queued earlier runs
    // before the join returns.
    CHECK(pthread_join(gl_thread_id_, nullptr) == 0);
  }
}

void* GlContext::DedicatedThread::ThreadBody(void* instance) {
  static_cast<DedicatedThread*>(instance)->ThreadBody();
  return nullptr;
}

void GlContext::DedicatedThread::ThreadBody() {
  // Linux thread names have at most 15 characters.
  pthread_setname_np(pthread_self(), "pellumo_gl_runn");
  while (true) {
    Job job = GetJob();
    // An empty job stops the loop; `RunWithoutWaiting` refuses empty jobs, so no real work can end
    // it.
    if (!job) break;
    job();
  }
  bool self_destruct;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    self_destruct = self_destruct_;
  }
  if (self_destruct) delete this;
}

void GlContext::DedicatedThread::PutJob(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  has_jobs_cv_.notify_all();
}

GlContext::DedicatedThread::Job GlContext::DedicatedThread::GetJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wakeups and jobs queued before the wait began.
  has_jobs_cv_.wait(lock, [this] { return !jobs_.empty(); });
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

absl::Status GlContext::DedicatedThread::Run(std::function<absl::Status()> gl_func) {
  // Queuing from the worker thread would deadlock: the job would wait behind the current job,
  // which is waiting for it.
  if (IsCurrentThread()) return gl_func();
  bool done = false;
  absl::Status status;
  // Capturing by reference holds up because this call blocks until `done`. `status` is written
  // before `done` is set under `mutex_`, so the caller reads the finished value.
  PutJob([this, &gl_func, &done, &status] {
    status = gl_func();
    std::lock_guard<std::mutex> lock(mutex_);
    done = true;
    gl_job_done_cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  gl_job_done_cv_.wait(lock, [&done] { return done; });
  return status;
}

void GlContext::DedicatedThread::RunWithoutWaiting(std::function<void()> gl_func) {
  // An empty job here would be taken for the stop signal.
  CHECK(gl_func);
  PutJob(std::move(gl_func));
}

bool GlContext::DedicatedThread::IsCurrentThread() const {
  return pthread_equal(gl_thread_id_, pthread_self()) != 0;
}

void GlContext::DedicatedThread::SelfDestruct() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the stop job is queued, so the loop always sees it once it ends.
    self_destruct_ = true;
  }
  PutJob(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

GlContext::GlContext() = default;

GlContext::~GlContext() {
  if (dedicated_thread_ != nullptr) {
    // The thread's binding must be undone on the thread that holds it, before `DestroyContext`
    // runs.
    absl::Status status = dedicated_thread_->Run([this] { return ExitContextBeingDestroyed(); });
    if (!status.ok()) {
      LOG(ERROR) << "Failed to deactivate context on thread: " << status;
    }
    // When the last reference is dropped inside a job on the worker thread, the thread cannot join
    // itself. It is handed off to delete itself after this job, and the member destructor then
    // sees null.
    if (dedicated_thread_->IsCurrentThread()) {
      // The thread deletes itself once this, its current job, has finished.
      dedicated_thread_.release()->SelfDestruct();
    }
  }
  DestroyContext();
}

absl::Status GlContext::FinishInitialization(bool create_thread) {
  if (create_thread) {
    // The thread enters the context once, without saving a previous binding, and stays bound for
    // its whole life.
    dedicated_thread_ = std::make_unique<DedicatedThread>();
    RETURN_IF_ERROR(dedicated_thread_->Run([this] { return EnterContext(nullptr); }));
  }
  return Run([this]() -> absl::Status {
    auto version_string = [] {
      const GLubyte* text = glGetString(GL_VERSION);
      return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    };
    const std::string version = version_string();
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major_version_);
    // OpenGL ES 2 rejects GL_MAJOR_VERSION with an error; this check also consumes that error, so
    // `Run` does not report it as unchecked.
    if (glGetError() == GL_NO_ERROR) {
      glGetIntegerv(GL_MINOR_VERSION, &gl_minor_version_);
    } else {
      // OpenGL ES 2 has no integer version queries.
      GlVersionFromString(version, &gl_major_version_, &gl_minor_version_);
    }
    LOG(INFO) << "GL version: " << gl_major_version_ << "." << gl_minor_version_ << " ("
              << version_string() << ")";
    return absl::OkStatus();
  });
}

bool GlContext::ParseGlVersion(absl::string_view text, GLint* major, GLint* minor) {
  const size_t dot = text.find('.');
  if (dot == absl::string_view::npos || dot == 0) return false;
  // For "OpenGL ES 3.2 Mesa", the dot is at index 11; stepping back over digits stops at 10, so
  // major is "3". The rest, "2 Mesa", is cut at the space, so minor is "2". A non-digit just
  // before the first dot makes SimpleAtoi fail.
  size_t start = dot - 1;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (!absl::SimpleAtoi(text.substr(start, dot - start), major)) return false;
  absl::string_view rest = text.substr(dot + 1);
  return absl::SimpleAtoi(rest.substr(0, rest.find_first_of(" .")), minor);
}

void GlContext::GlVersionFromString(absl::string_view text, GLint* major, GLint* minor) {
  if (!ParseGlVersion(text, major, minor)) {
    LOG(WARNING) << "invalid GL_VERSION format: '" << text << "'; assuming 2.0";
    *major = 2;
    *minor = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Running work

std::weak_ptr<GlContext>& GlContext::CurrentContext() {
  // The reference is weak so that a thread's binding never keeps a context alive.
  thread_local std::weak_ptr<GlContext> current;
  return current;
}

std::shared_ptr<GlContext> GlContext::GetCurrent() { return CurrentContext().lock(); }

GlContext::ContextBinding GlContext::ThisContextBinding() {
  return ContextBinding{weak_from_this(), context_};
}

absl::Status GlContext::EnterContext(ContextBinding* saved) {
  return SwitchContext(saved, ThisContextBinding());
}

absl::Status GlContext::ExitContext(const ContextBinding* saved) {
  // A null `saved` unbinds completely and leaves nothing current.
  return SwitchContext(nullptr, saved != nullptr ? *saved : ContextBinding{});
}

absl::Status GlContext::ExitContextBeingDestroyed() {
  RETURN_IF_ERROR(SetCurrentContextBinding(ContextBinding{}));
  // The thread's reference is expired by now; it still names this context's control block.
  std::weak_ptr<GlContext>& current = CurrentContext();
  const std::weak_ptr<GlContext> self = weak_from_this();
  // Testing `owner_before` in both directions checks whether the two references share a control
  // block; `lock()` would give null here. The mutex taken when the thread entered must be released
  // before the mutex is destroyed.
  if (!current.owner_before(self) && !self.owner_before(current)) {
    context_use_mutex_.unlock();
    current.reset();
  }
  return absl::OkStatus();
}

absl::Status GlContext::SwitchContext(ContextBinding* saved, const ContextBinding& new_binding) {
  std::shared_ptr<GlContext> old_context_obj = CurrentContext().lock();
  std::shared_ptr<GlContext> new_context_obj = new_binding.context_object.lock();
  // The previous binding is captured before any switch, so `ExitContext` can restore it exactly.
  if (saved != nullptr) {
    saved->context_object = old_context_obj;
    GetCurrentContextBinding(saved);
  }
  // Nested use of the context already current on this thread.
  if (new_context_obj != nullptr && new_context_obj == old_context_obj) return absl::OkStatus();

  // The outer context is unbound and unlocked before the new one is locked, so a thread never
  // holds two context mutexes at once.
  if (old_context_obj != nullptr) {
    RETURN_IF_ERROR(SetCurrentContextBinding(ContextBinding{}));
    old_context_obj->context_use_mutex_.unlock();
    CurrentContext().reset();
  }
  if (new_context_obj != nullptr) {
    // The lock is taken before the platform binding so that no two threads bind the same context.
    // On failure it is released, leaving the thread with nothing current.
    new_context_obj->context_use_mutex_.lock();
    absl::Status status = SetCurrentContextBinding(new_binding);
    if (!status.ok()) {
      new_context_obj->context_use_mutex_.unlock();
      return status;
    }
    CurrentContext() = new_context_obj;
    return absl::OkStatus();
  }
  // A binding without a context object, such as an empty one or a restored platform-only binding,
  // is set without taking any lock.
  return SetCurrentContextBinding(new_binding);
}

absl::Status GlContext::Run(std::function<absl::Status()> gl_func, int node_id,
                            kaldren::Timestamp input_timestamp) {
  if (!gl_func) return absl::InvalidArgumentError("GlContext::Run: gl_func must not be empty");
  if (dedicated_thread_ != nullptr) {
    bool had_gl_errors = false;
    // GL errors must be read on the thread where the context is current, so they are checked
    // inside the job and only the result is carried back.
    absl::Status status = dedicated_thread_->Run([this, &gl_func, &had_gl_errors] {
      absl::Status status = gl_func();
      had_gl_errors = CheckForGlErrors();
      return status;
    });
    LogUncheckedGlErrors(had_gl_errors);
    return status;
  }
  ContextBinding saved;
  RETURN_IF_ERROR(EnterContext(&saved));
  absl::Status status = gl_func();
  LogUncheckedGlErrors(CheckForGlErrors());
  // If restoring the previous binding fails, that error replaces the status of `gl_func`.
  RETURN_IF_ERROR(ExitContext(&saved));
  return status;
}

void GlContext::RunWithoutWaiting(std::function<void()> gl_func) {
  platform::objc::RequireArgument(gl_func, "GlContext::RunWithoutWaiting", "gl_func");
  if (dedicated_thread_ != nullptr) {
    dedicated_thread_->RunWithoutWaiting(
        [self = shared_from_this(), gl_func = std::move(gl_func)] {
          gl_func();
          self->LogUncheckedGlErrors(self->CheckForGlErrors());
        });
    return;
  }
  ContextBinding saved;
  absl::Status status = EnterContext(&saved);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to enter context: " << status;
    return;
  }
  gl_func();
  LogUncheckedGlErrors(CheckForGlErrors());
  status = ExitContext(&saved);
  if (!status.ok()) LOG(ERROR) << "Failed to exit context: " << status;
}

namespace {

const char* GlErrorName(GLenum error) {
  switch (error) {
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      return "UNKNOWN ERROR";
  }
}

}  // namespace

bool GlContext::CheckForGlErrors() {
  // Without a platform context, glGetError has nothing to report.
  if (!HasContext()) return false;
  bool had_errors = false;
  GLenum error;
  // GL may hold several error flags, and each call clears one, so the loop drains them all.
  while ((error = glGetError()) != GL_NO_ERROR) {
    had_errors = true;
    LOG(INFO) << "Found unchecked GL error: " << GlErrorName(error);
  }
  return had_errors;
}

void GlContext::LogUncheckedGlErrors(bool had_gl_errors) {
  if (had_gl_errors) LOG(WARNING) << "Ignoring unchecked GL error.";
}

// ---------------------------------------------------------------------------------------------
// Synchronisation

void GlContext::GlFinishCalled() {
  std::lock_guard<std::mutex> lock(finish_mutex_);
  ++gl_finish_count_;
  wait_for_gl_finish_cv_.notify_all();
}

void GlContext::WaitForGlFinishCountPast(int64_t count_to_pass) {
  // Fast path: for example, with `count_to_pass` 5 and the count already at 6, it returns without
  // any GL call.
  if (gl_finish_count_ > count_to_pass) return;
  auto finish_task = [this, count_to_pass] {
    // When another glFinish happened in the meantime, there is nothing left to do.
    if (gl_finish_count_ == count_to_pass) {
      glFinish();
      GlFinishCalled();
    }
  };
  if (IsCurrent()) {
    // Queued work could not run before this returns, so do it here.
    finish_task();
    return;
  }
  RunWithoutWaiting(finish_task);
  // `GlFinishCalled` increments under `finish_mutex_`, so an increment between the queuing and
  // this wait is not lost.
  std::unique_lock<std::mutex> lock(finish_mutex_);
  wait_for_gl_finish_cv_.wait(lock, [this, count_to_pass] {
    return gl_finish_count_ > count_to_pass;
  });
}

std::shared_ptr<GlSyncPoint> GlContext::CreateSyncToken() {
  return std::make_shared<GlFenceSyncPoint>(shared_from_this());
}

std::shared_ptr<GlSyncPoint> GlContext::TestOnly_CreateSpecificSyncToken(
    SyncTokenTypeForTest type) {
  if (type == SyncTokenTypeForTest::kGlFinish) {
    return std::make_shared<GlFinishSyncPoint>(shared_from_this());
  }
  return nullptr;
}

void GlContext::WaitSyncToken(const std::shared_ptr<GlSyncPoint>& token) {
  CHECK(token);
  token->Wait();
}

bool GlContext::SyncTokenIsReady(const std::shared_ptr<GlSyncPoint>& token) {
  CHECK(token);
  return token->IsReady();
}

GlFenceSyncPoint::GlFenceSyncPoint(const std::shared_ptr<GlContext>& gl_context)
    : GlSyncPoint(gl_context) {
  // The fence is flushed so that it reaches the GPU and a later wait can end. If `Run` fails,
  // `sync_` stays null, and the token then counts as ready.
  gl_context_->Run([this] {
    sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    return absl::OkStatus();
  }).IgnoreError();
}

GlFenceSyncPoint::~GlFenceSyncPoint() {
  if (sync_ == nullptr) return;
  gl_context_->RunWithoutWaiting([sync = sync_] { glDeleteSync(sync); });
}

void GlFenceSyncPoint::Wait() {
  if (sync_ == nullptr) return;
  gl_context_->Run([this] {
    GLenum result = glClientWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
    // After a signal, the fence is deleted and nulled so later calls return at once; on a timeout
    // or failure it is kept.
    if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) {
      glDeleteSync(sync_);
      sync_ = nullptr;
    }
    return absl::OkStatus();
  }).IgnoreError();
}

void GlFenceSyncPoint::WaitOnGpu() {
  if (sync_ == nullptr) return;
  // Runs in whatever context is current on the caller, not through `Run`, and keeps the fence for
  // a later CPU wait.
  glWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
}

bool GlFenceSyncPoint::IsReady() {
  if (sync_ == nullptr) return true;
  bool ready = false;
  gl_context_->Run([this, &ready] {
    // A timeout of zero only polls.
    GLenum result = glClientWaitSync(sync_, 0, 0);
    if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) {
      glDeleteSync(sync_);
      sync_ = nullptr;
      ready = true;
    }
    return absl::OkStatus();
  }).IgnoreError();
  return ready;
}

GlFinishSyncPoint::GlFinishSyncPoint(const std::shared_ptr<GlContext>& gl_context)
    : GlSyncPoint(gl_context), gl_finish_count_(gl_context->gl_finish_count()) {}

void GlFinishSyncPoint::Wait() { gl_context_->WaitForGlFinishCountPast(gl_finish_count_); }

bool GlFinishSyncPoint::IsReady() { return gl_context_->gl_finish_count() > gl_finish_count_; }

void GlMultiSyncPoint::Add(std::shared_ptr<GlSyncPoint> new_sync) {
  for (auto& sync : syncs_) {
    // Tokens are matched by context pointer, so a second token of the same context takes the first
    // one's slot and keeps its position for `Wait`.
    if (sync->context() == new_sync->context()) {
      sync = std::move(new_sync);
      return;
    }
  }
  syncs_.push_back(std::move(new_sync));
}

void GlMultiSyncPoint::Wait() {
  for (auto& sync : syncs_) sync->Wait();
  syncs_.clear();
}

void GlMultiSyncPoint::WaitOnGpu() {
  for (auto& sync : syncs_) sync->WaitOnGpu();
}

bool GlMultiSyncPoint::IsReady() {
  // Each token is polled once; fence tokens delete their fence when they are found ready.
  std::erase_if(syncs_, [](const std::shared_ptr<GlSyncPoint>& sync) { return sync->IsReady(); });
  return syncs_.empty();
}

}  // namespace pellumo
