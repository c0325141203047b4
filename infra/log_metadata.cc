/*
 * Builds and queries the immutable key-value metadata of log reports, whose values are strings,
 * errors or call stacks kept in an ordered std::map. Every factory fills an Entries record and
 * hands it to Make, and every "By Adding" call goes through messageWithKey; both route each value
 * through Put, which drops values that are absent or null. The constructor also strips null
 * values, so a stored map never holds a null error or call stack. Equality and hashing walk the
 * sorted map, so two objects with the same entries compare and hash alike whatever order they were
 * built in.
 */
#include "infra/log_metadata.h"

#include "infra/log_equality.h"

const char* const ZRBLogMetadataObfuscatedHollinID = "ZRBLogMetadataObfuscatedHollinID";
const char* const ZRBLogMetadataComponent = "ZRBLogMetadataComponent";
const char* const ZRBLogMetadataCause = "ZRBLogMetadataCause";
const char* const ZRBLogMetadataCallstack = "ZRBLogMetadataCallstack";

namespace infra::internal {

bool MetadataValuesEqual(const ZRBLogMetadataValue& a, const ZRBLogMetadataValue& b) {
  // The alternative indexes must match first, so each std::get on `b` below names the alternative
  // `b` actually holds and cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* text = std::get_if<std::string>(&a)) return *text == std::get<std::string>(b);
  if (auto* error = std::get_if<std::shared_ptr<NSError>>(&a)) {
    return ErrorsEqual(*error, std::get<std::shared_ptr<NSError>>(b));
  }
  // With equal indexes that are neither string nor error, both values hold the call-stack
  // alternative.
  return ObjectsEqual(std::get<std::shared_ptr<ZRBLogCallstack>>(a),
                      std::get<std::shared_ptr<ZRBLogCallstack>>(b));
}

uint64_t HashOf(const ZRBLogMetadataValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::hash<std::string>{}(*text);
  if (auto* error = std::get_if<std::shared_ptr<NSError>>(&value)) return HashOf(*error);
  return HashOfObject(std::get<std::shared_ptr<ZRBLogCallstack>>(value));
}

}  // namespace infra::internal

namespace {

// A string, even an empty one, is never none; only a null error or a null call stack counts.
bool IsNone(const ZRBLogMetadataValue& value) {
  if (auto* error = std::get_if<std::shared_ptr<NSError>>(&value)) return *error == nullptr;
  if (auto* stack = std::get_if<std::shared_ptr<ZRBLogCallstack>>(&value)) return *stack == nullptr;
  return false;
}

// Sets or (for none) removes `key`.
void Put(ZRBLogMetadataProperties* properties, const std::string& key,
         std::optional<ZRBLogMetadataValue> value) {
  // Erasing rather than skipping is what lets messageWithKey remove a key the copied map already
  // holds.
  if (!value || IsNone(*value)) {
    properties->erase(key);
  } else {
    (*properties)[key] = std::move(*value);
  }
}

// Lifts an optional string into an optional metadata value, so that an absent string reaches Put
// as nullopt and leaves its key out.
std::optional<ZRBLogMetadataValue> Value(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return ZRBLogMetadataValue(std::move(*text));
}

// Members a factory does not name stay nullopt or null, so Put drops their keys; designated
// initializers in the factories must follow this member order.
struct Entries {
  std::optional<std::string> id;
  std::optional<std::string> component;
  std::shared_ptr<NSError> cause;
  std::shared_ptr<ZRBLogCallstack> callstack;
};

// All four keys go through Put, so for example metadataWithComponent("x") yields a one-entry map
// holding only the component key.
std::shared_ptr<ZRBLogMetadata> Make(Entries entries) {
  ZRBLogMetadataProperties properties;
  Put(&properties, ZRBLogMetadataObfuscatedHollinID, Value(std::move(entries.id)));
  Put(&properties, ZRBLogMetadataComponent, Value(std::move(entries.component)));
  Put(&properties, ZRBLogMetadataCause, ZRBLogMetadataValue(std::move(entries.cause)));
  Put(&properties, ZRBLogMetadataCallstack, ZRBLogMetadataValue(std::move(entries.callstack)));
  return std::make_shared<ZRBLogMetadata>(std::move(properties));
}

}  // namespace

ZRBLogMetadata::ZRBLogMetadata(ZRBLogMetadataProperties properties)
    : properties_(std::move(properties)) {
  // Strips null errors and call stacks handed in directly, so the map follows the same rule as the
  // factories.
  std::erase_if(properties_, [](const auto& entry) { return IsNone(entry.second); });
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::initWithProperties(
    ZRBLogMetadataProperties properties) {
  return std::make_shared<ZRBLogMetadata>(std::move(properties));
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithObfuscatedHollinID(OptionalString id) {
  return Make({.id = std::move(id)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithComponent(OptionalString component) {
  return Make({.component = std::move(component)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithCause(Error cause) {
  return Make({.cause = std::move(cause)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithCallstack(Callstack callstack) {
  return Make({.callstack = std::move(callstack)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithObfuscatedHollinID(
    OptionalString id, OptionalString component) {
  return Make({.id = std::move(id), .component = std::move(component)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithObfuscatedHollinID(
    OptionalString id, Callstack callstack) {
  return Make({.id = std::move(id), .callstack = std::move(callstack)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithComponent(OptionalString component,
                                                                      Callstack callstack) {
  return Make({.component = std::move(component), .callstack = std::move(callstack)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithObfuscatedHollinID(
    OptionalString id, OptionalString component, Error cause) {
  return Make({.id = std::move(id), .component = std::move(component), .cause = std::move(cause)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataWithObfuscatedHollinID(
    OptionalString id, OptionalString component, Error cause, Callstack callstack) {
  return Make({.id = std::move(id),
               .component = std::move(component),
               .cause = std::move(cause),
               .callstack = std::move(callstack)});
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::messageWithKey(
    const std::string& key, std::optional<ZRBLogMetadataValue> value) const {
  // Works on a copy, so the receiver keeps its entries; shared_ptr values end up shared between
  // both objects.
  ZRBLogMetadataProperties properties = properties_;
  Put(&properties, key, std::move(value));
  return std::make_shared<ZRBLogMetadata>(std::move(properties));
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataByAddingObfuscatedHollinID(
    OptionalString id) const {
  return messageWithKey(ZRBLogMetadataObfuscatedHollinID, Value(std::move(id)));
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataByAddingComponent(
    OptionalString component) const {
  return messageWithKey(ZRBLogMetadataComponent, Value(std::move(component)));
}

std::shared_ptr<ZRBLogMetadata> ZRBLogMetadata::metadataByAddingCause(Error cause) const {
  return messageWithKey(ZRBLogMetadataCause, ZRBLogMetadataValue(std::move(cause)));
}

const ZRBLogMetadataValue* ZRBLogMetadata::propertyForKey(const std::string& key) const {
  auto it = properties_.find(key);
  return it == properties_.end() ? nullptr : &it->second;
}

ZRBLogMetadata::OptionalString ZRBLogMetadata::obfuscatedHollinID() const {
  auto* value = propertyForKey(ZRBLogMetadataObfuscatedHollinID);
  // std::get_if gives null when the key holds another alternative, so a component stored as an
  // error reads as none.
  auto* text = value == nullptr ? nullptr : std::get_if<std::string>(value);
  return text == nullptr ? OptionalString() : *text;
}

ZRBLogMetadata::OptionalString ZRBLogMetadata::component() const {
  auto* value = propertyForKey(ZRBLogMetadataComponent);
  auto* text = value == nullptr ? nullptr : std::get_if<std::string>(value);
  return text == nullptr ? OptionalString() : *text;
}

ZRBLogMetadata::Error ZRBLogMetadata::cause() const {
  auto* value = propertyForKey(ZRBLogMetadataCause);
  auto* error = value == nullptr ? nullptr : std::get_if<Error>(value);
  return error == nullptr ? nullptr : *error;
}

ZRBLogMetadata::Callstack ZRBLogMetadata::callstack() const {
  auto* value = propertyForKey(ZRBLogMetadataCallstack);
  auto* stack = value == nullptr ? nullptr : std::get_if<Callstack>(value);
  return stack == nullptr ? nullptr : *stack;
}

bool ZRBLogMetadata::isEqual(const ZRBLogMetadata* other) const {
  if (other == this) return true;
  // Equal sizes let the loop below step both maps together without running `mine` past its end.
  if (other == nullptr || other->properties_.size() != properties_.size()) return false;
  auto mine = properties_.begin();
  for (const auto& [key, value] : other->properties_) {
    // Both maps are sorted by key, so equal maps line up entry by entry; any key or value mismatch
    // at the same position means they differ.
    if (key != mine->first || !infra::internal::MetadataValuesEqual(value, mine->second)) {
      return false;
    }
    ++mine;
  }
  return true;
}

uint64_t ZRBLogMetadata::hash() const {
  // Seeding with the size and folding in key order gives equal maps the same hash; with one entry
  // the result is 1 * 31 + hash(key) + HashOf(value), and unsigned overflow wraps.
  uint64_t hash = properties_.size();
  for (const auto& [key, value] : properties_) {
    hash = hash * 31 + std::hash<std::string>{}(key) + infra::internal::HashOf(value);
  }
  return hash;
}
