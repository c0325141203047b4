/*
 * Builds, compares, hashes and describes the registry entities. Each initialiser checks its
 * arguments, reports a refusal with `SRL_REPORT` and answers null. Otherwise it builds the object
 * with `make_shared`, so that `copy()` can later hand the object out. Hashes combine member hashes
 * with the multiplier 41 and wrap modulo 2^64. Every hash reads only fields that the matching
 * `isEqual` also compares, so equal objects hash alike. Members that may be absent go through
 * `HashOf`, `BothAbsentOrEqual` and `Described`, which treat null as 0, as equal only to null, and
 * as the format's null argument.
 */
#include "infra/srl_entities.h"

#include <functional>

#include "infra/srl_report.h"
#include "platform/utility/format.h"

using platform::objc::Class;
using platform::objc::Protocol;
using platform::utility::StringWithFormat;

namespace {

// Archive keys shared by encoding and decoding. If either string changes, keys archived under the
// old string decode without their identifier or name.
constexpr char kIdentifierKey[] = "identifier";
constexpr char kMapBindingKeyKey[] = "map binding key";

// `std::hash` values are only required to be stable within one run of the program, so these hashes
// must not be stored or sent elsewhere.
uint64_t HashOfText(const std::string& text) { return std::hash<std::string>{}(text); }
uint64_t HashOfAddress(const void* address) { return std::hash<const void*>{}(address); }

template <typename T>
uint64_t HashOf(const std::shared_ptr<T>& value) {
  // An absent member contributes 0 to the enclosing hash.
  return value == nullptr ? 0 : value->hash();
}

// Both absent, or equal.
template <typename T>
bool BothAbsentOrEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  // Two nulls are equal, a single null is not, and anything else is decided by `isEqual`.
  return SRLValueEqual<T>{}(a, b);
}

// "(null)" for none, as the format prints it.
template <typename T>
platform::utility::FormatArgument Described(const std::shared_ptr<T>& value) {
  if (value == nullptr) return nullptr;
  return value->description();
}

}  // namespace

// ---- Instance types.

std::shared_ptr<SRLClassType> SRLClassType::initWithClass(const Class* cls) {
  // A null class is reported and answered with null before the constructor's `RequireArgument`
  // could throw.
  if (cls == nullptr) {
    SRL_REPORT("SRLClassType's concreteClass must not be nil.");
    return nullptr;
  }
  return std::make_shared<SRLClassType>(cls);
}

bool SRLClassType::doesRepresentSupertypeOfClass(const Class* cls) const {
  // A null class is never represented.
  return cls != nullptr && cls->isSubclassOfClass(class_);
}

bool SRLClassType::isEqual(const SRLInstanceType* other) const {
  // The `dynamic_cast` keeps kinds apart: a class type never equals a class-protocol type, even
  // when both hold the same class.
  if (other == this) return true;
  auto* type = dynamic_cast<const SRLClassType*>(other);
  return type != nullptr && type->class_ == class_;
}

// Equality compares the class pointer, so hashing that pointer's address keeps equal types hashing
// alike.
uint64_t SRLClassType::hash() const { return HashOfAddress(class_); }

// `class_` needs no null check, because the constructor refuses a null class.
std::string SRLClassType::description() const { return class_->name(); }

std::string SRLClassType::debugDescription() const {
  return StringWithFormat("%@<concreteClass: %@>", {className(), class_->name()});
}

std::shared_ptr<SRLProtocolType> SRLProtocolType::initWithProtocol(const Protocol* p) {
  if (p == nullptr) {
    SRL_REPORT("SRLProtocolType's concreteProtocol must not be nil.");
    return nullptr;
  }
  return std::make_shared<SRLProtocolType>(p);
}

bool SRLProtocolType::doesRepresentSupertypeOfClass(const Class* cls) const {
  // Any class conforming to the protocol qualifies, whatever its superclass.
  return cls != nullptr && cls->conformsToProtocol(protocol_);
}

bool SRLProtocolType::isEqual(const SRLInstanceType* other) const {
  if (other == this) return true;
  auto* type = dynamic_cast<const SRLProtocolType*>(other);
  return type != nullptr && type->protocol_ == protocol_;
}

// This hashes the protocol's name while equality compares pointers. Equal pointers share a name,
// so equal types still hash alike, and distinct protocols with one name only collide.
uint64_t SRLProtocolType::hash() const { return HashOfText(protocol_->name()); }

std::string SRLProtocolType::description() const {
  return StringWithFormat("id<%@>", {protocol_->name()});
}

std::string SRLProtocolType::debugDescription() const {
  return StringWithFormat("%@<concreteProtocol: %@>", {className(), protocol_->name()});
}

std::shared_ptr<SRLClassProtocolType> SRLClassProtocolType::initWithClass(
    const Class* cls, const Protocol* constrainedToProtocol) {
  // Either one missing is refused, with a single report for both cases.
  if (cls == nullptr || constrainedToProtocol == nullptr) {
    SRL_REPORT("concreteClass and concreteProtocol must be provided.");
    return nullptr;
  }
  // The constructor takes the protocol first and the class second, the reverse of this
  // initialiser's order.
  return std::make_shared<SRLClassProtocolType>(constrainedToProtocol, cls);
}

bool SRLClassProtocolType::doesRepresentSupertypeOfClass(const Class* cls) const {
  // Both tests must hold. A subclass that lacks the protocol is refused, and so is a conforming
  // class outside the hierarchy.
  return cls != nullptr && cls->conformsToProtocol(protocol_) && cls->isSubclassOfClass(class_);
}

bool SRLClassProtocolType::isEqual(const SRLInstanceType* other) const {
  if (other == this) return true;
  auto* type = dynamic_cast<const SRLClassProtocolType*>(other);
  return type != nullptr && type->protocol_ == protocol_ && type->class_ == class_;
}

uint64_t SRLClassProtocolType::hash() const {
  // For example, a protocol-name hash p and a class-address hash c combine to p*41 + c.
  return HashOfText(protocol_->name()) * 41 + HashOfAddress(class_);
}

std::string SRLClassProtocolType::description() const {
  return StringWithFormat("%@<%@>", {class_->name(), protocol_->name()});
}

std::string SRLClassProtocolType::debugDescription() const {
  return StringWithFormat("%@<concreteClass: %@, concreteProtocol: %@>",
                          {className(), class_->name(), protocol_->name()});
}

std::shared_ptr<SRLInstanceType> SRLMakeInstanceTypeContainer(const Class* instanceClass,
                                                              const Protocol* instanceProtocol) {
  // The most specific type wins. With both arguments given, the result is a class-protocol type;
  // with only a protocol, a protocol type; with only a class, a class type.
  if (instanceClass != nullptr && instanceProtocol != nullptr) {
    return SRLClassProtocolType::initWithClass(instanceClass, instanceProtocol);
  }
  if (instanceProtocol != nullptr) return SRLProtocolType::initWithProtocol(instanceProtocol);
  if (instanceClass != nullptr) return SRLClassType::initWithClass(instanceClass);
  SRL_REPORT("Either instanceClass or instanceProtocol must be provided.");
  return nullptr;
}

// ---- Map binding keys.

std::shared_ptr<SRLMapBindingKey> SRLMapBindingKey::initWithName(std::string name) {
  // `std::string` cannot be null, so only the empty name is caught here, despite the message's
  // wording.
  if (name.empty()) {
    SRL_REPORT("name cannot be nil or an empty string.");
    return nullptr;
  }
  return std::make_shared<SRLMapBindingKey>(std::move(name));
}

bool SRLMapBindingKey::isEqual(const SRLMapBindingKey* other) const {
  // A null `other` is never equal.
  return other == this || (other != nullptr && other->name_ == name_);
}

uint64_t SRLMapBindingKey::hash() const { return HashOfText(name_); }

std::string SRLMapBindingKey::description() const {
  return StringWithFormat("%@<name: %@>", {className(), name_});
}

// ---- API keys.

std::shared_ptr<SRLAPIKey> SRLAPIKey::initWithIdentifier(
    std::string identifier, std::shared_ptr<SRLInstanceType> instanceType,
    std::shared_ptr<SRLMapBindingKey> mapBindingKey) {
  // The identifier is checked first, so a call missing both arguments reports only the identifier
  // message.
  if (identifier.empty()) {
    SRL_REPORT("|identifier| must be non-nil and non-empty.");
    return nullptr;
  }
  if (instanceType == nullptr) {
    SRL_REPORT("|instanceType| must be non-nil.");
    return nullptr;
  }
  return std::make_shared<SRLAPIKey>(std::move(identifier), std::move(instanceType),
                                     std::move(mapBindingKey));
}

bool SRLAPIKey::isEqual(const SRLAPIKey* other) const {
  if (other == this) return true;
  // The instance type is left out. Keys with the same identifier and map binding key are equal
  // even when their types differ, and a decoded key without a type equals its original.
  return other != nullptr && other->identifier_ == identifier_ &&
         BothAbsentOrEqual(map_binding_key_, other->map_binding_key_);
}

uint64_t SRLAPIKey::hash() const {
  // For example, with identifier hash h and no map binding key, the result is h*41 + 0.
  return HashOfText(identifier_) * 41 + HashOf(map_binding_key_);
}

std::string SRLAPIKey::description() const {
  return StringWithFormat("%@<identifier: %@, mapBindingKey: %@, instanceType: %@>",
                          {className(), identifier_, Described(map_binding_key_),
                           Described(instance_type_)});
}

std::shared_ptr<SRLAPIKey> SRLAPIKey::initWithCoder(NSCoder* coder) {
  // `RequireArgument` throws for a null coder.
  platform::objc::RequireArgument(coder, "SRLAPIKey::initWithCoder", "coder");
  std::optional<std::string> identifier = coder->decodeObjectOfClass<std::string>(kIdentifierKey);
  std::optional<std::string> name = coder->decodeObjectOfClass<std::string>(kMapBindingKeyKey);
  // Both fields are decoded first; any coder error then gives null rather than a partly filled
  // key.
  if (coder->error() != nullptr) return nullptr;
  std::shared_ptr<SRLMapBindingKey> map_binding_key;
  // A missing identifier becomes an empty string, and the name goes straight to the constructor.
  // This bypasses the checks of `initWithName` and `initWithIdentifier`.
  if (name) map_binding_key = std::make_shared<SRLMapBindingKey>(std::move(*name));
  return std::make_shared<SRLAPIKey>(identifier.value_or(std::string()), nullptr,
                                     std::move(map_binding_key));
}

void SRLAPIKey::encodeWithCoder(NSCoder* coder) const {
  platform::objc::RequireArgument(coder, "SRLAPIKey::encodeWithCoder", "coder");
  // The identifier is always written. The name is written only when a map binding key is present,
  // so on decoding its absence means no key.
  coder->encodeObject(identifier_, kIdentifierKey);
  // The key is archived by its name, so that reading it back as a string restores it.
  if (map_binding_key_ != nullptr) coder->encodeObject(map_binding_key_->name(), kMapBindingKeyKey);
}

// ---- APIs.

std::shared_ptr<SRLAPI> SRLAPI::initWithAPIKey(std::shared_ptr<SRLAPIKey> apiKey,
                                               uint64_t bindingType, uint64_t scope) {
  // A missing key is reported and answered with null before the constructor's `RequireArgument`
  // could throw.
  if (apiKey == nullptr) {
    SRL_REPORT("SRLAPI requires a non-nil apiKey.");
    return nullptr;
  }
  return std::make_shared<SRLAPI>(std::move(apiKey), bindingType, scope);
}

bool SRLAPI::isEqual(const SRLAPI* other) const {
  if (other == this) return true;
  // `api_key_` needs no null check, because the constructor refuses a null key.
  return other != nullptr && api_key_->isEqual(other->api_key_.get()) &&
         binding_type_ == other->binding_type_ && scope_ == other->scope_;
}

// For example, key hash k with binding type 1 and scope 0 gives (k*41 + 1)*41 + 0 = 1681k + 41.
uint64_t SRLAPI::hash() const { return (api_key_->hash() * 41 + binding_type_) * 41 + scope_; }

std::string SRLAPI::description() const {
  return StringWithFormat("%@<apiKey: %@, bindingType: %lu, scope: %lu>",
                          {className(), api_key_->description(), binding_type_, scope_});
}

// ---- Configurations.

std::shared_ptr<SRLImplementationConfiguration>
SRLImplementationConfiguration::initWithConfigurationInstanceType(
    std::shared_ptr<SRLInstanceType> instanceType, bool required) {
  // A missing type is reported and answered with null before the constructor's `RequireArgument`
  // could throw.
  if (instanceType == nullptr) {
    SRL_REPORT("SRLImplementationConfiguration requires a non-nil instanceType.");
    return nullptr;
  }
  return std::make_shared<SRLImplementationConfiguration>(std::move(instanceType), required);
}

bool SRLImplementationConfiguration::isEqual(const SRLImplementationConfiguration* other) const {
  if (other == this) return true;
  return other != nullptr && instance_type_->isEqual(other->instance_type_.get()) &&
         required_ == other->required_;
}

uint64_t SRLImplementationConfiguration::hash() const {
  // `required_` adds 1 or 0 after the type hash is multiplied by 41.
  return instance_type_->hash() * 41 + (required_ ? 1 : 0);
}

std::string SRLImplementationConfiguration::description() const {
  // `required_` is printed as 1 or 0.
  return StringWithFormat("%@<instanceType: %@, required: %d>",
                          {className(), instance_type_->description(), required_ ? 1 : 0});
}

// ---- Dependencies.

std::shared_ptr<SRLImplementationAPIDependency> SRLImplementationAPIDependency::initWithAPIMetadata(
    std::shared_ptr<SRLAPI> apiMetadata, bool optional,
    std::shared_ptr<SRLMapBindingKey> mapBindingKey) {
  // A missing API is reported and answered with null before the constructor's `RequireArgument`
  // could throw.
  if (apiMetadata == nullptr) {
    SRL_REPORT("apiMetadata cannot be nil.");
    return nullptr;
  }
  return std::make_shared<SRLImplementationAPIDependency>(std::move(apiMetadata), optional,
                                                          std::move(mapBindingKey));
}

bool SRLImplementationAPIDependency::isEqual(const SRLImplementationAPIDependency* other) const {
  if (other == this) return true;
  // `optional_` is not compared. Two dependencies differing only in that flag are equal, so a
  // dependency set keeps whichever was added first.
  return other != nullptr && api_->isEqual(other->api_.get()) &&
         BothAbsentOrEqual(map_binding_key_, other->map_binding_key_);
}

uint64_t SRLImplementationAPIDependency::hash() const {
  return api_->hash() * 41 + HashOf(map_binding_key_);
}

std::string SRLImplementationAPIDependency::description() const {
  return StringWithFormat("%@<APIMetadata: %@, optional: %d, mapBindingKey:%@>",
                          {className(), api_->description(), optional_ ? 1 : 0,
                           Described(map_binding_key_)});
}

SRLAPIDependencySet::SRLAPIDependencySet(
    std::initializer_list<std::shared_ptr<SRLImplementationAPIDependency>> members) {
  // Each member goes through `add`, so nulls and duplicates in the list are dropped.
  for (const auto& member : members) add(member);
}

// Each addition scans the existing members linearly, so building a set of n members costs about n²
// comparisons.
void SRLAPIDependencySet::add(const std::shared_ptr<SRLImplementationAPIDependency>& member) {
  if (member == nullptr) return;
  for (const auto& existing : members_) {
    if (existing->isEqual(member.get())) return;
  }
  members_.push_back(member);
}

bool SRLAPIDependencySet::isEqual(const SRLAPIDependencySet& other) const {
  // `add` keeps each set free of equal members. Equal counts plus every member found in `other`
  // therefore mean both sets hold the same values, in any order.
  if (other.members_.size() != members_.size()) return false;
  for (const auto& member : members_) {
    bool found = false;
    for (const auto& candidate : other.members_) {
      if (member->isEqual(candidate.get())) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string SRLAPIDependencySet::description() const {
  // For example, two members print as "{(\n    a,\n    b\n)}", and an empty set prints as
  // "{(\n)}".
  std::string text = "{(";
  for (size_t i = 0; i < members_.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    text += members_[i]->description();
  }
  return text + "\n)}";
}

// ---- Implementations.

std::shared_ptr<SRLImplementation> SRLImplementation::initWithInstanceType(
    std::shared_ptr<SRLInstanceType> instanceType, uint64_t lifetime, uint64_t scope,
    SRLFactoryBlock factoryBlock, std::optional<SRLAPIDependencySet> apiDependencies,
    std::shared_ptr<SRLImplementationConfiguration> configuration, bool isComponentBinding) {
  // A missing type is reported and answered with null before the constructor's `RequireArgument`
  // could throw.
  if (instanceType == nullptr) {
    SRL_REPORT("SRLImplementation requires a non-nil instanceType.");
    return nullptr;
  }
  return std::make_shared<SRLImplementation>(std::move(instanceType), lifetime, scope,
                                             std::move(factoryBlock), std::move(apiDependencies),
                                             std::move(configuration), isComponentBinding);
}

bool SRLImplementation::isEqual(const SRLImplementation* other) const {
  if (other == this) return true;
  if (other == nullptr || !instance_type_->isEqual(other->instance_type_.get()) ||
      lifetime_ != other->lifetime_ || scope_ != other->scope_ ||
      is_component_binding_ != other->is_component_binding_ ||
      !BothAbsentOrEqual(configuration_, other->configuration_)) {
    return false;
  }
  // A set present on one side only makes the implementations unequal, even when that set is empty.
  if (api_dependencies_.has_value() != other->api_dependencies_.has_value()) return false;
  return !api_dependencies_ || api_dependencies_->isEqual(*other->api_dependencies_);
}

uint64_t SRLImplementation::hash() const {
  uint64_t h = instance_type_->hash();
  h = h * 41 + lifetime_;
  h = h * 41 + scope_;
  // The set contributes only its member count, so sets of the same size add the same amount.
  h = h * 41 + (api_dependencies_ ? api_dependencies_->hash() : 0);
  h = h * 41 + HashOf(configuration_);
  h = h * 41 + (is_component_binding_ ? 1 : 0);
  return h;
}

std::string SRLImplementation::description() const {
  // `%p` prints the object's address, so two equal implementations still describe differently.
  // Absent dependencies or configuration print as "None".
  return StringWithFormat(
      "%@<%p, instanceType: %@, lifetime: %lu, scope: %lu, API dependencies:%@, configuration: "
      "%@>",
      {className(), static_cast<const void*>(this), instance_type_->description(), lifetime_,
       scope_, api_dependencies_ ? api_dependencies_->description() : std::string("None"),
       configuration_ ? configuration_->description() : std::string("None")});
}
