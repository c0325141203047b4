/*
 * Implements the account id kinds: each stores one identifier string, builds from it or from a
 * keyed archive under a key of its own, compares by dynamic type and identifier, hashes the
 * identifier with std::hash, and encodes it back under the same key. DecodeIdentifier is shared by
 * the three decoding initialisers: it refuses a null coder and turns a missing or empty entry into
 * no value. E-mail and phone ids copy into new objects, while Hollin and no-account ids return
 * themselves through OwnedSelf and so must already be owned by a shared_ptr.
 */
#include "infra/account_id.h"

#include <functional>

#include "infra/error_handler.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"

namespace {

// Each kind writes and reads its identifier under one of these keys; changing one makes existing
// archives decode to null.
constexpr char kEmailKey[] = "xlmemailaccount_email";
constexpr char kHollinKey[] = "hollinid";
constexpr char kPhoneKey[] = "XLMPhoneAccount_Phone";

// std::hash is only required to be consistent within one run, so these hashes must not be stored
// or compared across processes.
uint64_t HashOf(const std::string& text) { return std::hash<std::string>{}(text); }

// The identifier stored under `key`, or none when it is missing or empty.
std::optional<std::string> DecodeIdentifier(NSCoder* coder, const char* key, const char* call) {
  platform::objc::RequireArgument(coder, call, "coder");
  std::optional<std::string> identifier = coder->decodeObjectOfClass<std::string>(key);
  // An empty identifier is treated as missing, so an id encoded with an empty string decodes to
  // null.
  if (!identifier || identifier->empty()) return std::nullopt;
  return identifier;
}

}  // namespace

// ---- E-mail.

std::shared_ptr<XLMEmailAccountId> XLMEmailAccountId::initWithEmail(std::string email) {
  return std::make_shared<XLMEmailAccountId>(std::move(email));
}

std::shared_ptr<XLMEmailAccountId> XLMEmailAccountId::initWithCoder(NSCoder* coder) {
  auto email = DecodeIdentifier(coder, kEmailKey, "XLMEmailAccountId::initWithCoder");
  return email ? initWithEmail(std::move(*email)) : nullptr;
}

std::shared_ptr<SRLAccountID> XLMEmailAccountId::copy() const { return initWithEmail(email_); }

bool XLMEmailAccountId::isEqual(const SRLAccountID* other) const {
  if (other == this) return true;
  auto* email = dynamic_cast<const XLMEmailAccountId*>(other);
  // dynamic_cast yields null for other kinds and for a null `other`, so those compare unequal.
  return email != nullptr && email->identifier() == email_;
}

uint64_t XLMEmailAccountId::hash() const { return HashOf(email_); }

std::string XLMEmailAccountId::description() const { return "Email AccountId: " + email_; }

void XLMEmailAccountId::encodeWithCoder(NSCoder* coder) const {
  platform::objc::RequireArgument(coder, "XLMEmailAccountId::encodeWithCoder", "coder");
  coder->encodeObject(email_, kEmailKey);
}

// ---- Hollin.

std::shared_ptr<XLMHollinAccountId> XLMHollinAccountId::initWithHollinId(std::string hollinId) {
  return std::make_shared<XLMHollinAccountId>(std::move(hollinId));
}

std::shared_ptr<XLMHollinAccountId> XLMHollinAccountId::initWithCoder(NSCoder* coder) {
  auto id = DecodeIdentifier(coder, kHollinKey, "XLMHollinAccountId::initWithCoder");
  if (!id) {
    XLM_REPORT_FAULT("Invalid hollin id found in archive");
    return nullptr;
  }
  return initWithHollinId(std::move(*id));
}

std::shared_ptr<SRLAccountID> XLMHollinAccountId::copy() const {
  return std::const_pointer_cast<XLMHollinAccountId>(
      platform::objc::OwnedSelf(this, "XLMHollinAccountId::copy"));
}

bool XLMHollinAccountId::isEqual(const SRLAccountID* other) const {
  if (other == this) return true;
  // Any ZRBHollinAccountID counts, but only when its identifier and hollinID both equal this id.
  auto* hollin = dynamic_cast<const ZRBHollinAccountID*>(other);
  return hollin != nullptr && hollin->identifier() == hollin_id_ &&
         hollin->hollinID() == hollin_id_;
}

// The offset keeps a Hollin id's hash apart from an e-mail or phone id with the same text.
uint64_t XLMHollinAccountId::hash() const { return HashOf(hollin_id_) + 2657; }

std::string XLMHollinAccountId::description() const { return "Hollin AccountId: " + hollin_id_; }

void XLMHollinAccountId::encodeWithCoder(NSCoder* coder) const {
  platform::objc::RequireArgument(coder, "XLMHollinAccountId::encodeWithCoder", "coder");
  coder->encodeObject(hollin_id_, kHollinKey);
}

// ---- Phone.

std::shared_ptr<XLMPhoneAccountId> XLMPhoneAccountId::initWithPhoneNumber(std::string phoneNumber) {
  // Also reached from copy, which returns null for an object built directly with an empty number.
  if (phoneNumber.empty()) {
    XLM_REPORT_FAULT("|phoneNumber| cannot be nil/empty");
    return nullptr;
  }
  return std::make_shared<XLMPhoneAccountId>(std::move(phoneNumber));
}

std::shared_ptr<XLMPhoneAccountId> XLMPhoneAccountId::initWithCoder(NSCoder* coder) {
  auto number = DecodeIdentifier(coder, kPhoneKey, "XLMPhoneAccountId::initWithCoder");
  return number ? initWithPhoneNumber(std::move(*number)) : nullptr;
}

std::shared_ptr<SRLAccountID> XLMPhoneAccountId::copy() const {
  return initWithPhoneNumber(phone_number_);
}

bool XLMPhoneAccountId::isEqual(const SRLAccountID* other) const {
  if (other == this) return true;
  auto* phone = dynamic_cast<const XLMPhoneAccountId*>(other);
  return phone != nullptr && phone->identifier() == phone_number_;
}

uint64_t XLMPhoneAccountId::hash() const { return HashOf(phone_number_); }

std::string XLMPhoneAccountId::description() const { return "Phone AccountId: " + phone_number_; }

void XLMPhoneAccountId::encodeWithCoder(NSCoder* coder) const {
  platform::objc::RequireArgument(coder, "XLMPhoneAccountId::encodeWithCoder", "coder");
  coder->encodeObject(phone_number_, kPhoneKey);
}

// ---- No account.

std::shared_ptr<XLMNoAccountId> XLMNoAccountId::sharedInstance() {
  // Heap-allocated and never deleted, so the instance outlives static destruction; the private tag
  // stops outside code from building a second one.
  static auto* shared = new std::shared_ptr<XLMNoAccountId>(std::make_shared<XLMNoAccountId>(Private{}));
  return *shared;
}

std::shared_ptr<SRLAccountID> XLMNoAccountId::copy() const {
  return std::const_pointer_cast<XLMNoAccountId>(
      platform::objc::OwnedSelf(this, "XLMNoAccountId::copy"));
}
