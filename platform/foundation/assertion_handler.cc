/*
 * Routes every NSAssert and NSCAssert failure to one process-wide handler. The report functions
 * format the description, turn a compiler signature into a qualified method name and call the
 * current handler. currentHandler reads the installed handler under a shared mutex and otherwise
 * falls back to a lazily built default that logs and aborts. SetAssertionHandler and
 * ScopedAssertionHandler swap the installed pointer under that same mutex.
 * RecordingAssertionHandler appends each failure under its own mutex and returns, so the asserting
 * code carries on.
 */
#include "platform/foundation/assertion_handler.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/system_log.h"

namespace {

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<NSAssertionHandler>& InstalledHandler() {
  // Allocated with new and never deleted, so the installed pointer is not destroyed by static
  // destructors at exit while another thread may still report.
  static auto* handler = new std::shared_ptr<NSAssertionHandler>();
  return *handler;
}

[[noreturn]] void LogAndAbort(const std::string& name, const std::string& file, long line,
                              const std::string& description) {
  NSLog("*** Assertion failure in %s, %s:%ld: %s", name.c_str(), file.c_str(), line,
        description.c_str());
  abort();
}

}  // namespace

std::shared_ptr<NSAssertionHandler> NSAssertionHandler::currentHandler() {
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    // Returns a copy of the shared_ptr taken under the lock, so a handler replaced on another
    // thread stays alive until this caller is done with it.
    if (InstalledHandler() != nullptr) return InstalledHandler();
  }
  // Built on first use, outside the lock; initialising a function-local static is already
  // thread-safe in C++.
  static const auto* default_handler =
      new std::shared_ptr<NSAssertionHandler>(std::make_shared<NSAssertionHandler>());
  return *default_handler;
}

void NSAssertionHandler::handleFailureInMethod(const std::string& method, const std::string& file,
                                               long line, const std::string& description) {
  // Both defaults share LogAndAbort, so method and function failures log the same line shape.
  LogAndAbort(method, file, line, description);
}

void NSAssertionHandler::handleFailureInFunction(const std::string& function,
                                                 const std::string& file, long line,
                                                 const std::string& description) {
  LogAndAbort(function, file, line, description);
}

namespace platform::foundation {

void SetAssertionHandler(std::shared_ptr<NSAssertionHandler> handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  // A null handler makes currentHandler fall through to the default.
  InstalledHandler() = std::move(handler);
}

void RecordingAssertionHandler::handleFailureInMethod(const std::string& method,
                                                      const std::string& file, long line,
                                                      const std::string& description) {
  base::MutexLock lock(&mutex_);
  // failures_ keeps the order in which reports took the lock; true marks a method failure.
  failures_.push_back({true, method, file, line, description});
}

void RecordingAssertionHandler::handleFailureInFunction(const std::string& function,
                                                        const std::string& file, long line,
                                                        const std::string& description) {
  base::MutexLock lock(&mutex_);
  failures_.push_back({false, function, file, line, description});
}

std::vector<AssertionFailure> RecordingAssertionHandler::failures() const {
  base::MutexLock lock(&mutex_);
  // Returns a copy, so the caller can read it while other threads go on appending.
  return failures_;
}

ScopedAssertionHandler::ScopedAssertionHandler(std::shared_ptr<NSAssertionHandler> handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  // Swaps in the new handler and saves the old one in one locked step. With outer scope A and
  // inner scope B, B's destructor puts A back.
  previous_ = std::exchange(InstalledHandler(), std::move(handler));
}

ScopedAssertionHandler::~ScopedAssertionHandler() {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  // A null previous_ reinstalls nothing, which again yields the default.
  InstalledHandler() = std::move(previous_);
}

namespace internal {

std::string MethodNameFromSignature(const char* signature) {
  // clang writes an anonymous namespace "(anonymous namespace)", GCC "{anonymous}": names read
  // the same from either compiler, and the parentheses below are the parameter list's only.
  std::string text(signature);
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  // The search resumes at the replacement, which no longer matches, so the loop ends.
  for (size_t at = text.find(kClangAnonymous); at != std::string::npos;
       at = text.find(kClangAnonymous, at)) {
    text.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  // The name ends at the parameter list: the first '(' outside angle brackets. A conversion
  // or call operator ("operator()") keeps its own parentheses.
  size_t end = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      // For "int Foo::operator()(int)", the first '(' belongs to the operator; skipping its ')'
      // leaves the second '(' to end the name at "Foo::operator()".
      if (i >= 8 && text.compare(i - 8, 8, "operator") == 0 && text.compare(i, 2, "()") == 0) {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  // With no parameter list, the name runs to the end of the text.
  if (end == std::string::npos) end = text.size();
  // It begins after the last space outside angle brackets (after the return type).
  size_t begin = 0;
  depth = 0;
  // Scanning back from "std::map<int, int> Foo::Table(int)", the space inside <int, int> is at
  // depth 1 and is passed over. The scan stops at the space before Foo, giving "Foo::Table".
  for (size_t i = end; i-- > 0;) {
    char c = text[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return text.substr(begin, end - begin);
}

void ReportFailureInMethod(const char* signature, const char* file, long line, const char* format,
                           ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string description = StringWithFormatV(format, arguments);
  va_end(arguments);
  // When the handler returns, this returns too, and the code after the assertion runs.
  NSAssertionHandler::currentHandler()->handleFailureInMethod(MethodNameFromSignature(signature),
                                                              file, line, description);
}

void ReportFailureInFunction(const char* function, const char* file, long line, const char* format,
                             ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string description = StringWithFormatV(format, arguments);
  va_end(arguments);
  // __func__ is already the plain name, so it goes through unchanged.
  NSAssertionHandler::currentHandler()->handleFailureInFunction(function, file, line, description);
}

}  // namespace internal
}  // namespace platform::foundation
