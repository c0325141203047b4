#include "platform/foundation/ns_url_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/curl_transfer.h"
#include "platform/foundation/process_liveness.h"
#include "platform/foundation/sandbox.h"
#include "platform/objc/null_argument.h"

namespace {

std::atomic<unsigned long> next_task_identifier{1};

std::shared_ptr<NSError> URLError(long code, const std::string& url,
                                  const std::string& detail = "") {
  std::string description;
  switch (code) {
    case NSURLErrorBadURL: description = "bad URL"; break;
    case NSURLErrorUnsupportedURL: description = "unsupported URL"; break;
    case NSURLErrorCannotFindHost:
      description = "A server with this host name could not be found.";
      break;
    case NSURLErrorCannotConnectToHost: description = "Could not connect to the server."; break;
    case NSURLErrorTimedOut: description = "The request timed out."; break;
    case NSURLErrorCancelled: description = "cancelled"; break;
    case NSURLErrorNetworkConnectionLost:
      description = "The network connection was lost.";
      break;
    case NSURLErrorBadServerResponse:
      description = "The server returned a response that could not be read.";
      break;
    case NSURLErrorHTTPTooManyRedirects: description = "too many HTTP redirects"; break;
    case NSURLErrorSecureConnectionFailed:
      description = "An SSL error has occurred and a secure connection to the server cannot be "
                    "made.";
      break;
    case NSURLErrorCannotCreateFile: description = "The download file could not be created."; break;
    case NSURLErrorCannotWriteToFile:
      description = "The download file could not be written.";
      break;
    default: description = "An unknown error occurred."; break;
  }
  NSErrorUserInfo info{{NSLocalizedDescriptionKey, description},
                       {NSURLErrorFailingURLStringErrorKey, url}};
  if (!detail.empty()) info[NSDebugDescriptionErrorKey] = detail;
  return NSError::errorWithDomain(NSURLErrorDomain, code, std::move(info));
}

long URLErrorCodeForCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return NSURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return NSURLErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return NSURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return NSURLErrorTimedOut;
    case CURLE_ABORTED_BY_CALLBACK: return NSURLErrorCancelled;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return NSURLErrorBadServerResponse;
    case CURLE_TOO_MANY_REDIRECTS: return NSURLErrorHTTPTooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return NSURLErrorSecureConnectionFailed;
    case CURLE_WRITE_ERROR: return NSURLErrorCannotWriteToFile;
    default: return NSURLErrorUnknown;
  }
}

// Checks what libcurl would otherwise guess at: an RFC 3986 scheme followed by ":", one of the
// two this layer loads, and no blank or control character.
std::shared_ptr<NSError> CheckURLText(const std::string& url) {
  size_t colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(url[0]));
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme) return URLError(NSURLErrorBadURL, url);
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return URLError(NSURLErrorBadURL, url);
  }
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return URLError(NSURLErrorUnsupportedURL, url);
  return nullptr;
}

std::shared_ptr<NSOperationQueue> OwnDelegateQueue() {
  auto queue = NSOperationQueue::init();
  queue->setName("NSURLSession delegate queue");
  return queue;
}

// Writes all of `data` to `fd`; false when the file takes no more.
bool WriteAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

constexpr std::string_view kPartialFilePrefix = "CFNetworkDownload_";
constexpr std::string_view kPartialFileSuffix = ".tmp";

// The process a partial file's name "CFNetworkDownload_<pid>-<start ticks>_XXXXXX.tmp" names,
// with its start time (0: unknown); none for any other name.
struct PartialFileOwner {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
};

std::optional<PartialFileOwner> OwnerOfPartialFile(std::string_view name) {
  if (name.size() <= kPartialFilePrefix.size() + kPartialFileSuffix.size() ||
      name.substr(0, kPartialFilePrefix.size()) != kPartialFilePrefix ||
      name.substr(name.size() - kPartialFileSuffix.size()) != kPartialFileSuffix) {
    return std::nullopt;
  }
  std::string_view middle =
      name.substr(kPartialFilePrefix.size(),
                  name.size() - kPartialFilePrefix.size() - kPartialFileSuffix.size());
  // "<pid>-<start ticks>_" and the six characters mkstemps chose.
  auto number = [&middle](char end, uint64_t limit) -> std::optional<uint64_t> {
    const size_t stop = middle.find(end);
    if (stop == 0 || stop == std::string_view::npos || stop > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : middle.substr(0, stop)) {
      if (c < '0' || c > '9' || value > (limit - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    middle.remove_prefix(stop + 1);
    return value;
  };
  const std::optional<uint64_t> pid = number('-', INT32_MAX);
  const std::optional<uint64_t> start = pid.has_value() ? number('_', UINT64_MAX) : std::nullopt;
  if (!start.has_value() || middle.size() != 6) return std::nullopt;
  for (char c : middle) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return PartialFileOwner{static_cast<pid_t>(*pid), *start};
}

// The partial files of this process's downloads, from the moment a task makes one until the
// task has failed (the file goes), or its completion has returned (the file goes), or the
// process ends normally: an exit handler then removes every file no completion has begun with.
// Making, handing over and removing a file happen under one lock, so that the exit handler sees
// each file that exists, and no file is made after it ran.
class PartialFiles {
 public:
  static PartialFiles& Get() {
    static auto* files = new PartialFiles();  // used by transfer threads while the process ends
    return *files;
  }

  // A new, empty partial file in `folder` (ending with "/"): its descriptor, with its path in
  // `*path`; -1 when it cannot be made or the process is ending.
  int Make(const std::string& folder, std::string* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const pid_t self = getpid();
    if (ended_ == self) {
      *path = folder;
      return -1;
    }
    if (armed_.load() != self) {  // the first file of this process, or of a forked child
      armed_.store(self);
      start_ticks_ = platform::foundation::ProcessStartTicks(self).value_or(0);
      platform::dispatch::RunAtExitAfterQueuesStop([] { Get().RemoveAtExit(); });
    }
    *path = folder + std::string(kPartialFilePrefix) + std::to_string(self) + "-" +
            std::to_string(start_ticks_) + "_XXXXXX" + std::string(kPartialFileSuffix);
    const int fd = mkostemps(path->data(), static_cast<int>(kPartialFileSuffix.size()), O_CLOEXEC);
    if (fd >= 0) files_[*path] = File{self, false};
    return fd;
  }

  // Hands `path` to its completion, which the file then belongs to until it returns; false when
  // the process's end has removed it already.
  bool HandOver(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    it->second.handed_over = true;
    return true;
  }

  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ::unlink(path.c_str());
    files_.erase(path);
  }

 private:
  struct File {
    pid_t maker;
    bool handed_over;
  };

  // A completion that runs keeps its file: it goes when the completion returns, or, when the
  // process ends first, at the next start of a URL session. A forked child's end leaves the
  // files of its parent alone.
  void RemoveAtExit() {
    // A forked child that made no file must not wait for the lock, which a thread of its parent
    // may have held at the fork.
    const pid_t self = getpid();
    if (armed_.load() != self) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = self;
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->second.maker == self && !it->second.handed_over) {
        ::unlink(it->first.c_str());
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::atomic<pid_t> armed_{0};  // the process that made the first file; read before the lock
  pid_t ended_ = 0;  // the process whose exit handler ran
  uint64_t start_ticks_ = 0;
};

// Removes the partial files in `folder` whose process no longer runs: files of a process that
// was killed, or that ended while a completion held its file.
void RemovePartialFilesOfEndedProcesses(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string name = it->path().filename();
    std::optional<PartialFileOwner> owner = OwnerOfPartialFile(name);
    if (!owner.has_value()) continue;
    std::optional<uint64_t> started;
    if (owner->start_ticks != 0) started = owner->start_ticks;
    if (platform::foundation::ProcessGone(owner->pid, started)) ::unlink(it->path().c_str());
  }
}

}  // namespace

NSURLSessionTask::NSURLSessionTask(std::shared_ptr<NSURLSession> session,
                                   std::shared_ptr<NSURLRequest> request,
                                   NSURLSessionDownloadCompletion completion)
    : session_((
          platform::objc::RequireArgument(session, "NSURLSessionTask::NSURLSessionTask", "session"),
          std::move(session))),
      request_((
          platform::objc::RequireArgument(request, "NSURLSessionTask::NSURLSessionTask", "request"),
          std::move(request))),
      identifier_(next_task_identifier++),
      completion_(std::move(completion)) {}

NSURLSessionDownloadTask::NSURLSessionDownloadTask(std::shared_ptr<NSURLSession> session,
                                                   std::shared_ptr<NSURLRequest> request,
                                                   NSURLSessionDownloadCompletion completion)
    : NSURLSessionTask(
          (platform::objc::RequireArgument(
               session, "NSURLSessionDownloadTask::NSURLSessionDownloadTask", "session"),
           std::move(session)),
          (platform::objc::RequireArgument(
               request, "NSURLSessionDownloadTask::NSURLSessionDownloadTask", "request"),
           std::move(request)),
          std::move(completion)) {}

NSURLSessionTaskState NSURLSessionTask::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::shared_ptr<NSURLResponse> NSURLSessionTask::response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

std::shared_ptr<NSError> NSURLSessionTask::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool NSURLSessionTask::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == NSURLSessionTaskStateCanceling;
}

void NSURLSessionTask::resume() {
  std::shared_ptr<NSURLSessionTask> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || state_ != NSURLSessionTaskStateSuspended) return;
    self = platform::objc::OwnedSelf(this, "NSURLSessionTask::resume");  // may throw
    started_ = true;
    state_ = NSURLSessionTaskStateRunning;
  }
  std::thread thread([self = std::move(self)] { self->Run(); });
  pthread_setname_np(thread.native_handle(), "NSURLDownload");
  // The thread holds the task (and through it the session) until the transfer has ended and its
  // completion is queued; nothing waits for it.
  thread.detach();
}

void NSURLSessionTask::cancel() {
  bool complete_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == NSURLSessionTaskStateCompleted || state_ == NSURLSessionTaskStateCanceling) {
      return;
    }
    complete_now = !started_;
    started_ = true;
    state_ = NSURLSessionTaskStateCanceling;
  }
  if (complete_now) Complete("", nullptr, URLError(NSURLErrorCancelled, request_->URL()));
}

void NSURLSessionTask::Run() {
  const std::string& url = request_->URL();
  if (auto error = CheckURLText(url)) {
    Complete("", nullptr, std::move(error));
    return;
  }
  std::string path;
  const int fd = PartialFiles::Get().Make(NSTemporaryDirectory(), &path);
  if (fd < 0) {
    Complete("", nullptr, URLError(NSURLErrorCannotCreateFile, url, path));
    return;
  }

  const double timeout = request_->timeoutInterval() > 0 ? request_->timeoutInterval() : 60.0;
  const double resource_timeout = session_->configuration().timeoutIntervalForResource();
  platform::foundation::CurlTransfer transfer(url, timeout);
  curl_easy_setopt(transfer.handle(), CURLOPT_ACCEPT_ENCODING, "");
  if (resource_timeout > 0) {
    curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(resource_timeout * 1000));
  }
  bool write_failed = false;
  platform::foundation::CurlTransfer::Result result = transfer.Perform(
      [fd, &write_failed](const char* data, size_t size) {
        write_failed = !WriteAll(fd, data, size);
        return !write_failed;
      },
      [this] { return IsCancelled(); });

  std::shared_ptr<NSURLResponse> response;
  if (result.status_code > 0) {
    response = std::make_shared<NSHTTPURLResponse>(
        result.effective_url.empty() ? url : result.effective_url, result.status_code,
        std::move(result.headers), std::move(result.set_cookie_fields), result.content_length);
  }
  const bool closed = ::close(fd) == 0;

  if (result.code == CURLE_OK && IsCancelled()) result.code = CURLE_ABORTED_BY_CALLBACK;
  if (result.code == CURLE_OK && !closed) write_failed = true;
  if (result.code == CURLE_OK && !write_failed) {
    Complete(path, std::move(response), nullptr);
    return;
  }
  PartialFiles::Get().Remove(path);
  long code = write_failed ? NSURLErrorCannotWriteToFile : URLErrorCodeForCurlCode(result.code);
  // libcurl says "unsupported protocol" for a scheme it does not speak (also one a redirection
  // names) and for a reply it refuses (a blank line where the status line after an interim
  // response belongs, say): once the server had begun to answer, the fault is its reply.
  if (code == NSURLErrorUnsupportedURL && result.ended_after_interim) {
    code = NSURLErrorBadServerResponse;
  }
  Complete("", std::move(response), URLError(code, url, result.message));
}

void NSURLSessionTask::Complete(const std::string& location,
                                std::shared_ptr<NSURLResponse> response,
                                std::shared_ptr<NSError> error) {
  NSURLSessionDownloadCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = NSURLSessionTaskStateCompleted;
    response_ = response;
    error_ = error;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  // The block keeps the session, and with it the queue, until it has run. It needs nothing of
  // the task, so a task no shared_ptr owns completes on `cancel` as any other.
  session_->delegateQueue()->addOperationWithBlock(
      [session = session_, completion = std::move(completion), location = std::string(location),
       response = std::move(response), error = std::move(error), url = request_->URL()]() mutable {
        if (!location.empty() && !PartialFiles::Get().HandOver(location)) {
          // The process is ending, and its end removed the file before this block began.
          location.clear();
          error = URLError(NSURLErrorCancelled, url);
        }
        if (completion) completion(location, response, error);
        completion = nullptr;
        if (!location.empty()) PartialFiles::Get().Remove(location);
      });
}

NSURLSession::NSURLSession(NSURLSessionConfiguration configuration,
                           std::shared_ptr<NSURLSessionDelegate> delegate,
                           std::shared_ptr<NSOperationQueue> delegateQueue)
    : configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      delegate_queue_(delegateQueue != nullptr ? std::move(delegateQueue) : OwnDelegateQueue()) {
  RemovePartialFilesOfEndedProcesses(NSTemporaryDirectory());
}

std::shared_ptr<NSURLSessionConfiguration>
NSURLSessionConfiguration::defaultSessionConfiguration() {
  return std::make_shared<NSURLSessionConfiguration>();
}

std::shared_ptr<NSURLSession> NSURLSession::sharedSession() {
  static auto* session = new std::shared_ptr<NSURLSession>(
      sessionWithConfiguration(NSURLSessionConfiguration::defaultSessionConfiguration()));
  return *session;
}

std::shared_ptr<NSURLSession> NSURLSession::sessionWithConfiguration(
    const std::shared_ptr<NSURLSessionConfiguration>& configuration,
    std::shared_ptr<NSURLSessionDelegate> delegate,
    std::shared_ptr<NSOperationQueue> delegateQueue) {
  return std::make_shared<NSURLSession>(
      configuration != nullptr ? *configuration : NSURLSessionConfiguration(),
      std::move(delegate), std::move(delegateQueue));
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithURL(
    const std::string& url, NSURLSessionDownloadCompletion completionHandler) {
  auto self = platform::objc::OwnedSelf(this, "NSURLSession::downloadTaskWithURL");
  return std::make_shared<NSURLSessionDownloadTask>(
      std::move(self),
      NSURLRequest::requestWithURL(url, NSURLRequestUseProtocolCachePolicy,
                                   configuration_.timeoutIntervalForRequest()),
      std::move(completionHandler));
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithRequest(
    const std::shared_ptr<NSURLRequest>& request,
    NSURLSessionDownloadCompletion completionHandler) {
  platform::objc::RequireArgument(request, "NSURLSession::downloadTaskWithRequest", "request");
  return std::make_shared<NSURLSessionDownloadTask>(
      platform::objc::OwnedSelf(this, "NSURLSession::downloadTaskWithRequest"), request,
      std::move(completionHandler));
}
