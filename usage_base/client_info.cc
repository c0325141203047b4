/*
 * Builds the ClientInfo message describing this app and device, and keeps a cache of the device's
 * accessibility settings that other threads can read. makeClientInfoInternal gathers the fields
 * that do not change into one static message and hands out copies. makeClientInfo then overwrites
 * country and language and adds accessibility state on each call. Accessibility answers come from
 * JQXUIKitAXUtils, whose 14 flags, initialized flag and mutex are shared by the main thread and
 * other threads. The main thread fills and refreshes the cache, either directly or through work
 * posted to the main queue.
 */
#include "usage_base/client_info.h"

#include <cstdlib>
#include <typeinfo>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/device.h"
#include "platform/foundation/ns_locale.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_accessibility.h"

namespace {

// Returns the Info.plist value only when it is held as std::string or const char*; any other type
// or a missing key gives nullopt.
std::optional<std::string> InfoString(const NSBundle& bundle, const std::string& key) {
  std::any value = bundle.objectForInfoDictionaryKey(key);
  if (const auto* text = std::any_cast<std::string>(&value)) return *text;
  if (const auto* text = std::any_cast<const char*>(&value)) return std::string(*text);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ClientInfo> JQXClientInfoMaker::makeClientInfoInternal() {
  // Built once per process by a function-local static and never freed; every caller gets a copy of
  // it, so editing one result never reaches the cache or another caller.
  static const ClientInfo* cached = [] {
    auto* info = new ClientInfo;
    info->set_client_type(ClientInfo::Ios);
    IosClientInfo* ios = info->mutable_ios_client_info();
    auto bundle = NSBundle::mainBundle();
    if (auto build = InfoString(*bundle, kCFBundleVersionKey)) ios->set_application_build(*build);
    if (auto version = InfoString(*bundle, "CFBundleShortVersionString")) {
      ios->set_application_version(*version);
    }
    ios->set_model(JQXDeviceModel());
    std::string system = UIDevice::currentDevice()->systemVersion();
    ios->set_os_full_version(system);
    // When there is no dot, find gives npos and substr keeps the whole string: "16.4.1" becomes
    // "16", and "17" stays "17".
    ios->set_os_major_version(system.substr(0, system.find('.')));
    JQXClientInfoMaker maker;
    // Uses the base class's own country and language here, so the cached copy never reflects a
    // subclass; makeClientInfo replaces both on every call.
    if (auto country = maker.currentCountryCode()) ios->set_country(*country);
    ios->set_language_code(maker.currentLanguageCode());
    ios->set_application_build_cl(JQXTrassenVersion::changelist());
    ios->set_trassen_version(JQXTrassenVersion::libraryVersion());
    std::string identifier = bundle->bundleIdentifier();
    // An empty identifier leaves the field unset rather than set to "".
    if (!identifier.empty()) ios->set_application_bundle_id(identifier);
    return info;
  }();
  return std::make_unique<ClientInfo>(*cached);
}

// Starts from a copy of the cached message, then replaces only the fields that can change while
// the process runs.
std::unique_ptr<ClientInfo> JQXClientInfoMaker::makeClientInfo() const {
  std::unique_ptr<ClientInfo> info = makeClientInfoInternal();
  IosClientInfo* ios = info->mutable_ios_client_info();
  if (auto country = currentCountryCode()) {
    ios->set_country(*country);
  } else {
    ios->clear_country();
  }
  ios->set_language_code(currentLanguageCode());
  // A null result leaves accessibility_state unset, so the message carries it only when at least
  // one feature is on.
  if (auto accessibility = currentAccessibilityState()) {
    *ios->mutable_accessibility_state() = *accessibility;
  }
  return info;
}

std::optional<std::string> JQXClientInfoMaker::currentCountryCode() const {
  return NSLocale::currentLocale()->countryCode();
}

std::string JQXClientInfoMaker::currentLanguageCode() const {
  auto localizations = NSBundle::mainBundle()->preferredLocalizations();
  // Falls back to "en" when the main bundle reports no localizations.
  return localizations.empty() ? "en" : localizations.front();
}

std::unique_ptr<IosAccessibilityState> JQXClientInfoMaker::currentAccessibilityState() const {
  auto ax = JQXUIKitAXUtils::sharedInstance();
  auto state = std::make_unique<IosAccessibilityState>();
  bool any = false;
  // Turns on a feature's field only when it is on, and records that something was set; features
  // that are off stay unset rather than false.
  auto set = [&](bool on, void (IosAccessibilityState::*setter)(bool)) {
    if (!on) return;
    (state.get()->*setter)(true);
    any = true;
  };
  set(ax->isAssistiveTouchRunning(), &IosAccessibilityState::set_assistive_touch_running);
  set(ax->isVoiceOverRunning(), &IosAccessibilityState::set_voice_over_running);
  set(ax->isSwitchControlRunning(), &IosAccessibilityState::set_switch_control_running);
  set(ax->isShakeToUndoEnabled(), &IosAccessibilityState::set_shake_to_undo_enabled);
  set(ax->isClosedCaptioningEnabled(), &IosAccessibilityState::set_closed_captioning_enabled);
  set(ax->isBoldTextEnabled(), &IosAccessibilityState::set_bold_text_enabled);
  set(ax->isDarkerSystemColorsEnabled(),
      &IosAccessibilityState::set_darker_system_colors_enabled);
  set(ax->isGrayscaleEnabled(), &IosAccessibilityState::set_grayscale_enabled);
  set(ax->isGuidedAccessEnabled(), &IosAccessibilityState::set_guided_access_enabled);
  set(ax->isInvertColorsEnabled(), &IosAccessibilityState::set_invert_colors_enabled);
  set(ax->isMonoAudioEnabled(), &IosAccessibilityState::set_mono_audio_enabled);
  set(ax->isReduceMotionEnabled(), &IosAccessibilityState::set_reduce_motion_enabled);
  set(ax->isSpeakScreenEnabled(), &IosAccessibilityState::set_speak_screen_enabled);
  set(ax->isSpeakSelectionEnabled(), &IosAccessibilityState::set_speak_selection_enabled);
  // Null rather than an empty message, so callers can tell that no feature is on.
  if (!any) return nullptr;
  return state;
}

// The machine name is read on the first call only; value_or("") turns a failed query into an empty
// model.
std::string JQXDeviceModel() {
  // Never destroyed: the log writer's queue and the flag store's sync may still read it while the
  // process's static objects go.
  static const std::string& model =
      *new std::string(platform::foundation::DeviceMachine().value_or(""));
  return model;
}

uint32_t QDLInfoPlistQuendalIDCodeForBundle(const NSBundle& bundle) {
  std::any value = bundle.objectForInfoDictionaryKey("QDLQuendalIDCode");
  // An absent key gives 0, as do the types not handled below.
  if (!value.has_value()) return 0;
  if (const auto* text = std::any_cast<std::string>(&value)) {
    // Parsed as base-10 text: "4001" gives 4001, text with no leading digits gives 0, and the
    // result keeps only the low 32 bits.
    return static_cast<uint32_t>(std::strtoull(text->c_str(), nullptr, 10));
  }
  if (const auto* number = std::any_cast<int>(&value)) return static_cast<uint32_t>(*number);
  if (const auto* number = std::any_cast<long>(&value)) return static_cast<uint32_t>(*number);
  if (const auto* number = std::any_cast<long long>(&value)) return static_cast<uint32_t>(*number);
  if (const auto* number = std::any_cast<unsigned>(&value)) return *number;
  if (const auto* number = std::any_cast<unsigned long>(&value)) {
    return static_cast<uint32_t>(*number);
  }
  if (const auto* number = std::any_cast<double>(&value)) return static_cast<uint32_t>(*number);
  return 0;
}

uint32_t QDLInfoPlistQuendalIDCode() {
  // Read from the main bundle once, at the first call; later changes to the plist are not seen.
  static const uint32_t code = QDLInfoPlistQuendalIDCodeForBundle(*NSBundle::mainBundle());
  return code;
}

// --- JQXUIKitAXUtils -----------------------------------------------------------------------------

namespace {

// The platform queries in the order of the cached flags.
bool (*const kQueries[])() = {
    UIAccessibilityIsVoiceOverRunning,     UIAccessibilityIsAssistiveTouchRunning,
    UIAccessibilityIsSwitchControlRunning, UIAccessibilityIsShakeToUndoEnabled,
    UIAccessibilityIsClosedCaptioningEnabled, UIAccessibilityIsBoldTextEnabled,
    UIAccessibilityDarkerSystemColorsEnabled, UIAccessibilityIsGrayscaleEnabled,
    UIAccessibilityIsGuidedAccessEnabled, UIAccessibilityIsInvertColorsEnabled,
    UIAccessibilityIsMonoAudioEnabled,    UIAccessibilityIsReduceMotionEnabled,
    UIAccessibilityIsSpeakScreenEnabled,  UIAccessibilityIsSpeakSelectionEnabled,
};

}  // namespace

std::shared_ptr<JQXUIKitAXUtils> JQXUIKitAXUtils::sharedInstance() {
  // Never destroyed: a log write still running on a queue as the process exits reads it after
  // the exit has begun destroying statics.
  static const auto* shared = new std::shared_ptr<JQXUIKitAXUtils>([] {
    auto utils = std::make_shared<JQXUIKitAXUtils>();
    // Runs after make_shared because weak_from_this is empty until a shared_ptr owns the object.
    // Running it inside the constructor would hand the observers an empty weak_ptr.
    utils->initPrivate();
    return utils;
  }());
  return *shared;
}

void JQXUIKitAXUtils::initPrivate() {
  auto center = NSNotificationCenter::defaultCenter();
  std::weak_ptr<JQXUIKitAXUtils> weak = weak_from_this();
  for (const char* name : {
           UIAccessibilityVoiceOverStatusDidChangeNotification,
           UIAccessibilityAssistiveTouchStatusDidChangeNotification,
           UIAccessibilityShakeToUndoDidChangeNotification,
           UIAccessibilitySwitchControlStatusDidChangeNotification,
           UIAccessibilityClosedCaptioningStatusDidChangeNotification,
           UIAccessibilityBoldTextStatusDidChangeNotification,
           UIAccessibilityDarkerSystemColorsStatusDidChangeNotification,
           UIAccessibilityGrayscaleStatusDidChangeNotification,
           UIAccessibilityGuidedAccessStatusDidChangeNotification,
           UIAccessibilityInvertColorsStatusDidChangeNotification,
           UIAccessibilityMonoAudioStatusDidChangeNotification,
           UIAccessibilityReduceMotionStatusDidChangeNotification,
           UIAccessibilitySpeakScreenStatusDidChangeNotification,
           UIAccessibilitySpeakSelectionStatusDidChangeNotification,
       }) {
    // The observers hold only a weak reference, so they never keep the instance alive, and a
    // notification after it is gone does nothing.
    center->addObserverForName(name, nullptr, [weak](const std::shared_ptr<NSNotification>&) {
      if (auto self = weak.lock()) self->accessibilityStateChanged();
    });
  }
  // Fills the cache on the main queue soon after creation. The initialized check skips the refill
  // if a main-thread call has already filled it in the meantime.
  dispatch_async(dispatch_get_main_queue(), [weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->cache_initialized_) self->updateAccessibilityStateCacheLocked();
  });
}

void JQXUIKitAXUtils::updateAccessibilityStateCacheLocked() {
  // flags_[i] belongs to kQueries[i] and to the accessor that passes i. Adding a feature means
  // keeping kFeatureCount, the table and the accessor indexes in step.
  for (int i = 0; i < kFeatureCount; ++i) flags_[i] = kQueries[i]();
  cache_initialized_ = true;
}

bool JQXUIKitAXUtils::isCacheInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the main thread may fill the cache. A call from another thread just reports whether it
  // has been filled.
  if (!cache_initialized_ && IsMainThread()) updateAccessibilityStateCacheLocked();
  return cache_initialized_;
}

void JQXUIKitAXUtils::initializeCache() {
  if (!IsMainThread()) {
    // A call off the main thread reports the misuse through the assertion handler and leaves the
    // cache untouched.
    NSAssert(false, "JQXUIKitAXUtils cache can only initialize from main thread.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cache_initialized_) updateAccessibilityStateCacheLocked();
}

// feature must be between 0 and kFeatureCount - 1. The main thread always asks the platform afresh
// and stores the answer. Other threads get the stored flag, or a live answer that is not stored
// while the cache is unfilled.
bool JQXUIKitAXUtils::query(int feature) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsMainThread()) {
    if (!cache_initialized_) updateAccessibilityStateCacheLocked();
    flags_[feature] = kQueries[feature]();
    return flags_[feature];
  }
  if (cache_initialized_) return flags_[feature];
  return kQueries[feature]();
}

bool JQXUIKitAXUtils::isVoiceOverRunning() { return query(0); }
bool JQXUIKitAXUtils::isAssistiveTouchRunning() { return query(1); }
bool JQXUIKitAXUtils::isSwitchControlRunning() { return query(2); }
bool JQXUIKitAXUtils::isShakeToUndoEnabled() { return query(3); }
bool JQXUIKitAXUtils::isClosedCaptioningEnabled() { return query(4); }
bool JQXUIKitAXUtils::isBoldTextEnabled() { return query(5); }
bool JQXUIKitAXUtils::isDarkerSystemColorsEnabled() { return query(6); }
bool JQXUIKitAXUtils::isGrayscaleEnabled() { return query(7); }
bool JQXUIKitAXUtils::isGuidedAccessEnabled() { return query(8); }
bool JQXUIKitAXUtils::isInvertColorsEnabled() { return query(9); }
bool JQXUIKitAXUtils::isMonoAudioEnabled() { return query(10); }
bool JQXUIKitAXUtils::isReduceMotionEnabled() { return query(11); }
bool JQXUIKitAXUtils::isSpeakScreenEnabled() { return query(12); }
bool JQXUIKitAXUtils::isSpeakSelectionEnabled() { return query(13); }

void JQXUIKitAXUtils::accessibilityStateChanged() {
  // On the main thread all flags are refilled at once under the lock.
  if (IsMainThread()) {
    std::lock_guard<std::mutex> lock(mutex_);
    updateAccessibilityStateCacheLocked();
    return;
  }
  // The main queue holds the cache weakly: one no shared_ptr owns could not be reached there.
  std::weak_ptr<JQXUIKitAXUtils> weak =
      platform::objc::OwnedSelf(this, "JQXUIKitAXUtils::accessibilityStateChanged");
  // The posted call runs on the main thread, so it takes the branch above and refills the cache,
  // unless the instance is gone by then.
  dispatch_async(dispatch_get_main_queue(), [weak] {
    if (auto self = weak.lock()) self->accessibilityStateChanged();
  });
}
