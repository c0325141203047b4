/*
 * Builds an Executor on a ThreadPool from graph options. Create reads the
 * ThreadPoolExecutorOptions extension, refuses missing or non-positive settings, and copies the
 * rest into ThreadOptions. It then builds the executor with its start deferred and starts the
 * workers, so that a failure to create threads comes back as a status. The public constructors
 * instead start at once and abort on failure. Schedule hands tasks to the pool.
 */
#include "graph/thread_pool_executor.h"

#include <memory>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/status_macros.h"
#include "graph/registration_macros.h"
#include "graph/thread_pool_executor.pb.h"
#include "platform/objc/null_argument.h"

namespace kaldren {

namespace {

// Used whenever the options give no name prefix or an empty one.
constexpr char kDefaultNamePrefix[] = "pellumo";

}  // namespace

util::StatusOr<Executor*> ThreadPoolExecutor::Create(const pellumo::PellumoOptions& options) {
  const pellumo::ThreadPoolExecutorOptions& executor_options =
      options.GetExtension(pellumo::ThreadPoolExecutorOptions::ext);
  // No default thread count: an absent field is an error, while a present one is checked below.
  if (!executor_options.has_num_threads()) {
    return absl::InvalidArgumentError(
        "num_threads is not specified in ThreadPoolExecutorOptions.");
  }
  if (executor_options.num_threads() <= 0) {
    return util::InvalidArgumentErrorBuilder(QM_LOC)
           << "The num_threads field in ThreadPoolExecutorOptions should be positive but is "
           << executor_options.num_threads();
  }
  ThreadOptions thread_options;
  if (executor_options.has_stack_size()) {
    // A stack size of 0 would mean "not set" in ThreadOptions, so an explicit 0 is refused rather
    // than silently ignored.
    if (executor_options.stack_size() <= 0) {
      return util::InvalidArgumentErrorBuilder(QM_LOC)
             << "The stack_size field in ThreadPoolExecutorOptions should be positive but is "
             << executor_options.stack_size();
    }
    thread_options.set_stack_size(executor_options.stack_size());
  }
  if (executor_options.has_nice_level()) {
    thread_options.set_nice_level(executor_options.nice_level());
  }
  if (executor_options.has_name_prefix()) {
    thread_options.set_name_prefix(executor_options.name_prefix());
  }
  // The start is deferred so that a refused thread comes back as RESOURCE_EXHAUSTED; on that early
  // return the unique_ptr destroys the executor, and with it the pool.
  std::unique_ptr<ThreadPoolExecutor> executor(
      new ThreadPoolExecutor(thread_options, executor_options.num_threads(), DeferStart()));
  RETURN_IF_ERROR(executor->Start());
  // The caller owns the returned executor.
  return executor.release();
}

ThreadPoolExecutor::ThreadPoolExecutor(int num_threads)
    : thread_pool_(kDefaultNamePrefix, num_threads) {
  // A failed start aborts here, unlike Create, which returns the error.
  CHECK_EQ(absl::OkStatus(), Start());
}

ThreadPoolExecutor::ThreadPoolExecutor(const ThreadOptions& thread_options, int num_threads)
    : ThreadPoolExecutor(thread_options, num_threads, DeferStart()) {
  CHECK_EQ(absl::OkStatus(), Start());
}

ThreadPoolExecutor::ThreadPoolExecutor(const ThreadOptions& thread_options, int num_threads,
                                       DeferStart)
    : thread_pool_(thread_options,
                   thread_options.name_prefix().empty() ? std::string(kDefaultNamePrefix)
                                                        : thread_options.name_prefix(),
                   num_threads) {}

ThreadPoolExecutor::~ThreadPoolExecutor() { VLOG(2) << "Terminating thread pool."; }

absl::Status ThreadPoolExecutor::Start() {
  RETURN_IF_ERROR(thread_pool_.StartWorkers());
  VLOG(2) << "Started thread pool with " << thread_pool_.num_threads() << " threads.";
  return absl::OkStatus();
}

void ThreadPoolExecutor::Schedule(std::function<void()> task) {
  platform::objc::RequireArgument(task, "ThreadPoolExecutor::Schedule", "task");
  thread_pool_.Schedule(std::move(task));
}

REGISTER_EXECUTOR(ThreadPoolExecutor);

}  // namespace kaldren
