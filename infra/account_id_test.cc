/*
 * Unit tests of the account id kinds (e-mail, phone, Hollin and the shared no-account value)
 * through their SRLAccountID interface. They cover equality across kinds and classes, hashes,
 * descriptions, copies, archive round trips and the decoding of archives with an empty identifier.
 * Each test runs in AccountIdTest, whose SetUp installs an error handler block that records each
 * fault reaching the shared handler in faults_. A test can then assert how many faults a call
 * reported and what they said. One test clears that block on purpose to see the banner that
 * XLMErrorHandler's built-in block produces instead.
 */
#include "infra/account_id.h"

#include <memory>
#include <string>
#include <type_traits>

#include "gtest/gtest.h"
#include "infra/error_handler.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/utility/base_logger.h"

namespace {

// A Hollin id of another class: equal to XLMHollinAccountId when both texts agree.
class OtherHollin : public ZRBHollinAccountID {
 public:
  // Only the two texts matter to the tests; isEqual here answers true only for the object itself,
  // so the rows ask equality of the XLMHollinAccountId side.
  OtherHollin(std::string identifier, std::string hollin)
      : identifier_(std::move(identifier)), hollin_(std::move(hollin)) {}
  std::string identifier() const override { return identifier_; }
  std::string hollinID() const override { return hollin_; }
  std::shared_ptr<SRLAccountID> copy() const override { return nullptr; }
  bool isEqual(const SRLAccountID* other) const override { return other == this; }
  uint64_t hash() const override { return 0; }
  std::string description() const override { return ""; }
  void encodeWithCoder(NSCoder*) const override {}
  std::string classForCoder() const override { return "OtherHollin"; }

 private:
  std::string identifier_;
  std::string hollin_;
};

class AccountIdTest : public ::testing::Test {
 protected:
  // registerHandler comes first so the shared handler is already a sink of the log multiplexer.
  // resetAfterTest then clears any block and count left by an earlier test, and
  // setErrorHandlerBlock replaces the block without the refusal that registerErrorHandlerBlock
  // gives a second block.
  void SetUp() override {
    XLMErrorHandler::registerHandler();
    XLMErrorHandler::resetAfterTest();
    XLMErrorHandler::sharedInstance()->setErrorHandlerBlock(
        [this](const std::shared_ptr<XLMErrorDescription>& error) { faults_.push_back(error); });
  }
  // Needed because the installed block captures this: if it stayed installed, a later fault would
  // push into a destroyed fixture.
  void TearDown() override { XLMErrorHandler::resetAfterTest(); }

  std::vector<std::shared_ptr<XLMErrorDescription>> faults_;
  platform::utility::BaseLoggerCapture base_log_;
};

TEST_F(AccountIdTest, EqualityHashCopyAndDescription) {
  auto email = XLMEmailAccountId::initWithEmail("a@b.c");
  auto hollin = XLMHollinAccountId::initWithHollinId("42");
  auto phone = XLMPhoneAccountId::initWithPhoneNumber("a@b.c");
  auto none = XLMNoAccountId::sharedInstance();
  OtherHollin other_hollin("42", "42");
  OtherHollin half_hollin("42", "43");
  // One equality case: a->isEqual(b) is expected to give `equal`, and b may be null.
  struct Row {
    const char* name;
    const SRLAccountID* a;
    const SRLAccountID* b;
    bool equal;
  };
  auto same_email = XLMEmailAccountId::initWithEmail("a@b.c");
  auto same_phone = XLMPhoneAccountId::initWithPhoneNumber("a@b.c");
  auto same_hollin = XLMHollinAccountId::initWithHollinId("42");
  // E-mail and phone ids are built from the same text, so these rows show that the kind, not only
  // the text, decides equality. Another class is expected to equal a Hollin id only when both its
  // identifier and hollinID match.
  const Row rows[] = {
      {"email_same_text", email.get(), same_email.get(), true},
      {"email_vs_phone_same_text", email.get(), phone.get(), false},
      {"phone_same_text", phone.get(), same_phone.get(), true},
      {"hollin_same_id", hollin.get(), same_hollin.get(), true},
      {"hollin_other_class_both_texts", hollin.get(), &other_hollin, true},
      {"hollin_other_class_one_text", hollin.get(), &half_hollin, false},
      {"hollin_vs_email", hollin.get(), email.get(), false},
      {"no_account_itself", none.get(), XLMNoAccountId::sharedInstance().get(), true},
      {"no_account_vs_email", none.get(), email.get(), false},
      {"against_null", email.get(), nullptr, false},
  };
  // The row name is streamed so a failing case can be told apart.
  for (const Row& row : rows) EXPECT_EQ(row.a->isEqual(row.b), row.equal) << row.name;

  const std::hash<std::string> text_hash;
  EXPECT_EQ(email->hash(), text_hash("a@b.c"));
  EXPECT_EQ(phone->hash(), text_hash("a@b.c"));
  // The Hollin hash is expected to be the text hash plus 2657, with unsigned wrap on overflow, so
  // it differs from an e-mail or phone id of the same text.
  EXPECT_EQ(hollin->hash(), text_hash("42") + 2657);
  EXPECT_EQ(none->hash(), 6389u);

  EXPECT_EQ(email->description(), "Email AccountId: a@b.c");
  EXPECT_EQ(hollin->description(), "Hollin AccountId: 42");
  EXPECT_EQ(phone->description(), "Phone AccountId: a@b.c");
  EXPECT_EQ(none->description(), "No Account Id");
  EXPECT_EQ(none->identifier(), "NO_ACCOUNT");
  EXPECT_EQ(hollin->hollinId(), "42");
  EXPECT_EQ(email->email(), "a@b.c");

  // Copies: the Hollin and no-account values are themselves, the others new and equal.
  EXPECT_EQ(hollin->copy().get(), hollin.get());
  EXPECT_EQ(none->copy().get(), none.get());
  // E-mail and phone copies must be new objects that are still equal to the original; the casts
  // give the initializer list one element type.
  for (const SRLAccountID* value : {static_cast<const SRLAccountID*>(email.get()),
                                    static_cast<const SRLAccountID*>(phone.get())}) {
    auto copy = value->copy();
    EXPECT_NE(copy.get(), value);
    EXPECT_TRUE(copy->isEqual(value)) << value->description();
  }
  // None of the calls above may report a fault.
  EXPECT_TRUE(faults_.empty());
}

// Stands for `{}`, as a host reaches a constructor whose parameter type it cannot name
// (XLMNoAccountId's): XLMNoAccountId id({}).
struct Braces {
  // Converts to any empty class type as a value-initialised object; the constraint rules out types
  // that carry data.
  template <class T>
  requires std::is_empty_v<T>
  operator T() const {  // NOLINT(google-explicit-constructor): it stands for {}
    return T{};
  }
};

// `copy` of an id of kind T, made from `argument`, kept by value and then in a unique_ptr:
// `outcome`, and a copy that works is a new, equal object. The id stays as it was.
template <typename T, typename Argument>
void CopyKeptBothWays(const Argument& argument, const std::string& outcome) {
  // Neither object is owned by a shared_ptr, which is the case the test is about.
  T by_value(argument);
  std::unique_ptr<T> in_unique_ptr(new T(argument));
  for (T* id : {&by_value, in_unique_ptr.get()}) {
    SCOPED_TRACE(id == &by_value ? "by value" : "in a unique_ptr");
    const std::string before = id->description();
    std::shared_ptr<SRLAccountID> copy;
    // `outcome` is compared to what NotOwnedOutcome reports for the call: "works", or the refusing
    // operation's name such as XLMHollinAccountId::copy.
    EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { copy = id->copy(); }), outcome);
    // A refusal must leave copy null, and only a working copy is non-null.
    EXPECT_EQ(copy != nullptr, outcome == "works");
    if (copy != nullptr) {
      EXPECT_NE(copy.get(), id);
      EXPECT_TRUE(copy->isEqual(id));
    }
    // Copying, or refusing to copy, must not change the id.
    EXPECT_EQ(id->description(), before);
  }
}

// An id no shared_ptr owns: a Hollin id or the no-account value, whose copy is itself, refuses
// to copy, naming its own class; the kinds that copy into a new object copy.
TEST_F(AccountIdTest, AnIdNoSharedPtrOwnsCopiesOnlyIntoANewObject) {
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  // The no-account constructor gets Braces() because its parameter type is not named here.
  const std::vector<Case> cases = {
      {"Hollin",
       [] { CopyKeptBothWays<XLMHollinAccountId>(std::string("42"), "XLMHollinAccountId::copy"); }},
      {"no account", [] { CopyKeptBothWays<XLMNoAccountId>(Braces(), "XLMNoAccountId::copy"); }},
      {"e-mail", [] { CopyKeptBothWays<XLMEmailAccountId>(std::string("a@b.c"), "works"); }},
      {"phone", [] { CopyKeptBothWays<XLMPhoneAccountId>(std::string("5"), "works"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  // Refusals to copy are not fault reports, so faults_ stays empty.
  EXPECT_TRUE(faults_.empty());
}

TEST_F(AccountIdTest, EmptyPhoneNumberIsOneFault) {
  // An empty phone number gives null and exactly one fault. The recorded file path is the full
  // path, while the banner checked in the last test shows only its last piece.
  EXPECT_EQ(XLMPhoneAccountId::initWithPhoneNumber(""), nullptr);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_EQ(faults_[0]->errorMessage(), "|phoneNumber| cannot be nil/empty");
  EXPECT_EQ(faults_[0]->functionName(), "XLMPhoneAccountId::initWithPhoneNumber");
  EXPECT_EQ(faults_[0]->filePath(), "infra/account_id.cc");
}

// Archives `value` with secure coding required and decodes it as T. An archiving failure is an
// expectation failure and gives null, so callers check the pointers before use.
template <typename T>
std::shared_ptr<T> RoundTrip(const std::shared_ptr<NSCoding>& value) {
  std::shared_ptr<NSError> error;
  auto data = NSKeyedArchiver::archivedDataWithRootObject(value, true, &error);
  EXPECT_TRUE(data.has_value()) << (error ? error->description() : "");
  if (!data) return nullptr;
  auto back = NSKeyedUnarchiver::unarchivedObjectOfClass<T>(*data, &error);
  EXPECT_EQ(error, nullptr) << error->description();
  return back;
}

TEST_F(AccountIdTest, ArchiveRoundTrips) {
  auto email = XLMEmailAccountId::initWithEmail("a@b.c");
  auto hollin = XLMHollinAccountId::initWithHollinId("42");
  auto phone = XLMPhoneAccountId::initWithPhoneNumber("+1 555");
  auto email_back = RoundTrip<XLMEmailAccountId>(email);
  auto hollin_back = RoundTrip<XLMHollinAccountId>(hollin);
  auto phone_back = RoundTrip<XLMPhoneAccountId>(phone);
  auto none_back = RoundTrip<XLMNoAccountId>(XLMNoAccountId::sharedInstance());
  // none_back is not checked here because it is compared by pointer below.
  ASSERT_TRUE(email_back && hollin_back && phone_back);
  EXPECT_TRUE(email_back->isEqual(email.get()));
  EXPECT_TRUE(hollin_back->isEqual(hollin.get()));
  EXPECT_TRUE(phone_back->isEqual(phone.get()));
  // Decoding the no-account value must give the shared instance itself, not a new object.
  EXPECT_EQ(none_back, XLMNoAccountId::sharedInstance());
  EXPECT_TRUE(faults_.empty());
}

// An archive of the class with an empty identifier (the initializers accept empty texts).
template <typename T>
std::vector<uint8_t> EmptyArchive() {
  // Builds the object through its constructor with an empty text and dereferences the archive
  // unchecked, so archiving must succeed.
  std::shared_ptr<NSError> error;
  return *NSKeyedArchiver::archivedDataWithRootObject(std::make_shared<T>(""), true, &error);
}

TEST_F(AccountIdTest, ArchivesWithoutIdentifierDecodeToNull) {
  std::shared_ptr<NSError> error;
  EXPECT_EQ(NSKeyedUnarchiver::unarchivedObjectOfClass<XLMEmailAccountId>(
                EmptyArchive<XLMEmailAccountId>(), &error),
            nullptr);
  EXPECT_EQ(NSKeyedUnarchiver::unarchivedObjectOfClass<XLMPhoneAccountId>(
                EmptyArchive<XLMPhoneAccountId>(), &error),
            nullptr);
  EXPECT_TRUE(faults_.empty()) << "e-mail and phone decodings fail silently";
  // Only the Hollin decoding reports a fault for an empty identifier.
  EXPECT_EQ(NSKeyedUnarchiver::unarchivedObjectOfClass<XLMHollinAccountId>(
                EmptyArchive<XLMHollinAccountId>(), &error),
            nullptr);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_EQ(faults_[0]->errorMessage(), "Invalid hollin id found in archive");
  EXPECT_EQ(faults_[0]->functionName(), "XLMHollinAccountId::initWithCoder");
}

TEST_F(AccountIdTest, BuiltInBannerNamesTheHollinDecoding) {
  XLMErrorHandler::resetAfterTest();  // no block: the built-in one reports the assertion
  auto assertions = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  // While `scoped` lives, the test reads the built-in block's failure from `assertions`.
  platform::foundation::ScopedAssertionHandler scoped(assertions);
  std::shared_ptr<NSError> error;
  NSKeyedUnarchiver::unarchivedObjectOfClass<XLMHollinAccountId>(EmptyArchive<XLMHollinAccountId>(),
                                                                 &error);
  ASSERT_EQ(assertions->failures().size(), 1u);
  const std::string banner = assertions->failures()[0].description;
  // The banner shows only the last piece of the file path and puts the raw text after "says:".
  EXPECT_NE(banner.find("   in account_id.cc\n   in XLMHollinAccountId::initWithCoder\n   Line "),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find(" says:\n\n   Invalid hollin id found in archive\n\n\n"), std::string::npos);
}

}  // namespace
