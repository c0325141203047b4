// Null pointers and empty functions given to the notification centre, operation queues, keyed
// archives and user defaults: refused at the call, and what was there before goes on working.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_keyed_archiver.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/foundation/ns_operation_queue.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/null_argument_testing.h"

namespace {

using NoteRef = const std::shared_ptr<NSNotification>&;

// An archived class whose bytes may be given as a null pointer.
class Blob : public NSSecureCoding {
 public:
  static std::string className() { return "NullArgumentBlob"; }
  static std::shared_ptr<Blob> initWithCoder(NSCoder* coder) {
    auto blob = std::make_shared<Blob>();
    blob->bytes = coder->decodeBytesForKey("bytes");
    return blob;
  }
  void encodeWithCoder(NSCoder* coder) const override {
    coder->encodeBytes(null_bytes ? nullptr : bytes.data(), bytes.size(), "bytes");
  }
  std::string classForCoder() const override { return className(); }

  NSCodingData bytes;
  bool null_bytes = false;
};

// The same bytes back through an archive: archiving and decoding still work.
NSCodingData RoundTrip(const NSCodingData& bytes) {
  auto blob = std::make_shared<Blob>();
  blob->bytes = bytes;
  std::shared_ptr<NSError> error;
  auto data = NSKeyedArchiver::archivedDataWithRootObject(blob, true, &error);
  if (!data) return {0xEE};
  // By name only: decoding uses the registration as it stands.
  auto back = std::dynamic_pointer_cast<Blob>(
      NSKeyedUnarchiver::unarchivedObjectOfClasses({Blob::className()}, *data, &error));
  return back != nullptr ? back->bytes : NSCodingData{0xEE};
}

// What each row is given: a centre with an observer of "Note", and an operation queue.
struct Fixture {
  Fixture() {
    platform::foundation::RegisterCodingClass<Blob>();
    center.addObserverForName("Note", nullptr, [this](NoteRef) { heard.push_back("before"); });
  }

  // Earlier and later observers hear the next post; the queue runs the next block; archives are
  // written and read.
  void ExpectStillWorking() {
    center.addObserverForName("Note", nullptr, [this](NoteRef) { heard.push_back("after"); });
    center.postNotificationName("Note");
    EXPECT_EQ(heard, (std::vector<std::string>{"before", "after"}));

    bool ran = false;
    queue->addOperationWithBlock([&] { ran = true; });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(ran);

    EXPECT_EQ(RoundTrip({1, 2, 3}), (NSCodingData{1, 2, 3}));
  }

  NSNotificationCenter center;
  std::shared_ptr<NSOperationQueue> queue = NSOperationQueue::init();
  std::vector<std::string> heard;
  int owner = 0;
};

using NullCase = platform::foundation::NullArgumentCase<Fixture>;

class FoundationNullArgumentTest : public ::testing::TestWithParam<NullCase> {};

TEST_P(FoundationNullArgumentTest, RefusedAtTheCallAndTheObjectGoesOn) {
  Fixture f;
  EXPECT_EQ(platform::foundation::RefusalOf([&] { GetParam().call(f); }), GetParam().error);
  f.ExpectStillWorking();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FoundationNullArgumentTest,
    ::testing::Values(
        NullCase{"AddObserverForNameEmptyBlock",
                 [](Fixture& f) { f.center.addObserverForName("Note", nullptr, {}); },
                 "NSNotificationCenter::addObserverForName: block must not be empty"},
        NullCase{"AddObserverEmptyBlock",
                 [](Fixture& f) { f.center.addObserver(&f.owner, {}, "Note", nullptr); },
                 "NSNotificationCenter::addObserver: block must not be empty"},
        NullCase{"AddObserverNullObserver",
                 [](Fixture& f) {
                   f.center.addObserver(
                       nullptr, [](NoteRef) {}, "Note", nullptr);
                 },
                 "NSNotificationCenter::addObserver: observer must not be null"},
        NullCase{"AddOperationEmptyBlock", [](Fixture& f) { f.queue->addOperationWithBlock({}); },
                 "NSOperationQueue::addOperationWithBlock: block must not be empty"},
        NullCase{"RegisterCodingClassEmptyInit",
                 [](Fixture&) {
                   // Under the name of a class in use: the registration it would replace stays.
                   platform::foundation::RegisterCodingClass(
                       platform::foundation::CodingClass{Blob::className(), true, {}});
                 },
                 "RegisterCodingClass: codingClass.initWithCoder must not be empty"},
        NullCase{"EncodeNullBytes",
                 [](Fixture&) {
                   auto blob = std::make_shared<Blob>();
                   blob->bytes = {1, 2};
                   blob->null_bytes = true;
                   std::shared_ptr<NSError> error;
                   NSKeyedArchiver::archivedDataWithRootObject(blob, true, &error);
                 },
                 "NSCoder::encodeBytes: bytes must not be null"},
        NullCase{"UserDefaultsNullSuite", [](Fixture&) { NSUserDefaults defaults(nullptr); },
                 "NSUserDefaults::NSUserDefaults: suite must not be null"}),
    platform::foundation::NullArgumentCaseName());

// The nulls that mean something: any sender, nothing to remove, nothing to post, no bytes.
TEST(FoundationNullArgumentTest, AllowedNullsMeanWhatTheHeadersSay) {
  Fixture f;
  auto sender = std::make_shared<int>(1);
  std::vector<std::string> heard;
  f.center.addObserverForName("Other", nullptr, [&](NoteRef) { heard.push_back("any sender"); });
  f.center.removeObserver(std::shared_ptr<NSNotificationObserverToken>());
  f.center.removeObserver(static_cast<const void*>(nullptr));
  f.center.postNotification(nullptr);
  f.center.postNotificationName("Other", sender);
  f.center.postNotificationName("Other", nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"any sender", "any sender"}));

  auto blob = std::make_shared<Blob>();
  blob->null_bytes = true;  // with no bytes: empty data
  std::shared_ptr<NSError> error;
  auto data = NSKeyedArchiver::archivedDataWithRootObject(blob, true, &error);
  ASSERT_TRUE(data.has_value());
  auto back = NSKeyedUnarchiver::unarchivedObjectOfClass<Blob>(*data, &error);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->bytes.empty());
  f.ExpectStillWorking();
}

// Coders made with their public constructors: the archiver refuses to write, the unarchiver
// reads nothing.
TEST(FoundationNullArgumentTest, CodersFromTheirConstructorsRefuseOrReadNothing) {
  NSKeyedArchiver archiver(false);
  EXPECT_THROW(archiver.encodeInt64(1, "value"), std::logic_error);
  EXPECT_THROW(archiver.encodeObject(std::string("text"), "value"), std::logic_error);
  EXPECT_EQ(archiver.error(), nullptr);

  NSKeyedUnarchiver unarchiver(true);
  EXPECT_FALSE(unarchiver.containsValueForKey("value"));
  EXPECT_EQ(unarchiver.decodeInt64ForKey("value"), 0);
  EXPECT_EQ(unarchiver.decodeObjectOfClass<Blob>("value"), nullptr);
  EXPECT_EQ(unarchiver.error(), nullptr);
}

}  // namespace
