// Null pointers and empty functions handed to the infrastructure's installed calls, one row each:
// the call either works with the documented meaning (or makes its documented fault report) or
// refuses at once with a std::invalid_argument naming the call and the parameter. Each row then
// uses the object where the null would have been used.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/account_id.h"
#include "infra/error_handler.h"
#include "infra/log_callstack.h"
#include "infra/log_metadata.h"
#include "infra/log_multiplexer.h"
#include "infra/provider.h"
#include "infra/rerouting_shared_logger.h"
#include "infra/srl_entities.h"
#include "infra/srl_registry.h"
#include "infra/srl_test_util.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/runtime.h"
#include "platform/utility/base_logger.h"

namespace {

using infra::testing::ReportsIn;
using platform::objc::Class;
using platform::objc::NullArgumentOutcome;
using platform::objc::Protocol;

// Registered once at static initialization; the class has no superclass and conforms to the
// protocol, giving the SRL rows a real type to bind.
const Protocol* const kNullProto = platform::objc::RegisterProtocol("NullArgumentsProto", {});
const Class* const kNullClass =
    platform::objc::RegisterClass("NullArgumentsClass", nullptr, {kNullProto});

// Reports the registered class, so objects made by the rows' factories have the type that `type`
// describes.
class Instance : public platform::objc::Object {
 public:
  const Class* objcClass() const override { return kNullClass; }
};

// Keeps every delivered message in arrival order so a row can count deliveries and inspect them.
class Recorder : public ZRBSyncLogger {
 public:
  void logWithMessage(const std::shared_ptr<ZRBLogMessage>& message) override {
    messages.push_back(message);
  }
  std::vector<std::shared_ptr<ZRBLogMessage>> messages;
};

// `expected` is either "works" or the exact refusal text that the call's std::invalid_argument
// carries.
struct Row {
  std::string name;
  std::function<void()> call;
  std::string expected;
};

TEST(InfraNullArgumentsTest, EachNullWorksAsDocumentedOrIsRefusedAtTheCall) {
  // `type`, `key` and `make` are shared by the rows that capture by reference; they outlive every
  // call because the loop runs inside this test.
  const auto type = SRLClassType::initWithClass(kNullClass);
  const auto key = SRLAPIKey::initWithIdentifier("null-arguments", type, nullptr);
  const SRLFactoryBlock make = [](const std::shared_ptr<SRLAccountID>&) -> SRLInstance {
    return std::make_shared<Instance>();
  };
  const std::vector<Row> rows = {
      {"KJPProvider constructor, empty block",
       [] { KJPProvider<int> provider{KJPProvider<int>::Block()}; },
       "KJPProvider::KJPProvider: block must not be empty"},
      {"ZRBLogAddressCallstack constructor, null buffer",
       [] { ZRBLogAddressCallstack stack(nullptr, 3, 0); },
       "ZRBLogAddressCallstack::ZRBLogAddressCallstack: buffer must not be null"},
      {"ZRBLogAddressCallstack constructor, first kept frame past the captured ones",
       [] { ZRBLogAddressCallstack stack(std::make_unique<void*[]>(2), 2, 3); },
       "ZRBLogAddressCallstack::ZRBLogAddressCallstack: firstKept must not exceed capturedCount"},
      {"ZRBLogAddressCallstack constructor, first kept frame just past the captured ones: none "
       "kept",
       [] {
         // A first kept frame equal to the captured count is allowed and keeps zero frames, while
         // one past it, as in the row above, is refused.
         ZRBLogAddressCallstack stack(std::make_unique<void*[]>(3), 3, 3);
         EXPECT_EQ(stack.frameCount(), 0u);
         int visited = 0;
         // No frames means the block must never be called.
         stack.enumerateAddressesWithBlock([&](void*, uint64_t, bool*) { ++visited; });
         EXPECT_EQ(visited, 0);
       },
       "works"},
      {"ZRBLogAddressCallstack::enumerateAddressesWithBlock, empty block",
       [] {
         ZRBLogAddressCallstack stack(std::make_unique<void*[]>(2), 2, 0);
         stack.enumerateAddressesWithBlock({});
       },
       "ZRBLogAddressCallstack::enumerateAddressesWithBlock: block must not be empty"},
      {"ZRBLogMetadata constructor, null values: left out as by initWithProperties",
       [] {
         // Null values given straight to the constructor are dropped as by initWithProperties,
         // leaving an empty map equal to init().
         ZRBLogMetadata metadata({{ZRBLogMetadataCause, std::shared_ptr<NSError>()},
                                  {ZRBLogMetadataCallstack, std::shared_ptr<ZRBLogCallstack>()}});
         EXPECT_TRUE(metadata.properties().empty());
         EXPECT_TRUE(metadata.isEqual(ZRBLogMetadata::init().get()));
       },
       "works"},
      {"ZRBReroutingSharedLogger constructor, null multiplexer",
       [] { ZRBReroutingSharedLogger logger(nullptr, nullptr); },
       "ZRBReroutingSharedLogger::ZRBReroutingSharedLogger: multiplexer must not be null"},
      {"ZRBReroutingSharedLogger constructor, null stack-trace filter: no call stack, and the "
       "multiplexer no longer forwards",
       [] {
         auto multiplexer = ZRBLogMultiplexer::init();
         auto recorder = std::make_shared<Recorder>();
         multiplexer->addSyncLogger(recorder);
         platform::utility::BaseLoggerCapture base;
         // The null stack-trace filter is accepted; building the rerouting logger stops the
         // multiplexer's forwarding, so the base logger capture stays empty.
         ZRBReroutingSharedLogger logger(multiplexer, nullptr);
         // This one message reaches the recorder with no call stack and with "%@" expanded to
         // "text".
         logger.logInternal("f", "%@", {"text"}, 3);
         EXPECT_TRUE(base.lines().empty());
         ASSERT_EQ(recorder->messages.size(), 1u);
         EXPECT_EQ(recorder->messages[0]->callstack(), nullptr);
         EXPECT_EQ(recorder->messages[0]->formattedString(), "text");
         // A null sink and a null message are both ignored, so the recorder still holds exactly
         // one message.
         multiplexer->addSyncLogger(nullptr);
         multiplexer->logWithMessage(nullptr);
         EXPECT_EQ(recorder->messages.size(), 1u);
       },
       "works"},
      {"XLMErrorHandler::errorCountInBlock, empty block: the installed block stays",
       [] {
         int reports = 0;
         std::string outcome;
         ReportsIn([&] {
           auto handler = XLMErrorHandler::sharedInstance();
           auto recording = handler->errorHandlerBlock();
           // Wraps the installed handler to count reports while still passing each one to the
           // recording handler, so ReportsIn keeps seeing them.
           handler->setErrorHandlerBlock([&](const auto& error) {
             ++reports;
             recording(error);
           });
           // The refusal is captured here instead of escaping, so the row can go on to check that
           // the handler installed before it still runs.
           outcome = NullArgumentOutcome([] { XLMErrorHandler::errorCountInBlock({}); });
           // Exactly one report must pass through the wrapper, showing the refused call left the
           // installed block in place.
           XLM_REPORT_FAULT("after the refusal");
           // Restores the recording handler before ReportsIn ends so later rows see the handler
           // they started with.
           handler->setErrorHandlerBlock(recording);
         });
         EXPECT_EQ(reports, 1);
         // Rethrows the captured refusal so that the loop's outer check compares the same text
         // against `expected`.
         if (outcome != "works") throw std::invalid_argument(outcome);
       },
       "XLMErrorHandler::errorCountInBlock: block must not be empty"},
      {"XLMErrorHandler::assertBlockReportsError, empty block",
       [] { XLMErrorHandler::assertBlockReportsError({}); },
       "XLMErrorHandler::assertBlockReportsError: block must not be empty"},
      {"XLMErrorHandler::assertBlockDoesNotReportError, empty block",
       [] { XLMErrorHandler::assertBlockDoesNotReportError({}); },
       "XLMErrorHandler::assertBlockDoesNotReportError: block must not be empty"},
      {"XLMEmailAccountId::initWithCoder, null coder",
       [] { XLMEmailAccountId::initWithCoder(nullptr); },
       "XLMEmailAccountId::initWithCoder: coder must not be null"},
      {"XLMHollinAccountId::initWithCoder, null coder",
       [] { XLMHollinAccountId::initWithCoder(nullptr); },
       "XLMHollinAccountId::initWithCoder: coder must not be null"},
      {"XLMPhoneAccountId::encodeWithCoder, null coder",
       [] { XLMPhoneAccountId::initWithPhoneNumber("5")->encodeWithCoder(nullptr); },
       "XLMPhoneAccountId::encodeWithCoder: coder must not be null"},
      {"XLMNoAccountId::initWithCoder, null coder: the no-account value",
       [] { EXPECT_EQ(XLMNoAccountId::initWithCoder(nullptr), XLMNoAccountId::sharedInstance()); },
       "works"},
      {"SRLClassType constructor, null class", [] { SRLClassType type(nullptr); },
       "SRLClassType::SRLClassType: cls must not be null"},
      {"SRLProtocolType constructor, null protocol", [] { SRLProtocolType type(nullptr); },
       "SRLProtocolType::SRLProtocolType: p must not be null"},
      {"SRLClassProtocolType constructor, null class",
       [] { SRLClassProtocolType type(kNullProto, nullptr); },
       "SRLClassProtocolType::SRLClassProtocolType: cls must not be null"},
      {"SRLAPI constructor, null key", [] { SRLAPI api(nullptr, 0, 0); },
       "SRLAPI::SRLAPI: apiKey must not be null"},
      {"SRLImplementationConfiguration constructor, null type",
       [] { SRLImplementationConfiguration configuration(nullptr, true); },
       "SRLImplementationConfiguration::SRLImplementationConfiguration: instanceType must not be "
       "null"},
      {"SRLImplementationAPIDependency constructor, null API",
       [] { SRLImplementationAPIDependency dependency(nullptr, false, nullptr); },
       "SRLImplementationAPIDependency::SRLImplementationAPIDependency: api must not be null"},
      {"SRLImplementation constructor, null type",
       [&] { SRLImplementation implementation(nullptr, 0, 0, make, std::nullopt, nullptr, false); },
       "SRLImplementation::SRLImplementation: instanceType must not be null"},
      {"SRLAPIKey::initWithCoder, null coder", [] { SRLAPIKey::initWithCoder(nullptr); },
       "SRLAPIKey::initWithCoder: coder must not be null"},
      {"SRLMemoizingScope::instanceOfType, null type; the scope still serves",
       [&] {
         auto scope = SRLMemoizingScope::init();
         // The refusal is kept aside so the row can still show that the scope serves `type`
         // afterwards.
         const std::string outcome = NullArgumentOutcome(
             [&] { scope->instanceOfType(nullptr, [] { return std::make_shared<Instance>(); }); });
         EXPECT_NE(scope->instanceOfType(type, [] { return std::make_shared<Instance>(); }),
                   nullptr);
         // Both calls with an empty factory must give the same object, served from what the scope
         // kept at the call above.
         EXPECT_EQ(scope->instanceOfType(type, {}), scope->instanceOfType(type, {}));
         if (outcome != "works") throw std::invalid_argument(outcome);
       },
       "SRLMemoizingScope::instanceOfType: type must not be null"},
      {"SRLRegistry::scopedBlock, empty factory or null scoped type: a lookup answers none",
       [&] {
         auto registry = SRLRegistry::initPrivate();
         // An empty factory or a null scoped type yields an empty block for both lifetimes and
         // both scopes tried.
         EXPECT_FALSE(registry->scopedBlock({}, type, SRLScopeApp, SRLLifetimeScoped));
         EXPECT_FALSE(registry->scopedBlock({}, type, SRLScopeApp, SRLLifetimeUnscoped));
         EXPECT_FALSE(registry->scopedBlock(make, nullptr, SRLScopeAccount, SRLLifetimeScoped));
         // Registers an implementation whose factory is the empty block, so the app-scoped lookup
         // below must answer none rather than fail.
         registry->internalRegisterServiceAPI(
             SRLAPI::initWithAPIKey(key, SRLBindingTypeSingle, SRLScopeApp),
             SRLImplementation::initWithInstanceType(
                 type, SRLLifetimeScoped, SRLScopeApp,
                 registry->scopedBlock({}, type, SRLScopeApp, SRLLifetimeScoped), std::nullopt,
                 nullptr, false));
         EXPECT_EQ(registry->internalOptionalAppScopedService(key), nullptr);
       },
       "works"},
      {"SRLRegistry, null instance type, key and table record",
       [] {
         auto registry = SRLRegistry::initPrivate();
         // Null inputs to these internal registry calls must raise no reports at all, which
         // ReportsIn returning an empty list shows.
         EXPECT_TRUE(ReportsIn([&] {
                       EXPECT_EQ(registry->internalImplementationConfigForInstanceType(nullptr),
                                 nullptr);
                       EXPECT_FALSE(registry->lazilyRegisterBindingsForAPIKey(nullptr));
                       registry->registerBindingsForAPIData(nullptr, true);
                     }).empty());
         // The null table record registers nothing, so the single-binding table stays empty.
         EXPECT_TRUE(registry->registrySingle().empty());
       },
       "works"},
      {"SRLRegistry::overrideSharedInstance, null registry",
       [] {
         const std::string outcome =
             NullArgumentOutcome([] { SRLRegistry::overrideSharedInstance(nullptr); });
         // After a refused override the registry still hands out a shared instance.
         EXPECT_NE(SRLRegistry::sharedInstance(), nullptr);
         if (outcome != "works") throw std::invalid_argument(outcome);
       },
       "SRLRegistry::overrideSharedInstance: registry must not be null"},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message, since all rows share this one test.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NullArgumentOutcome(row.call), row.expected);
  }
}

}  // namespace
