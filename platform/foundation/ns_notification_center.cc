/*
 * Defines the notification name constants and the centre's registration, removal and delivery.
 * Registering builds a token and appends it to `observers_` under `mutex_`, so `observers_` stays
 * in registration order. Removal sets the token's `removed_` flag and erases it under the same
 * lock. A post copies the matching tokens while holding the lock, then calls their blocks without
 * it. Each block is checked against `removed_` just before it runs.
 */
#include "platform/foundation/ns_notification_center.h"

#include <algorithm>
#include <utility>

#include "platform/objc/null_argument.h"

// Each constant's value is the spelling of its own identifier, so a name posted from anywhere
// equals the constant.
#define QM_NOTIFICATION_NAME(name) const char* const name = #name
QM_NOTIFICATION_NAME(NSSystemTimeZoneDidChangeNotification);
QM_NOTIFICATION_NAME(UIApplicationDidEnterBackgroundNotification);
QM_NOTIFICATION_NAME(UIApplicationWillEnterForegroundNotification);
QM_NOTIFICATION_NAME(UIApplicationWillTerminateNotification);
QM_NOTIFICATION_NAME(UIApplicationSignificantTimeChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityVoiceOverStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityAssistiveTouchStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityShakeToUndoDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilitySwitchControlStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityClosedCaptioningStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityBoldTextStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityDarkerSystemColorsStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityGrayscaleStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityGuidedAccessStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityInvertColorsStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityMonoAudioStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilityReduceMotionStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilitySpeakScreenStatusDidChangeNotification);
QM_NOTIFICATION_NAME(UIAccessibilitySpeakSelectionStatusDidChangeNotification);
#undef QM_NOTIFICATION_NAME

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter() {
  // The shared pointer is allocated and never deleted, so the centre outlives static destruction;
  // every call returns a copy of that one pointer.
  static auto* center = new std::shared_ptr<NSNotificationCenter>(
      std::make_shared<NSNotificationCenter>());
  return *center;
}

std::shared_ptr<NSNotificationObserverToken> NSNotificationCenter::addObserverForName(
    const std::string& name, const void* object, NSNotificationBlock block) {
  // The check comes before the token is built or the lock taken, so a refused block leaves
  // `observers_` unchanged.
  platform::objc::RequireArgument(block, "NSNotificationCenter::addObserverForName", "block");
  // A null owner means `removeObserver(const void*)`, which returns early on null, never matches
  // tokens of this form.
  auto token = std::make_shared<NSNotificationObserverToken>(name, object, nullptr,
                                                             std::move(block));
  base::MutexLock lock(&mutex_);
  observers_.push_back(token);
  return token;
}

void NSNotificationCenter::addObserver(const void* observer, NSNotificationBlock block,
                                       const std::string& name, const void* object) {
  platform::objc::RequireArgument(observer, "NSNotificationCenter::addObserver", "observer");
  platform::objc::RequireArgument(block, "NSNotificationCenter::addObserver", "block");
  auto token = std::make_shared<NSNotificationObserverToken>(name, object, observer,
                                                             std::move(block));
  base::MutexLock lock(&mutex_);
  observers_.push_back(std::move(token));
}

void NSNotificationCenter::removeObserver(
    const std::shared_ptr<NSNotificationObserverToken>& token) {
  if (token == nullptr) return;
  base::MutexLock lock(&mutex_);
  auto it = std::find(observers_.begin(), observers_.end(), token);
  if (it == observers_.end()) return;
  // The flag is set under the lock before erasing, so a post that already copied this token into
  // its snapshot skips it.
  token->removed_.store(true);
  observers_.erase(it);
}

void NSNotificationCenter::removeObserver(const void* observer) {
  if (observer == nullptr) return;
  base::MutexLock lock(&mutex_);
  // Removes every token of `observer` and keeps the others in order; each removed token is flagged
  // for posts already under way.
  std::erase_if(observers_, [observer](const std::shared_ptr<NSNotificationObserverToken>& t) {
    if (t->owner_ != observer) return false;
    t->removed_.store(true);
    return true;
  });
}

void NSNotificationCenter::postNotificationName(const std::string& name,
                                                std::shared_ptr<void> object,
                                                NSNotificationUserInfo userInfo) {
  postNotification(
      std::make_shared<NSNotification>(name, std::move(object), std::move(userInfo)));
}

void NSNotificationCenter::postNotification(const std::shared_ptr<NSNotification>& notification) {
  // Deliver to a snapshot taken under the lock; the blocks run without it, so they may
  // register, remove and post.
  if (notification == nullptr) return;
  std::vector<std::shared_ptr<NSNotificationObserverToken>> matching;
  {
    base::MutexLock lock(&mutex_);
    for (const auto& token : observers_) {
      // An empty token name matches every post; otherwise the names must be equal.
      if (!token->name_.empty() && token->name_ != notification->name()) continue;
      // The sender is compared by address with the posted object's raw pointer; a post with a null
      // object reaches only tokens with a null sender.
      if (token->sender_ != nullptr && token->sender_ != notification->object().get()) continue;
      matching.push_back(token);
    }
  }
  for (const auto& token : matching) {
    // A token removed after the snapshot is skipped here; one added after it is not in `matching`,
    // so it first runs on the next post.
    if (token->removed_.load()) continue;
    token->block_(notification);
  }
}
