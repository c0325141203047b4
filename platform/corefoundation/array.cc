/*
 * Immutable arrays that own their items. CFArrayCreate retains each of the `count` values into a
 * CFArrayObject, and its destructor releases them. Readers go through ArrayOf, which CHECKs the
 * type before any access, and CFArrayGetValueAtIndex hands back the stored pointer without
 * retaining it.
 */
#include "platform/corefoundation/array.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

using platform::corefoundation::kArrayTypeID;
using platform::corefoundation::Object;

// CFArrayCreate never reads its callbacks argument, so this value only has to exist to be pointed
// to.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

struct CFArrayObject final : Object {
  CFArrayObject() : Object(kArrayTypeID) {}
  ~CFArrayObject() override {
    for (CFTypeRef item : items) CFRelease(item);
  }

  std::string Description() const override {
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += ", ";
      text += Object::FromRef(items[i])->Description();
    }
    return text + ")";
  }

  std::vector<CFTypeRef> items;
};

namespace {

const CFArrayObject& ArrayOf(CFArrayRef array) {
  CHECK(Object::FromRef(array)->type_id() == kArrayTypeID) << "not a CFArray";
  return *array;
}

}  // namespace

CFTypeID CFArrayGetTypeID() { return kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
  // Values are required only when something is copied, so (NULL, 0) yields an empty array.
  if (count > 0) platform::objc::RequireArgument(values, "CFArrayCreate", "values");
  auto* array = new CFArrayObject;
  for (CFIndex i = 0; i < count; ++i) array->items.push_back(CFRetain(values[i]));
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(ArrayOf(array).items.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const auto& items = ArrayOf(array).items;
  // Valid indexes are 0 through count - 1; with 2 items, index 2 or -1 fails the CHECK.
  CHECK(index >= 0 && static_cast<size_t>(index) < items.size())
      << "CFArray index " << index << " out of bounds (count " << items.size() << ")";
  return items[index];
}
