// NSURLSession: downloads over HTTP and HTTPS with libcurl.
//
// A download task fetches one URL into a new partial file in the sandbox's temporary folder
// (NSTemporaryDirectory(), see sandbox.h), named "CFNetworkDownload_<pid>-<start>_XXXXXX.tmp":
// the id of the process that downloads, the time that process started (in clock ticks after
// the machine's boot, so that a later process given the same id is not taken for it; 0 when it
// cannot be read) and six random characters. When the transfer ends, the task's completion runs
// exactly once, as a block of the session's delegate queue, with:
//   - on success: the file's path, the response (an NSHTTPURLResponse with the status code,
//     also 404 or 500, which are not errors) and no error;
//   - on failure: an empty path, the last final response that had arrived or none (an
//     interim 1xx response never is a task's response; a followed redirection may be), and
//     an NSURLErrorDomain error whose user info holds a localized description and the URL
//     text under NSURLErrorFailingURLStringErrorKey.
// The file belongs to the completion only while it runs: it is removed as soon as the
// completion returns, so a caller that wants to keep it copies or moves it first.
//
// No partial file outlives its task otherwise:
//   - a task that fails or is cancelled removes its file before its completion is queued;
//   - when the process ends normally (a return from main, exit()), the library's exit handler
//     (platform/dispatch/stop_at_exit.h, armed once by the process's first partial file) removes
//     the files of the transfers still under way and of the finished downloads whose completion has
//     not begun; such a completion, should it still run, gets no file and NSURLErrorCancelled.
//     A completion already running keeps its file; after the handler no task makes a new one
//     (it fails with NSURLErrorCannotCreateFile). A forked child's end leaves its parent's
//     files alone;
//   - after a process was killed (or ended while a completion held its file), the next URL
//     session made, by any process, removes from the temporary folder the partial files of
//     processes that no longer run.
// Nothing else in the temporary folder is touched: only names of the form above, and of those
// never the files of a process that runs.
//
// Failures and their codes:
//   no scheme, or text libcurl cannot read as a URL        NSURLErrorBadURL
//   a scheme other than http and https, also where a       NSURLErrorUnsupportedURL
//   redirection leads
//   the host name does not resolve                         NSURLErrorCannotFindHost
//   nothing accepts the connection                         NSURLErrorCannotConnectToHost
//   idle longer than the request's time-out interval       NSURLErrorTimedOut
//   the task was cancelled                                 NSURLErrorCancelled
//   the connection broke or the server answered nothing    NSURLErrorNetworkConnectionLost
//   after an interim response, a reply that cannot be      NSURLErrorBadServerResponse
//   read (a blank line where the next status line belongs),
//   or a switch to a protocol the request did not name
//   (a 101, whatever follows it: bytes, a closed
//   connection, silence past the time-out)
//   the download file cannot be made or written            NSURLErrorCannotCreateFile /
//                                                          NSURLErrorCannotWriteToFile
// Redirects are followed; a redirection handed back carries the URL that answered with it, also
// when following it failed. No proxy is ever used. Each running task has a transfer thread of
// its own; a session and its delegate queue live as long as the caller or a running task holds
// them.
//
// Sessions and tasks are made by the factories and `downloadTaskWith...`, which hand out
// shared_ptrs. One kept by value, as a member or in a unique_ptr (the constructors are public)
// works in part, and a call that would have to keep it throws platform::objc::NotOwnedBySharedPtr
// (a std::bad_weak_ptr) on the caller's thread before it changes anything:
//   - such a session's `downloadTaskWith...` throw, as each task keeps its session; its
//     readers work;
//   - such a task's `resume` throws, as the transfer thread keeps the task: it stays suspended
//     and nothing is fetched. Its `cancel` works as for any suspended task, and so do its
//     readers.
//
// A session or task made with its public constructor is whole: the session makes its own
// delegate queue when given none, as the factory does.
//
// Null arguments: a null session or request of a task is refused at the call with
// std::invalid_argument naming the call and the parameter (platform/objc/null_argument.h),
// before anything is made. An empty completion handler is allowed: the task runs as any other,
// its state, response and error are readable once it has completed, and its file is removed;
// no one is told. A null configuration is the default one, a null delegate none, and a null
// delegate queue one of the session's own.
//
// Example:
//
//   auto task = NSURLSession::sharedSession()->downloadTaskWithURL(
//       "http://127.0.0.1:8000/model.zip",
//       [](const std::string& location, std::shared_ptr<NSURLResponse> response,
//          std::shared_ptr<NSError> error) {
//         if (error != nullptr) return;  // error->localizedDescription() says why
//         CopyFile(location, destination);
//       });
//   task->resume();
#ifndef PLATFORM_FOUNDATION_NS_URL_SESSION_H_
#define PLATFORM_FOUNDATION_NS_URL_SESSION_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_operation_queue.h"
#include "platform/foundation/ns_url_response.h"
#include "platform/objc/shared_self.h"

class NSURLSessionConfiguration {
 public:
  static std::shared_ptr<NSURLSessionConfiguration> defaultSessionConfiguration();

  // Used by `downloadTaskWithURL`, whose request has no interval of its own.
  double timeoutIntervalForRequest() const { return timeout_interval_for_request_; }
  void setTimeoutIntervalForRequest(double seconds) { timeout_interval_for_request_ = seconds; }
  // The longest a whole transfer may take.
  double timeoutIntervalForResource() const { return timeout_interval_for_resource_; }
  void setTimeoutIntervalForResource(double seconds) { timeout_interval_for_resource_ = seconds; }

 private:
  double timeout_interval_for_request_ = 60.0;
  double timeout_interval_for_resource_ = 7 * 24 * 3600.0;
};

// The session's delegate; the stand-in calls none of its methods and only keeps it.
class NSURLSessionDelegate {
 public:
  virtual ~NSURLSessionDelegate() = default;
};

enum NSURLSessionTaskState : long {
  NSURLSessionTaskStateRunning = 0,
  NSURLSessionTaskStateSuspended = 1,
  NSURLSessionTaskStateCanceling = 2,
  NSURLSessionTaskStateCompleted = 3,
};

class NSURLSession;

using NSURLSessionDownloadCompletion =
    std::function<void(const std::string& location, std::shared_ptr<NSURLResponse> response,
                       std::shared_ptr<NSError> error)>;

// A task starts suspended; `resume` starts it (once; later calls do nothing). `cancel` ends it
// with NSURLErrorCancelled: a suspended task completes at once (its state and error are set
// when `cancel` returns, and its completion is queued on the delegate queue, holding nothing of
// the task), a running one as soon as its transfer notices, a finished one is not affected.
// `resume` of a suspended task no shared_ptr owns throws NotOwnedBySharedPtr (see above).
class NSURLSessionTask : public std::enable_shared_from_this<NSURLSessionTask> {
 public:
  virtual ~NSURLSessionTask() = default;

  void resume();
  void cancel();

  unsigned long taskIdentifier() const { return identifier_; }
  const std::shared_ptr<NSURLRequest>& originalRequest() const { return request_; }
  NSURLSessionTaskState state() const;
  // Known once the task has completed.
  std::shared_ptr<NSURLResponse> response() const;
  std::shared_ptr<NSError> error() const;

 protected:
  // Throws std::invalid_argument for a null `session` or `request`; `completion` may be empty.
  NSURLSessionTask(std::shared_ptr<NSURLSession> session, std::shared_ptr<NSURLRequest> request,
                   NSURLSessionDownloadCompletion completion);

 private:
  friend class NSURLSession;

  void Run();
  void Complete(const std::string& location, std::shared_ptr<NSURLResponse> response,
                std::shared_ptr<NSError> error);
  bool IsCancelled() const;

  const std::shared_ptr<NSURLSession> session_;
  const std::shared_ptr<NSURLRequest> request_;
  const unsigned long identifier_;
  mutable std::mutex mutex_;
  NSURLSessionTaskState state_ = NSURLSessionTaskStateSuspended;
  bool started_ = false;
  NSURLSessionDownloadCompletion completion_;
  std::shared_ptr<NSURLResponse> response_;
  std::shared_ptr<NSError> error_;
};

class NSURLSessionDownloadTask : public NSURLSessionTask {
 public:
  // Throws std::invalid_argument for a null `session` or `request`; `completion` may be empty.
  NSURLSessionDownloadTask(std::shared_ptr<NSURLSession> session,
                           std::shared_ptr<NSURLRequest> request,
                           NSURLSessionDownloadCompletion completion);
};

class NSURLSession : public std::enable_shared_from_this<NSURLSession> {
 public:
  // One session for the process, with the default configuration and a delegate queue of its
  // own.
  static std::shared_ptr<NSURLSession> sharedSession();
  // A session over a copy of `configuration` (the default configuration when it is null).
  // Without a delegate queue the session makes a serial queue of its own for its completions.
  static std::shared_ptr<NSURLSession> sessionWithConfiguration(
      const std::shared_ptr<NSURLSessionConfiguration>& configuration,
      std::shared_ptr<NSURLSessionDelegate> delegate = nullptr,
      std::shared_ptr<NSOperationQueue> delegateQueue = nullptr);

  // A suspended task; call `resume` on it. The task keeps the session, so a session no
  // shared_ptr owns throws NotOwnedBySharedPtr here. A null `request` throws
  // std::invalid_argument; an empty `completionHandler` is allowed (see above).
  std::shared_ptr<NSURLSessionDownloadTask> downloadTaskWithURL(
      const std::string& url, NSURLSessionDownloadCompletion completionHandler);
  std::shared_ptr<NSURLSessionDownloadTask> downloadTaskWithRequest(
      const std::shared_ptr<NSURLRequest>& request,
      NSURLSessionDownloadCompletion completionHandler);

  const std::shared_ptr<NSOperationQueue>& delegateQueue() const { return delegate_queue_; }
  const std::shared_ptr<NSURLSessionDelegate>& delegate() const { return delegate_; }
  const NSURLSessionConfiguration& configuration() const { return configuration_; }

  // Whole, as from the factory: a null `delegateQueue` gives a queue of the session's own.
  // Removes the partial files that ended processes left in the temporary folder (see above).
  NSURLSession(NSURLSessionConfiguration configuration,
               std::shared_ptr<NSURLSessionDelegate> delegate,
               std::shared_ptr<NSOperationQueue> delegateQueue);

 private:
  const NSURLSessionConfiguration configuration_;
  const std::shared_ptr<NSURLSessionDelegate> delegate_;
  const std::shared_ptr<NSOperationQueue> delegate_queue_;
};

#endif  // PLATFORM_FOUNDATION_NS_URL_SESSION_H_
