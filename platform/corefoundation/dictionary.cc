/*
 * Dictionaries as a vector of retained (key, value) pairs in first-insertion order. Every write
 * goes through Set, which finds an existing key by a linear CFEqual scan and replaces its value in
 * place, or appends a new pair. CFDictionaryCreate feeds its arrays through Set, so a later equal
 * key overwrites an earlier one. Readers go through DictionaryOf's type CHECK; only
 * CFDictionarySetValue checks the is_mutable flag.
 */
#include "platform/corefoundation/dictionary.h"

#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

using platform::corefoundation::kDictionaryTypeID;
using platform::corefoundation::Object;

// No function reads these callbacks; they exist to be passed.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

struct CFDictionaryObject final : Object {
  explicit CFDictionaryObject(bool is_mutable) : Object(kDictionaryTypeID), is_mutable(is_mutable) {}
  ~CFDictionaryObject() override {
    for (auto& [key, value] : entries) {
      CFRelease(key);
      CFRelease(value);
    }
  }

  // First entry whose key is CFEqual to `key`, or nullptr; cost grows with the entry count.
  const std::pair<CFTypeRef, CFTypeRef>* Find(CFTypeRef key) const {
    for (const auto& entry : entries) {
      if (CFEqual(entry.first, key)) return &entry;
    }
    return nullptr;
  }

  // The value is retained before the old one is released, so setting the same value object again
  // never drops its count to zero in between. A replaced entry keeps its original key object and
  // position; only a new entry retains the key. Keys a, b, a' (a' equal to a) with values 1, 2, 3
  // leave [(a, 3), (b, 2)].
  void Set(CFTypeRef key, CFTypeRef value) {
    CHECK(key != nullptr && value != nullptr) << "NULL key or value in a CFDictionary";
    CFRetain(value);
    if (auto* entry = const_cast<std::pair<CFTypeRef, CFTypeRef>*>(Find(key))) {
      CFRelease(entry->second);
      entry->second = value;
      return;
    }
    entries.emplace_back(CFRetain(key), value);
  }

  std::string Description() const override {
    std::string text = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += "; ";
      text += Object::FromRef(entries[i].first)->Description();
      text += " = ";
      text += Object::FromRef(entries[i].second)->Description();
    }
    return text + "}";
  }

  // Fixed at creation; CFDictionarySetValue is the only place that checks it.
  const bool is_mutable;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

namespace {

const CFDictionaryObject& DictionaryOf(CFDictionaryRef dictionary) {
  CHECK(Object::FromRef(dictionary)->type_id() == kDictionaryTypeID) << "not a CFDictionary";
  return *dictionary;
}

}  // namespace

CFTypeID CFDictionaryGetTypeID() { return kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  // Both arrays are needed only when entries are copied, so NULL arrays with count 0 give an empty
  // dictionary.
  if (count > 0) {
    platform::objc::RequireArgument(keys, "CFDictionaryCreate", "keys");
    platform::objc::RequireArgument(values, "CFDictionaryCreate", "values");
  }
  auto* dictionary = new CFDictionaryObject(/*is_mutable=*/false);
  for (CFIndex i = 0; i < count; ++i) dictionary->Set(keys[i], values[i]);
  return dictionary;
}

// Capacity and callbacks are ignored; entries grow without limit.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* key_callbacks,
                                                 const CFDictionaryValueCallBacks* value_callbacks) {
  return new CFDictionaryObject(/*is_mutable=*/true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  return static_cast<CFIndex>(DictionaryOf(dictionary).entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  const auto* entry = DictionaryOf(dictionary).Find(key);
  // A missing key and a NULL result look alike here; CFDictionaryGetValueIfPresent tells them
  // apart.
  return entry != nullptr ? entry->second : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key,
                                      const void** value) {
  const auto* entry = DictionaryOf(dictionary).Find(key);
  if (entry == nullptr) return false;
  // A NULL `value` lets callers test presence without reading the value.
  if (value != nullptr) *value = entry->second;
  return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
  return DictionaryOf(dictionary).Find(key) != nullptr;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values) {
  // Each non-NULL array must hold at least CFDictionaryGetCount entries; index i of both arrays is
  // the same pair.
  const auto& entries = DictionaryOf(dictionary).entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keys != nullptr) keys[i] = entries[i].first;
    if (values != nullptr) values[i] = entries[i].second;
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  // Called only for its type CHECK. Then mutability is CHECKed, and Set CHECKs for NULL.
  DictionaryOf(dictionary);
  CHECK(dictionary->is_mutable) << "CFDictionarySetValue on an immutable dictionary";
  dictionary->Set(key, value);
}
