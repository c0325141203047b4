/*
 * Tests for NSNotificationCenter that check which observers a post reaches and in what order. A
 * registration with an empty name or a null sender matches any post. Removing an observer while a
 * notification is being delivered takes effect at once, while an observer registered during
 * delivery is first called by the next post. Every registration made through the target form can
 * be removed in one call. The last test checks that blocks run on the posting thread and that the
 * center stands up to posts, registrations and removals from several threads at once.
 */
#include "platform/foundation/ns_notification_center.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using NoteRef = const std::shared_ptr<NSNotification>&;

TEST(NSNotificationCenterTest, DeliversInRegistrationOrderToMatchingNameAndSender) {
  NSNotificationCenter center;
  auto sender = std::make_shared<int>(1);
  auto other_sender = std::make_shared<int>(2);
  std::vector<std::string> calls;
  center.addObserverForName("A", nullptr, [&](NoteRef) { calls.push_back("a1"); });
  center.addObserverForName("B", nullptr, [&](NoteRef) { calls.push_back("b"); });
  // Matches only posts whose sender is `sender`, so the second post, from `other_sender`, skips
  // it.
  center.addObserverForName("A", sender.get(), [&](NoteRef) { calls.push_back("a-sender"); });
  // The empty name matches every post, so this observer also sees "C", which nothing else
  // registered for.
  center.addObserverForName("", nullptr, [&](NoteRef n) { calls.push_back("any:" + n->name()); });
  center.addObserverForName("A", nullptr, [&](NoteRef n) {
    calls.push_back("a2:" + std::any_cast<std::string>(n->userInfo().at("k")));
  });

  center.postNotificationName("A", sender, {{"k", std::string("v")}});
  // The "B" observer is skipped by name, and the other four are called in the order they were
  // registered, whatever their filters.
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a-sender", "any:A", "a2:v"}));

  calls.clear();
  center.postNotificationName("A", other_sender, {{"k", std::string("w")}});
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "any:A", "a2:w"}));

  calls.clear();
  center.postNotificationName("C");
  EXPECT_EQ(calls, (std::vector<std::string>{"any:C"}));
}

TEST(NSNotificationCenterTest, RemovalDuringDeliverySkipsRemovedObservers) {
  NSNotificationCenter center;
  std::vector<std::string> calls;
  std::shared_ptr<NSNotificationObserverToken> self_token, later_token;
  // Removes itself and a later observer, registers a new one and posts a nested notification, all
  // from inside its own block.
  self_token = center.addObserverForName("N", nullptr, [&](NoteRef) {
    calls.push_back("self");
    center.removeObserver(self_token);
    center.removeObserver(later_token);
    // Registered during delivery: first called by the next post.
    center.addObserverForName("N", nullptr, [&](NoteRef) { calls.push_back("added"); });
    // No lock is held while a block runs: a nested post is delivered at once.
    center.postNotificationName("Inner");
  });
  // Registered before the outer post, so the nested "Inner" post from the block above reaches it.
  center.addObserverForName("Inner", nullptr, [&](NoteRef) { calls.push_back("inner"); });
  center.addObserverForName("N", nullptr, [&](NoteRef) { calls.push_back("kept"); });
  later_token = center.addObserverForName("N", nullptr, [&](NoteRef) { calls.push_back("later"); });

  center.postNotificationName("N");
  // "later" was removed before its turn came, so it is skipped; "inner" comes before "kept"
  // because the nested post is delivered before the outer delivery goes on.
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "inner", "kept"}));

  calls.clear();
  center.postNotificationName("N");
  // "self" is gone, and "added" now runs after "kept" because it was registered after it.
  EXPECT_EQ(calls, (std::vector<std::string>{"kept", "added"}));

  // Removing again, or a null token, is harmless.
  center.removeObserver(self_token);
  center.removeObserver(std::shared_ptr<NSNotificationObserverToken>());
}

TEST(NSNotificationCenterTest, TargetFormRemovesEveryRegistrationOfTheObserver) {
  NSNotificationCenter center;
  int owner = 0, other_owner = 0;
  std::vector<std::string> calls;
  center.addObserver(&owner, [&](NoteRef) { calls.push_back("o1"); }, "N", nullptr);
  center.addObserver(&other_owner, [&](NoteRef) { calls.push_back("other"); }, "N", nullptr);
  // The empty name also matches "N", so this second registration of `owner` is called too.
  center.addObserver(&owner, [&](NoteRef) { calls.push_back("o2"); }, "", nullptr);
  center.postNotificationName("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"o1", "other", "o2"}));

  // One call removes both registrations made for `owner`, including the one with the empty name,
  // and leaves `other_owner` untouched.
  center.removeObserver(&owner);
  calls.clear();
  center.postNotificationName("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"other"}));
}

TEST(NSNotificationCenterTest, DeliversOnThePostingThreadWhileOthersRegisterAndRemove) {
  auto center = NSNotificationCenter::defaultCenter();
  // `defaultCenter()` answers the same shared object each time.
  ASSERT_EQ(center, NSNotificationCenter::defaultCenter());
  std::thread::id delivered_on;
  auto token =
      center->addObserverForName(UIApplicationWillTerminateNotification, nullptr,
                                 [&](NoteRef) { delivered_on = std::this_thread::get_id(); });
  std::thread::id poster_id;
  std::thread poster([&] {
    poster_id = std::this_thread::get_id();
    center->postNotificationName(UIApplicationWillTerminateNotification);
  });
  poster.join();
  // The block runs on the thread that posted, not on the thread that registered.
  EXPECT_EQ(delivered_on, poster_id);
  center->removeObserver(token);

  // Concurrent posts, registrations and removals (checked by the thread sanitizer).
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each of the 4 threads posts 200 times, 800 posts in all. Each post comes after its
        // thread's own registration and before that registration is removed.
        auto own = center->addObserverForName("stress", nullptr, [&](NoteRef) { ++delivered; });
        center->postNotificationName("stress");
        center->removeObserver(own);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each post reaches at least its own poster's registration.
  EXPECT_GE(delivered.load(), 800);
}

}  // namespace
