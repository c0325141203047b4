/*
 * Implements the shared fault handler. After registerHandler adds it to the log multiplexer, each
 * message it receives becomes an XLMErrorDescription. That description goes to the installed
 * block, or to ReportAssertion when none is installed, and is then counted. The block sits under
 * its own block_mutex_ while mutex_ serialises whole reports, so a handler block may read or
 * replace the block, or report again, without deadlock. The test helpers rely on the count: they
 * swap in a silent block, run code and subtract counts.
 */
#include "infra/error_handler.h"

#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_exception.h"
#include "platform/objc/null_argument.h"
#include "platform/utility/format.h"

namespace {

// "(•̀_•́)"
#define XLM_FACE "(\xE2\x80\xA2\xCC\x80_\xE2\x80\xA2\xCC\x81)"

constexpr char kBanner[] =
    "\n\n\n   <<< ERROR!    <" XLM_FACE ">    ERROR! >>>\n\n   in %@\n   in %@\n   Line %tu says:"
    "\n\n   %@\n\n\n";
constexpr char kExpectedError[] = "\n\n     <" XLM_FACE ">     Expected block to report an error!\n\n";
constexpr char kExpectedNoError[] = "\n\n     <" XLM_FACE ">     Expected block to report no errors!\n\n";
constexpr char kAssertionFailed[] = "Assertion Failed!";

// Keeps the text after the last '/': "infra/account_id.cc" gives "account_id.cc". A path without
// '/' stays whole, and a missing path stays missing.
std::optional<std::string> LastPathPiece(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  size_t slash = path->rfind('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

// Fills kBanner's four placeholders in order with the file's last piece, the function, the line
// and the raw format string rather than the formatted message. It then hands the banner to the
// current assertion handler as a failure of the built-in block.
void ReportAssertion(const std::shared_ptr<XLMErrorDescription>& error) {
  std::string banner = platform::utility::StringWithFormat(
      kBanner, {LastPathPiece(error->filePath()), error->functionName(), error->lineNumber(),
                error->rawFormatString()});
  NSAssertionHandler::currentHandler()->handleFailureInFunction(
      "XLMErrorHandler::defaultErrorHandlerBlock", __FILE__, __LINE__, banner);
}

}  // namespace

std::shared_ptr<XLMErrorHandler> XLMErrorHandler::sharedInstance() {
  // Allocated and never freed, so the handler outlives static destruction; the static is
  // initialised once even when first calls race.
  static auto* shared = new std::shared_ptr<XLMErrorHandler>(init());
  return *shared;
}

void XLMErrorHandler::registerHandler() {
  static std::once_flag once;
  // XLM_REPORT_FAULT calls this on every report, so call_once keeps the multiplexer from getting
  // the handler twice.
  std::call_once(once, [] { ZRBLogMultiplexer::sharedInstance()->addSyncLogger(sharedInstance()); });
}

XLMErrorHandler::XLMErrorHandler() : filter_(ZRBLogMininumLevelFilter::initWithMinimumLevel(4)) {}

const XLMErrorHandlerBlock& XLMErrorHandler::defaultErrorHandlerBlock() const {
  // Never destroyed: a fault may be reported from any thread while the process exits.
  static const auto& block = *new XLMErrorHandlerBlock(ReportAssertion);
  return block;
}

XLMErrorHandlerBlock XLMErrorHandler::errorHandlerBlock() const {
  std::lock_guard<std::mutex> lock(block_mutex_);
  // Returned by copy so the caller can run the block without holding block_mutex_.
  return block_;
}

void XLMErrorHandler::setErrorHandlerBlock(XLMErrorHandlerBlock block) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  block_ = std::move(block);
}

void XLMErrorHandler::logWithMessage(const std::shared_ptr<ZRBLogMessage>& message) {
  if (message == nullptr) return;
  auto error = XLMErrorDescription::init();
  error->setFilePath(message->file());
  error->setFunctionName(message->function());
  error->setLineNumber(message->line());
  error->setRawFormatString(message->format());
  error->setErrorMessage(message->formattedString());

  // The recursive lock lets a block that reports again on this thread re-enter. The count rises
  // after the block returns, whichever block ran.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  XLMErrorHandlerBlock block = errorHandlerBlock();
  if (block) {
    block(error);
  } else {
    defaultErrorHandlerBlock()(error);
  }
  ++error_count_;
}

void XLMErrorHandler::registerErrorHandlerBlock(XLMErrorHandlerBlock block) {
  if (!block) {
    XLM_REPORT_FAULT("|errorHandlerBlock| cannot be nil!.");
    return;
  }
  // Checking and setting under one lock means two racing registrations cannot both install.
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    if (!block_) {
      block_ = std::move(block);
      installed = true;
    }
  }
  // Reported outside the block lock: the report reaches this handler and reads the block.
  if (!installed) XLM_REPORT_FAULT("An ErrorHandlerBlock was already set!.");
}

void XLMErrorHandler::resetAfterTest() {
  auto shared = sharedInstance();
  shared->setErrorHandlerBlock(nullptr);
  shared->setErrorCount(0);
}

int32_t XLMErrorHandler::errorCountInBlock(const std::function<void()>& block) {
  return CountErrorsIn(block, "XLMErrorHandler::errorCountInBlock");
}

int32_t XLMErrorHandler::CountErrorsIn(const std::function<void()>& block, const char* call) {
  // Refused before the installed block is swapped out, which it would not get back.
  platform::objc::RequireArgument(block, call, "block");
  auto shared = sharedInstance();
  int32_t before = shared->errorCount();
  XLMErrorHandlerBlock installed = shared->errorHandlerBlock();
  // The silent block keeps the built-in assertion from firing for expected faults while the count
  // still rises. For example, a count of 3 before and two reports inside gives 5 after, so the
  // result is 2.
  shared->setErrorHandlerBlock([](const std::shared_ptr<XLMErrorDescription>&) {});
  block();
  shared->setErrorHandlerBlock(std::move(installed));
  return shared->errorCount() - before;
}

void XLMErrorHandler::assertBlockReportsError(const std::function<void()>& block) {
  if (CountErrorsIn(block, "XLMErrorHandler::assertBlockReportsError") == 0) {
    NSException::raise(kAssertionFailed, kExpectedError);
  }
}

void XLMErrorHandler::assertBlockDoesNotReportError(const std::function<void()>& block) {
  if (CountErrorsIn(block, "XLMErrorHandler::assertBlockDoesNotReportError") > 0) {
    NSException::raise(kAssertionFailed, kExpectedNoError);
  }
}
