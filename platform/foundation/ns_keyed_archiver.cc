/*
 * Keeps a process-wide registry of decodable classes and does keyed encoding and decoding over
 * keyed_archive value trees. NSCoder holds the typed encode and decode calls, which go through
 * Put, Get and MakeObject. NSKeyedArchiver overrides Put and ObjectValue to build a tree while
 * each object's encodeWithCoder runs. NSKeyedUnarchiver overrides Get and MakeObject to walk a
 * tree read from bytes, calling each registered initWithCoder. Both point current_ at the object
 * value being written or read and restore it after each nested call, so encode and decode calls
 * belong inside encodeWithCoder or initWithCoder. error_ keeps only the first failure, and after
 * it reads and object encodings yield nothing.
 */
#include "platform/foundation/ns_keyed_archiver.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

namespace platform::foundation {
namespace {

// Allocated once on first use and never deleted, so no destructor runs for the mutex or the
// registry at exit.
std::mutex& RegistryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, CodingClass>& Registry() {
  static auto* registry = new std::map<std::string, CodingClass>;
  return *registry;
}

// Returns a copy of the entry, so the caller can use it after the lock is released even if another
// thread registers the same name again.
std::optional<CodingClass> FindCodingClass(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(name);
  if (it == Registry().end()) return std::nullopt;
  return it->second;
}

// Dates further than this from 1970 (about 285 years) are refused: the system clock counts
// nanoseconds in 64 bits and cannot hold them.
constexpr double kMaxDateSeconds = 9e9;

// Gives a kind with its article for error text, as in "value for key 'x' is a string, not an
// integer"; a value outside the enum gives "unknown".
std::string KindName(keyed_archive::Kind kind) {
  switch (kind) {
    case keyed_archive::Kind::kNull: return "null";
    case keyed_archive::Kind::kString: return "a string";
    case keyed_archive::Kind::kInteger: return "an integer";
    case keyed_archive::Kind::kDouble: return "a double";
    case keyed_archive::Kind::kBool: return "a boolean";
    case keyed_archive::Kind::kData: return "data";
    case keyed_archive::Kind::kDate: return "a date";
    case keyed_archive::Kind::kObject: return "an object";
    case keyed_archive::Kind::kArray: return "an array";
  }
  return "unknown";
}

// Quotes each name and joins them with ", " in the set's sorted order: {"B", "A"} gives "'A',
// 'B'". An empty set gives an empty string.
std::string JoinNames(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += "'" + name + "'";
  }
  return text;
}

// Counts the object and array levels on the deepest branch: a root object holding an array of
// integers gives 2, and a lone integer gives 0.
int Depth(const keyed_archive::Value& value) {
  int deepest = 0;
  for (const auto& [key, field] : value.fields) deepest = std::max(deepest, Depth(field));
  for (const auto& element : value.elements) deepest = std::max(deepest, Depth(element));
  bool nests = value.kind == keyed_archive::Kind::kObject ||
               value.kind == keyed_archive::Kind::kArray;
  return deepest + (nests ? 1 : 0);
}

}  // namespace

// Refuses a class without an initializer. Registering a name again replaces the earlier entry.
void RegisterCodingClass(CodingClass codingClass) {
  platform::objc::RequireArgument(codingClass.initWithCoder, "RegisterCodingClass",
                                  "codingClass.initWithCoder");
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // The key is copied out first, so the map lookup does not read from the object being moved into
  // it.
  std::string name = codingClass.name;
  Registry()[name] = std::move(codingClass);
}

}  // namespace platform::foundation

using platform::foundation::keyed_archive::Kind;
using platform::foundation::keyed_archive::kMaxDepth;

// ---- NSCoder

void NSCoder::encodeObject(const std::shared_ptr<NSCoding>& object, const std::string& key) {
  Put(key, ValueOf(object));
}

void NSCoder::encodeObject(const std::string& value, const std::string& key) {
  Put(key, ValueOf(value));
}

void NSCoder::encodeObject(const NSCodingData& value, const std::string& key) {
  Put(key, ValueOf(value));
}

void NSCoder::encodeObject(NSCodingDate value, const std::string& key) {
  Put(key, ValueOf(value));
}

// With length 0 no pointer is needed, so a null `bytes` with length 0 encodes empty data.
void NSCoder::encodeBytes(const uint8_t* bytes, size_t length, const std::string& key) {
  if (length != 0) platform::objc::RequireArgument(bytes, "NSCoder::encodeBytes", "bytes");
  Put(key, ValueOf(length == 0 ? NSCodingData() : NSCodingData(bytes, bytes + length)));
}

void NSCoder::encodeInt64(int64_t value, const std::string& key) {
  Value v;
  v.kind = Kind::kInteger;
  v.integer = value;
  Put(key, std::move(v));
}

void NSCoder::encodeDouble(double value, const std::string& key) {
  Value v;
  v.kind = Kind::kDouble;
  v.number = value;
  Put(key, std::move(v));
}

void NSCoder::encodeBool(bool value, const std::string& key) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = value;
  Put(key, std::move(v));
}

NSCoder::Value NSCoder::ValueOf(const std::string& value) {
  Value v;
  v.kind = Kind::kString;
  v.text = value;
  return v;
}

NSCoder::Value NSCoder::ValueOf(const NSCodingData& value) {
  Value v;
  v.kind = Kind::kData;
  v.data = value;
  return v;
}

NSCoder::Value NSCoder::ValueOf(NSCodingDate value) {
  Value v;
  v.kind = Kind::kDate;
  // A date is kept as seconds since the epoch in a double; DateFrom turns it back and checks its
  // range.
  v.number = std::chrono::duration<double>(value.time_since_epoch()).count();
  return v;
}

bool NSCoder::containsValueForKey(const std::string& key) { return Get(key) != nullptr; }

std::shared_ptr<NSCoding> NSCoder::decodeObjectOfClasses(const std::set<std::string>& classNames,
                                                         const std::string& key) {
  // A missing key gives null with no error; MakeObject checks the class list before any
  // initializer runs.
  const Value* value = Get(key);
  return value == nullptr ? nullptr : MakeObject(*value, &classNames, key);
}

std::shared_ptr<NSCoding> NSCoder::decodeObjectForKey(const std::string& key) {
  const Value* value = Get(key);
  if (value == nullptr) return nullptr;
  // Secure decoding needs a class list for every object, so reading a present value without one is
  // an error.
  if (requires_secure_coding_) {
    FailCorrupt("value for key '" + key +
                "' was read without naming its class, which secure decoding does not allow");
    return nullptr;
  }
  return MakeObject(*value, nullptr, key);
}

NSCodingData NSCoder::decodeBytesForKey(const std::string& key) {
  const Value* value = GetOfKind(key, Kind::kData);
  return value == nullptr ? NSCodingData() : value->data;
}

int64_t NSCoder::decodeInt64ForKey(const std::string& key) {
  const Value* value = GetOfKind(key, Kind::kInteger);
  return value == nullptr ? 0 : value->integer;
}

double NSCoder::decodeDoubleForKey(const std::string& key) {
  // An integer is widened so a number written with encodeInt64 reads as a double; any other kind
  // fails through GetOfKind.
  const Value* value = Get(key);
  if (value != nullptr && value->kind == Kind::kInteger) return static_cast<double>(value->integer);
  value = GetOfKind(key, Kind::kDouble);
  return value == nullptr ? 0 : value->number;
}

bool NSCoder::decodeBoolForKey(const std::string& key) {
  // A missing key, a null value or another kind all give false.
  const Value* value = GetOfKind(key, Kind::kBool);
  return value != nullptr && value->boolean;
}

void NSCoder::failWithError(std::shared_ptr<NSError> error) {
  // Later failures never overwrite the first, so the reported error names the first problem met.
  if (error_ == nullptr) error_ = std::move(error);
}

const NSCoder::Value* NSCoder::GetOfKind(const std::string& key, Kind kind) {
  const Value* value = Get(key);
  return value != nullptr && HoldsKind(*value, kind, key) ? value : nullptr;
}

void NSCoder::FailCorrupt(const std::string& problem) {
  failWithError(NSError::errorWithDomain(
      NSCocoaErrorDomain, NSCoderReadCorruptError,
      {{NSLocalizedDescriptionKey,
        std::string("The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
       {NSDebugDescriptionErrorKey, problem}}));
}

bool NSCoder::HoldsKind(const Value& value, Kind kind, const std::string& key) {
  // A null value counts as absent rather than corrupt: no error is recorded, and the caller
  // returns its default.
  if (value.kind == Kind::kNull) return false;
  if (value.kind == kind) return true;
  FailCorrupt("value for key '" + key + "' is " + platform::foundation::KindName(value.kind) +
              ", not " + platform::foundation::KindName(kind));
  return false;
}

std::optional<std::string> NSCoder::StringFrom(const Value& value, const std::string& key) {
  if (!HoldsKind(value, Kind::kString, key)) return std::nullopt;
  return value.text;
}

std::optional<NSCodingData> NSCoder::DataFrom(const Value& value, const std::string& key) {
  if (!HoldsKind(value, Kind::kData, key)) return std::nullopt;
  return value.data;
}

std::optional<NSCodingDate> NSCoder::DateFrom(const Value& value, const std::string& key) {
  if (!HoldsKind(value, Kind::kDate, key)) return std::nullopt;
  // Refuses NaN, infinities and values past kMaxDateSeconds before converting: 1e10 seconds fails,
  // while -1e9 (about 1938) passes.
  if (!std::isfinite(value.number) ||
      std::fabs(value.number) > platform::foundation::kMaxDateSeconds) {
    FailCorrupt("date for key '" + key + "' is out of range");
    return std::nullopt;
  }
  return NSCodingDate(std::chrono::duration_cast<NSCodingDate::duration>(
      std::chrono::duration<double>(value.number)));
}

// These base versions stop the process: a decoding coder never encodes and an encoding coder never
// decodes, so reaching one means the wrong coder was used.
void NSCoder::Put(const std::string&, Value) {
  LOG(FATAL) << "an object was encoded into a coder that decodes";
}

NSCoder::Value NSCoder::ObjectValue(const std::shared_ptr<NSCoding>&) {
  LOG(FATAL) << "an object was encoded into a coder that decodes";
  return Value();
}

const NSCoder::Value* NSCoder::Get(const std::string&) {
  LOG(FATAL) << "a value was decoded from a coder that encodes";
  return nullptr;
}

std::shared_ptr<NSCoding> NSCoder::MakeObject(const Value&, const std::set<std::string>*,
                                              const std::string&) {
  LOG(FATAL) << "a value was decoded from a coder that encodes";
  return nullptr;
}

// ---- NSKeyedArchiver

std::optional<std::vector<uint8_t>> NSKeyedArchiver::archivedDataWithRootObject(
    const std::shared_ptr<NSCoding>& object, bool requiringSecureCoding,
    std::shared_ptr<NSError>* error) {
  NSKeyedArchiver archiver(requiringSecureCoding);
  // A null root becomes a null value and is written as such.
  Value root = object == nullptr ? Value() : archiver.ObjectValue(object);
  // This check also counts arrays, which the archiver's depth_ does not, and runs only on a tree
  // built without error.
  if (archiver.error_ == nullptr && platform::foundation::Depth(root) > kMaxDepth) {
    archiver.FailInvalid("objects and arrays nest more than " + std::to_string(kMaxDepth) +
                         " deep");
  }
  if (archiver.error_ != nullptr) {
    NSErrorAssign(error, archiver.error_);
    return std::nullopt;
  }
  return platform::foundation::keyed_archive::Write(root);
}

void NSKeyedArchiver::Put(const std::string& key, Value value) {
  // current_ is set only while ObjectValue runs an encodeWithCoder, so an encode call from
  // anywhere else throws.
  if (current_ == nullptr) {
    throw std::logic_error(
        "NSKeyedArchiver: an encode call outside encodeWithCoder (archives are made with "
        "NSKeyedArchiver::archivedDataWithRootObject)");
  }
  // A repeated key replaces its earlier value in place, so fields keep the order in which each key
  // was first encoded.
  for (auto& [name, field] : current_->fields) {
    if (name == key) {
      field = std::move(value);
      return;
    }
  }
  current_->fields.push_back(platform::foundation::keyed_archive::Field{key, std::move(value)});
}

NSKeyedArchiver::Value NSKeyedArchiver::ObjectValue(const std::shared_ptr<NSCoding>& object) {
  if (error_ != nullptr) return Value();
  // The checks run in this order, and the first one that fails records the error and gives a null
  // value.
  std::string name = object->classForCoder();
  if (name.empty()) {
    FailInvalid("an object's class has no name");
    return Value();
  }
  // The limit also ends a cycle of objects, whose encoding would otherwise recurse without end.
  if (depth_ >= kMaxDepth) {
    FailInvalid("objects nest more than " + std::to_string(kMaxDepth) +
                " deep (is there a cycle through class '" + name + "'?)");
    return Value();
  }
  // Checked at run time: the object itself must derive from NSSecureCoding.
  if (requiresSecureCoding() && dynamic_cast<const NSSecureCoding*>(object.get()) == nullptr) {
    FailInvalid("class '" + name + "' does not adopt secure coding");
    return Value();
  }
  Value value;
  value.kind = Kind::kObject;
  value.text = std::move(name);
  // The outer value is saved and restored around the call so the nested object's fields land in
  // its own value; depth_ counts the objects still open.
  Value* outer = current_;
  current_ = &value;
  ++depth_;
  object->encodeWithCoder(this);
  --depth_;
  current_ = outer;
  // The value comes back even when a nested encode failed; archivedDataWithRootObject checks
  // error_ before writing.
  return value;
}

void NSKeyedArchiver::FailInvalid(const std::string& problem) {
  failWithError(NSError::errorWithDomain(
      NSCocoaErrorDomain, NSCoderInvalidValueError,
      {{NSLocalizedDescriptionKey,
        std::string("The data couldn\u2019t be written because it isn\u2019t in the correct "
                    "format.")},
       {NSDebugDescriptionErrorKey, problem}}));
}

// ---- NSKeyedUnarchiver

std::shared_ptr<NSCoding> NSKeyedUnarchiver::unarchivedObjectOfClasses(
    const std::set<std::string>& classNames, const std::vector<uint8_t>& data,
    std::shared_ptr<NSError>* error) {
  return Unarchive(&classNames, data, error);
}

std::shared_ptr<NSCoding> NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(
    const std::vector<uint8_t>& data, std::shared_ptr<NSError>* error) {
  return Unarchive(nullptr, data, error);
}

std::shared_ptr<NSCoding> NSKeyedUnarchiver::Unarchive(const std::set<std::string>* classNames,
                                                       const std::vector<uint8_t>& data,
                                                       std::shared_ptr<NSError>* error) {
  // Naming the allowed classes turns on secure decoding.
  NSKeyedUnarchiver unarchiver(/*requiresSecureCoding=*/classNames != nullptr);
  Value root;
  std::string problem;
  if (!platform::foundation::keyed_archive::Read(data.data(), data.size(), &root, &problem)) {
    unarchiver.FailCorrupt(problem);
  } else if (root.kind != Kind::kNull && root.kind != Kind::kObject) {
    unarchiver.FailCorrupt("the root is " + platform::foundation::KindName(root.kind) +
                           ", not an object");
  }
  std::shared_ptr<NSCoding> object;
  // An error recorded during MakeObject wins over the object it returned.
  if (unarchiver.error_ == nullptr) object = unarchiver.MakeObject(root, classNames, "root");
  if (unarchiver.error_ != nullptr) {
    NSErrorAssign(error, unarchiver.error_);
    return nullptr;
  }
  return object;
}

const NSKeyedUnarchiver::Value* NSKeyedUnarchiver::Get(const std::string& key) {
  // Outside initWithCoder current_ is null, and after an error every read returns null, so
  // initializers then see only defaults.
  if (error_ != nullptr || current_ == nullptr) return nullptr;
  return current_->Find(key);
}

std::shared_ptr<NSCoding> NSKeyedUnarchiver::MakeObject(const Value& value,
                                                        const std::set<std::string>* classNames,
                                                        const std::string& key) {
  if (error_ != nullptr || value.kind == Kind::kNull) return nullptr;
  if (value.kind != Kind::kObject) {
    FailCorrupt("value for key '" + key + "' is " + platform::foundation::KindName(value.kind) +
                ", not an object");
    return nullptr;
  }
  const std::string& name = value.text;
  // The allowed-class check comes before the registry lookup, so an unlisted class never runs its
  // initializer.
  if (classNames != nullptr && classNames->count(name) == 0) {
    FailCorrupt("value for key '" + key + "' was of unexpected class '" + name +
                "'; allowed classes are " + platform::foundation::JoinNames(*classNames));
    return nullptr;
  }
  std::optional<platform::foundation::CodingClass> coding_class =
      platform::foundation::FindCodingClass(name);
  if (!coding_class.has_value()) {
    FailCorrupt("cannot decode object of class '" + name + "' for key '" + key +
                "': the class is not registered");
    return nullptr;
  }
  if (requiresSecureCoding() && !coding_class->supportsSecureCoding) {
    FailCorrupt("class '" + name + "' for key '" + key + "' does not support secure coding");
    return nullptr;
  }
  // current_ is swapped as in the archiver; the object is dropped if any error arose while it or a
  // nested object was read.
  const Value* outer = current_;
  current_ = &value;
  std::shared_ptr<NSCoding> object = coding_class->initWithCoder(this);
  current_ = outer;
  return error_ != nullptr ? nullptr : object;
}
