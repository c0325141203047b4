/*
 * Builds immutable experiment-token values and compares, hashes and describes them, turns several
 * of them into one usage-log `YRXExperimentIds` record, and provides the flag store's utilities.
 * Equality and hashing both reduce token lists to their distinct set, so order and repetition
 * never matter. For cross tokens, `isEqual` compares the key counts and then each of this object's
 * keys, with an absent array standing for an empty one. External ids only count when they carry a
 * clear blob. The utility half keeps a process-wide default directory under a mutex, falls back to
 * the shared app-group container, and packs dotted version text into fixed-width decimal fields.
 */
#include "experiment_flags/experiment_tokens.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <functional>
#include <mutex>
#include <set>

#include "experiment_flags/marovic_error.h"
#include "infra/log_multiplexer.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_uuid.h"
#include "usage_base/app_groups.h"

namespace {

// The sorted set drops order and duplicates; `equalTokenArrays` and `hash` both go through it, so
// they agree on which lists are equal.
std::set<std::string> Distinct(const ZQLMarovicExperimentTokens::Tokens& tokens) {
  return std::set<std::string>(tokens.begin(), tokens.end());
}

// Each token is printed as lower-case hex in angle brackets, e.g. {"\x01\xab", ""} gives "(<01ab>,
// <>)"; an empty list gives "()".
std::string Describe(const ZQLMarovicExperimentTokens::Tokens& tokens) {
  std::string out = "(";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ", ";
    static const char kHex[] = "0123456789abcdef";
    out += '<';
    for (unsigned char c : tokens[i]) {
      // High nibble first, then low nibble, so byte 0xab becomes "ab".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '>';
  }
  return out + ")";
}

}  // namespace

std::shared_ptr<ZQLMarovicExperimentTokens> ZQLMarovicExperimentTokens::initWithUser(
    std::optional<std::string> user, Tokens tokens, CrossTokens crossTokens,
    std::shared_ptr<const YRXExperimentIds> externalExperimentIDs) {
  // A null pointer stays null and means the object has no external ids.
  if (externalExperimentIDs != nullptr) {
    // Kept as a copy: the caller's record may change later.
    externalExperimentIDs = std::make_shared<const YRXExperimentIds>(*externalExperimentIDs);
  }
  return std::make_shared<ZQLMarovicExperimentTokens>(std::move(user), std::move(tokens),
                                                      std::move(crossTokens),
                                                      std::move(externalExperimentIDs));
}

bool ZQLMarovicExperimentTokens::equalTokenArrays(const Tokens& a, const Tokens& b) {
  return Distinct(a) == Distinct(b);
}

bool ZQLMarovicExperimentTokens::isEqual(const ZQLMarovicExperimentTokens& other) const {
  // The same object is equal to itself without any comparison.
  if (this == &other) return true;
  if (!ZQLMarovicAreEqualOrBothNil(user_, other.user_)) return false;
  if (!equalTokenArrays(tokens_, other.tokens_)) return false;
  // Equal key counts are required; `hash` mixes in only this count, so the check keeps equal
  // objects hashing equally.
  if (cross_tokens_.size() != other.cross_tokens_.size()) return false;
  // A record with an empty clear blob counts as absent here, so it equals a null one.
  if (!ZQLMarovicExternalExperimentIDsEqual(external_experiment_ids_.get(),
                                            other.external_experiment_ids_.get())) {
    return false;
  }
  for (const auto& [key, tokens] : cross_tokens_) {
    auto it = other.cross_tokens_.find(key);
    // An absent array equals only an absent or empty one.
    const Tokens empty;
    if (!equalTokenArrays(tokens, it == other.cross_tokens_.end() ? empty : it->second)) {
      return false;
    }
  }
  return true;
}

uint64_t ZQLMarovicExperimentTokens::hash() const {
  // An absent user contributes 0.
  uint64_t user_hash = user_ ? std::hash<std::string>()(*user_) : 0;
  uint64_t tokens_hash = 0;
  // The sum over distinct tokens ignores order and duplicates; unsigned addition wraps on
  // overflow.
  for (const std::string& token : Distinct(tokens_)) tokens_hash += std::hash<std::string>()(token);
  // Only the number of keys: equality lets an empty array stand for an absent one.
  uint64_t cross_hash = cross_tokens_.size();
  // Combined in wrapping 64-bit arithmetic; 961 is 31 squared. Equal objects share a user, a
  // distinct token set and a key count, so they give the same value.
  return user_hash * 961 + tokens_hash * 31 + cross_hash;
}

std::string ZQLMarovicExperimentTokens::description() const {
  std::string cross = "{";
  for (const auto& [key, tokens] : cross_tokens_) {
    // The separator is only written after the first entry, because the text is just "{" (size 1)
    // until then.
    if (cross.size() > 1) cross += "; ";
    // For example, the text becomes "{1 = (<ab>); 2 = ()}".
    cross += std::to_string(key) + " = " + Describe(tokens);
  }
  cross += "}";
  std::string external = "(null)";
  if (external_experiment_ids_ != nullptr) {
    // Only the encoded size of the external record is shown, not its contents.
    external = "<YRXExperimentIds " + std::to_string(external_experiment_ids_->ByteSizeLong()) +
               " bytes>";
  }
  return "ExperimentToken: user:\"" + user_.value_or("(null)") + "\" tokens:" +
         Describe(tokens_) + " crossTokens:" + cross + " externalExperimentIDs:" + external;
}

std::shared_ptr<YRXExperimentIds> ZQLMarovicExperimentTokens::experimentIDsWithTokensArray(
    const std::vector<std::shared_ptr<const ZQLMarovicExperimentTokens>>& tokensArray,
    const std::optional<std::string>& userID) {
  // `users_match` starts true and is ANDed with each non-null element's match, so it stays true
  // only if every such element belongs to `userID`.
  auto record = std::make_shared<YRXExperimentIds>();
  record->set_users_match(true);
  std::string clear;
  for (const auto& tokens : tokensArray) {
    if (tokens == nullptr) continue;
    for (const std::string& token : tokens->tokens()) record->add_encrypted_blob(token);
    // An absent user on either side never matches.
    bool match = tokens->user().has_value() && userID.has_value() && *tokens->user() == *userID;
    record->set_users_match(record->users_match() && match);
    const CrossTokens& cross = tokens->crossTokens();
    // Key 0 is read only for a matching user; keys 1 to 3 are always read, and any other key never
    // is. With no match, only keys 1, 2 and 3 are read.
    for (int64_t key = match ? 0 : 1; key <= 3; ++key) {
      auto it = cross.find(key);
      if (it == cross.end()) continue;
      for (const std::string& token : it->second) record->add_encrypted_blob(token);
    }
    const auto& external = tokens->externalExperimentIDs();
    // Clear blobs of all elements are concatenated in array order.
    if (external != nullptr && !external->clear_blob().empty()) clear += external->clear_blob();
  }
  if (!clear.empty()) record->set_clear_blob(clear);
  // Null when no token or clear blob was collected, whatever `users_match` holds.
  if (!record->clear_blob().empty() || record->encrypted_blob_size() > 0) return record;
  return nullptr;
}

std::optional<std::string> ZQLMarovicExperimentTokens::experimentIDsStringWithTokensArray(
    const std::vector<std::shared_ptr<const ZQLMarovicExperimentTokens>>& tokensArray,
    const std::optional<std::string>& userID) {
  auto record = experimentIDsWithTokensArray(tokensArray, userID);
  if (record == nullptr) return std::nullopt;
  std::string bytes = record->SerializeAsString();
  // Base64 needs 4 characters per started group of 3 bytes, plus one for the NUL `EVP_EncodeBlock`
  // writes; 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  // The returned length excludes the NUL, so this trims it (9 down to 8 in the example above).
  text.resize(length);
  return text;
}

bool ZQLMarovicAreEqualOrBothNil(const std::shared_ptr<const ZQLMarovicExperimentTokens>& a,
                                 const std::shared_ptr<const ZQLMarovicExperimentTokens>& b) {
  // The same pointer, including both null, is equal.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->isEqual(*b);
}

bool ZQLMarovicAreEqualOrBothNil(const std::optional<std::string>& a,
                                 const std::optional<std::string>& b) {
  return a == b;
}

bool ZQLMarovicExternalExperimentIDsEqual(const YRXExperimentIds* a, const YRXExperimentIds* b) {
  // A record with an empty clear blob is treated as null, so differing encrypted blobs alone never
  // make two records unequal.
  if (a != nullptr && a->clear_blob().empty()) a = nullptr;
  if (b != nullptr && b->clear_blob().empty()) b = nullptr;
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  std::string bytes_a;
  std::string bytes_b;
  {
    google::protobuf::io::StringOutputStream out_a(&bytes_a);
    google::protobuf::io::CodedOutputStream coded_a(&out_a);
    // Deterministic serialization gives equal records equal bytes.
    coded_a.SetSerializationDeterministic(true);
    a->SerializeToCodedStream(&coded_a);
    google::protobuf::io::StringOutputStream out_b(&bytes_b);
    google::protobuf::io::CodedOutputStream coded_b(&out_b);
    coded_b.SetSerializationDeterministic(true);
    b->SerializeToCodedStream(&coded_b);
  }
  return bytes_a == bytes_b;
}

std::shared_ptr<ZRBLogMetadata> ZQLStandardZRBLogMetadata() {
  // Never destroyed: reports from the store's queues may still run while the process exits.
  static const auto& metadata = *new std::shared_ptr<ZRBLogMetadata>(
      ZRBLogMetadata::metadataWithComponent(std::string(kZQLMarovicErrorDomain)));
  return metadata;
}

// --- ZQLMarovicUtil ------------------------------------------------------------------------------

namespace {

// Guards every read and write of the default directory.
std::mutex default_directory_mutex;
std::shared_ptr<NSURL>& DefaultDirectory() {
  // Allocated and never freed, so it stays valid during static destruction at exit.
  static auto* directory = new std::shared_ptr<NSURL>;
  return *directory;
}
// Set by the lookup that found no container and logged it: every shared record the store touches
// asks again. A lookup that finds a directory leaves it alone.
std::atomic<bool> reported_missing_app_group{false};

// The leading decimal integer of `part` read as a signed 64-bit value (saturating), as unsigned;
// a negative value becomes a huge one, so that it counts as too large.
uint64_t LeadingInteger(const std::string& part) {
  size_t i = 0;
  while (i < part.size() && isspace(static_cast<unsigned char>(part[i]))) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  int64_t value = 0;
  for (; i < part.size() && isdigit(static_cast<unsigned char>(part[i])); ++i) {
    int digit = part[i] - '0';
    // Stops before `value * 10 + digit` would pass LLONG_MAX: "9223372036854775808" saturates, and
    // the remaining digits are skipped.
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;
      for (; i < part.size() && isdigit(static_cast<unsigned char>(part[i])); ++i) {
      }
      break;
    }
    value = value * 10 + digit;
  }
  // "-5" becomes -5 and then 18446744073709551611 after the cast; a saturated negative becomes
  // LLONG_MIN. Text without leading digits, such as "beta", gives 0.
  if (negative) value = value == LLONG_MAX ? LLONG_MIN : -value;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string ZQLMarovicUtil::uuid() { return NSUUID::UUID()->UUIDString(); }

bool ZQLMarovicUtil::createDirectoryIfMissing(const NSURL& url, std::shared_ptr<NSError>* error) {
  // Creates intermediate directories too, with no attributes; any failure is reported through
  // `error`.
  return NSFileManager::defaultManager()->createDirectoryAtURL(url, true, {}, error);
}

void ZQLMarovicUtil::setDefaultDirectory(std::shared_ptr<NSURL> url) {
  std::lock_guard<std::mutex> lock(default_directory_mutex);
  DefaultDirectory() = std::move(url);
}

std::shared_ptr<NSURL> ZQLMarovicUtil::configuredDefaultDirectory() {
  std::lock_guard<std::mutex> lock(default_directory_mutex);
  return DefaultDirectory();
}

std::shared_ptr<NSURL> ZQLMarovicUtil::defaultMarovicDirectory() {
  {
    std::lock_guard<std::mutex> lock(default_directory_mutex);
    // A configured directory wins, and the container is not looked up.
    if (DefaultDirectory() != nullptr) return DefaultDirectory();
  }
  auto container = zrb_brenvikSharedAppGroupContainer();
  // `exchange` returns the old flag, so only the first caller that finds no container logs.
  if (container == nullptr && !reported_missing_app_group.exchange(true)) {
    // Logged, not asserted: a host without the app group is no misuse, and its store goes on
    // without shared records (their calls fail with -9).
    ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(),
                    "The flag store cannot access the shared app group; the app's entitlements "
                    "must allow the group %@",
                    ZRBAppGroups::sharedAppGroupName());
  }
  return container;
}

uint64_t ZQLMarovicUtil::appVersionAsIntegerWithWidth(long width) {
  // One width serves all three fields.
  return appVersionAsIntegerWithMajorWidth(width, width, width);
}

uint64_t ZQLMarovicUtil::appVersionAsIntegerWithMajorWidth(long majorWidth, long minorWidth,
                                                           long patchWidth) {
  std::optional<std::string> version;
  std::any value = NSBundle::mainBundle()->objectForInfoDictionaryKey(kCFBundleVersionKey);
  // A missing or non-string value leaves the version absent, which yields 0.
  if (const auto* text = std::any_cast<std::string>(&value)) version = *text;
  return appVersionAsInteger(version, majorWidth, minorWidth, patchWidth);
}

uint64_t ZQLMarovicUtil::appVersionAsInteger(const std::optional<std::string>& version,
                                             long width) {
  return appVersionAsInteger(version, width, width, width);
}

uint64_t ZQLMarovicUtil::appVersionAsInteger(const std::optional<std::string>& version,
                                             long majorWidth, long minorWidth, long patchWidth) {
  NSAssert(majorWidth != 0, "Invalid major width: %li", majorWidth);
  NSAssert(minorWidth != 0, "Invalid minor width: %li", minorWidth);
  NSAssert(patchWidth != 0, "Invalid patch width: %li", patchWidth);
  // 18 digits always fit, since 10^18 - 1 is below 2^64. A negative width passes this test and
  // returns 0 on the next line without a report.
  if (majorWidth + minorWidth + patchWidth > 18) {
    NSAssert(false, "Sum of widths do not fit inside an uint64_t!");
    return 0;
  }
  if (majorWidth <= 0 || minorWidth <= 0 || patchWidth <= 0) return 0;
  if (!version.has_value()) return 0;

  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version->find('.', start);
    // A length of npos takes the rest of the string: "1.2." gives "1", "2" and "", and an empty
    // part reads as 0.
    parts.push_back(version->substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The part of `index`, clamped to `width` digits; a part that does not fit is reported.
  auto field = [&](size_t index, long width, const char* name) {
    uint64_t value = LeadingInteger(parts[index]);
    // For example, width 2 gives a limit of 99.
    uint64_t limit = intPow(10, static_cast<uint64_t>(width)) - 1;
    if (value > limit) {
      NSAssert(false,
               "Your %s version number (%llu) does not fit into %li digits. Cannot generate an "
               "integer version code.",
               name, static_cast<unsigned long long>(value), width);
      value = limit;
    }
    return value;
  };
  // With widths 2, 2, 2, "3.14.7" gives 3*10^4 + 14*100 + 7 = 31407 and "3" gives 30000. Parts
  // beyond the third are ignored.
  uint64_t result = field(0, majorWidth, "Major") *
                    intPow(10, static_cast<uint64_t>(minorWidth + patchWidth));
  if (parts.size() >= 2) {
    result += field(1, minorWidth, "Minor") * intPow(10, static_cast<uint64_t>(patchWidth));
  }
  if (parts.size() >= 3) result += field(2, patchWidth, "Patch");
  return result;
}

uint64_t ZQLMarovicUtil::intPow(uint64_t base, uint64_t power) {
  uint64_t result = 1;
  // Power 0 returns 1; the products wrap on overflow.
  for (uint64_t i = 0; i < power; ++i) result *= base;
  return result;
}

std::string ZQLMarovicUtil::marovicPackageName() {
  // Never destroyed: made after the store's work queue registered to stop at exit (by the store's
  // first flags), so a static would go before that queue stops, under a sync that reads it.
  static const auto& name = *new std::string(std::string(kZQLMarovicPackagePrefix) + "#" +
                                             NSBundle::mainBundle()->bundleIdentifier());
  return name;
}

bool ZQLMarovicUtil::isMultiCommitPackage(const std::optional<std::string>& packageName) {
  NSAssert(packageName.has_value(), "Must pass a non-nil packageName");
  if (!packageName.has_value()) return false;
  size_t hash = packageName->find('#');
  // No "#", or a "#" as the last character, gives false; "pkg#@com.app" gives true.
  if (hash == std::string::npos || hash + 1 >= packageName->size()) return false;
  return (*packageName)[hash + 1] == '@';
}

std::string ZQLMarovicUtil::bundleNamespacedPackage(const std::string& package,
                                                    bool multiCommitMode) {
  // Multi-commit mode adds "@" right after "#", which is the mark `isMultiCommitPackage` looks
  // for: ("pkg", true) gives "pkg#@" followed by the bundle identifier.
  return package + "#" + (multiCommitMode ? "@" : "") + NSBundle::mainBundle()->bundleIdentifier();
}
