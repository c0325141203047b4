/*
 * Tests the SRL entity types against classes and protocols registered once at startup. The tests
 * check which fields equality and hashing use, and that an entity is its own copy but refuses to
 * copy when no shared_ptr owns it. They also check the exact text of description and
 * debugDescription, subtype answers, that each invalid constructor call returns null with exactly
 * one report, and that an API key survives keyed archiving without its instance type. Most tests
 * are tables of cases run in one loop, and each failure is tagged with the case's name or text.
 */
#include "infra/srl_entities.h"

#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "infra/srl_test_util.h"
#include "platform/objc/shared_self_testing.h"

namespace {

using infra::testing::ReportsIn;
using platform::objc::Class;
using platform::objc::Protocol;
using platform::objc::RegisterClass;
using platform::objc::RegisterProtocol;
using ::testing::ElementsAre;

// The hierarchy the tests lean on: kSub derives from kBase and adopts kProto, and kSubSub derives
// from kSub, so it inherits kProto. kBase adopts nothing, and no registered class adopts
// kOtherProto.
const Protocol* const kProto = RegisterProtocol("EntityTestProto", {});
const Protocol* const kOtherProto = RegisterProtocol("EntityTestOtherProto", {});
const Class* const kBase = RegisterClass("EntityTestBase", nullptr, {});
const Class* const kSub = RegisterClass("EntityTestSub", kBase, {kProto});
const Class* const kSubSub = RegisterClass("EntityTestSubSub", kSub, {});

// An empty mapKey means no map binding key at all, so Key("svc", cls) and Key("svc", cls, "m")
// differ only in that key.
std::shared_ptr<SRLAPIKey> Key(std::string id, std::shared_ptr<SRLInstanceType> type,
                               std::string mapKey = "") {
  return SRLAPIKey::initWithIdentifier(
      std::move(id), std::move(type),
      mapKey.empty() ? nullptr : SRLMapBindingKey::initWithName(mapKey));
}

// Each returned block ignores its account ID and yields a default SRLInstance, so two results of
// this function differ only as separate block objects.
SRLFactoryBlock Returning(int) {
  return [](const std::shared_ptr<SRLAccountID>&) { return SRLInstance(); };
}

// Builds an app-scoped implementation with no dependency list and no configuration; only type,
// lifetime, block and component flag vary between cases.
std::shared_ptr<SRLImplementation> Impl(std::shared_ptr<SRLInstanceType> type, uint64_t lifetime,
                                        SRLFactoryBlock block, bool component = false) {
  return SRLImplementation::initWithInstanceType(std::move(type), lifetime, SRLScopeApp,
                                                 std::move(block), std::nullopt, nullptr,
                                                 component);
}

TEST(SRLEntitiesTest, EqualityAndHash) {
  auto cls = SRLClassType::initWithClass(kSub);
  auto proto = SRLProtocolType::initWithProtocol(kProto);
  auto both = SRLClassProtocolType::initWithClass(kSub, kProto);
  auto api = [](const char* id, uint64_t binding) {
    return SRLAPI::initWithAPIKey(Key(id, SRLClassType::initWithClass(kBase)), binding,
                                  SRLScopeApp);
  };
  auto dep = [&](bool optional) {
    return SRLImplementationAPIDependency::initWithAPIMetadata(api("a", 0), optional, nullptr);
  };
  struct Case {
    const char* name;
    std::function<bool()> equal;
    std::function<bool()> hashes_alike;
    bool expected;
  };
  // Each lambda captures both shared_ptrs, so the compared objects live as long as the case table
  // does.
  auto equal_case = [](const char* name, auto a, auto b, bool expected) {
    return Case{name, [a, b] { return a->isEqual(b.get()); },
                [a, b] { return a->hash() == b->hash(); }, expected};
  };
  // The first and later rows show that API keys compare by identifier and map binding key but not
  // by instance type, while implementations compare by type, lifetime and component flag but not
  // by factory block.
  const Case cases[] = {
      equal_case("key ignores instance type", Key("svc", cls), Key("svc", proto), true),
      equal_case("keyed vs unkeyed key", Key("svc", cls, "m"), Key("svc", cls), false),
      equal_case("unkeyed vs keyed key", Key("svc", cls), Key("svc", cls, "m"), false),
      equal_case("same map binding key", Key("svc", cls, "m"), Key("svc", proto, "m"), true),
      equal_case("different identifiers", Key("svc", cls), Key("other", cls), false),
      equal_case("class types", SRLClassType::initWithClass(kSub), cls, true),
      equal_case("class vs class-protocol", cls, both, false),
      equal_case("protocol types", SRLProtocolType::initWithProtocol(kProto), proto, true),
      equal_case("class-protocol types", SRLClassProtocolType::initWithClass(kSub, kProto), both,
                 true),
      equal_case("class-protocol, other protocol",
                 SRLClassProtocolType::initWithClass(kSub, kOtherProto), both, false),
      equal_case("apis", api("a", 0), api("a", 0), true),
      equal_case("apis, binding type", api("a", 0), api("a", 1), false),
      equal_case("dependency ignores optional", dep(true), dep(false), true),
      equal_case("implementations ignore factory block", Impl(cls, 0, Returning(1)),
                 Impl(cls, 0, Returning(2)), true),
      equal_case("implementations, lifetime", Impl(cls, 0, Returning(1)),
                 Impl(cls, 1, Returning(1)), false),
      equal_case("implementations, component flag", Impl(cls, 0, Returning(1)),
                 Impl(cls, 0, Returning(1), true), false),
      equal_case("configurations",
                 SRLImplementationConfiguration::initWithConfigurationInstanceType(cls, true),
                 SRLImplementationConfiguration::initWithConfigurationInstanceType(cls, false),
                 false),
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal(), c.expected) << c.name;
    // Equal objects must hash alike; unequal ones may still collide, so their hashes are not
    // compared.
    if (c.expected) {
      EXPECT_TRUE(c.hashes_alike()) << c.name;
    }
  }
  // copy on a type owned by a shared_ptr hands back that same object, not a new one.
  EXPECT_EQ(cls->copy(), cls);
}

// The outcomes of `copy` on a T kept by value, then on one kept in a unique_ptr; everything
// else works on both and the object stays as it was.
template <typename T, typename... Args>
std::vector<std::string> CopyKeptBothWays(const Args&... args) {
  // Neither object here is owned by a shared_ptr, which is the situation in which copy refuses.
  T by_value(args...);
  auto in_unique_ptr = std::make_unique<T>(args...);
  std::vector<std::string> outcomes;
  for (T* entity : {&by_value, in_unique_ptr.get()}) {
    const std::string before = entity->description();
    // NotOwnedOutcome runs the copy and returns a text for what happened; the caller expects
    // "<Class>::copy" for both ways of keeping the object.
    outcomes.push_back(platform::objc::NotOwnedOutcome([&] { entity->copy(); }));
    // A refused copy must leave the entity unchanged: same description, and still equal to itself.
    EXPECT_EQ(entity->description(), before);
    EXPECT_TRUE(entity->isEqual(entity));
  }
  return outcomes;
}

// An entity is its own copy, which only a shared_ptr owning it can hand out: one no shared_ptr
// owns refuses to copy, naming its class.
TEST(SRLEntitiesTest, AnEntityNoSharedPtrOwnsRefusesToBeItsOwnCopy) {
  const auto type = SRLClassType::initWithClass(kBase);
  const auto key = SRLMapBindingKey::initWithName("k");
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> outcomes;
  };
  const std::vector<Case> cases = {
      {"SRLClassType", [] { return CopyKeptBothWays<SRLClassType>(kSub); }},
      {"SRLProtocolType", [] { return CopyKeptBothWays<SRLProtocolType>(kProto); }},
      {"SRLClassProtocolType", [] { return CopyKeptBothWays<SRLClassProtocolType>(kProto, kSub); }},
      {"SRLMapBindingKey", [] { return CopyKeptBothWays<SRLMapBindingKey>(std::string("k")); }},
      {"SRLAPIKey", [&] { return CopyKeptBothWays<SRLAPIKey>(std::string("id"), type, key); }},
      {"SRLAPI",
       [&] {
         // The enum values are given as uint64_t so the forwarded arguments carry that type into
         // the SRLAPI constructor.
         return CopyKeptBothWays<SRLAPI>(Key("id", type), uint64_t{SRLBindingTypeSingle},
                                         uint64_t{SRLScopeApp});
       }},
  };
  for (const Case& c : cases) {
    // Two outcomes per class, one for the by-value object and one for the unique_ptr, each naming
    // the class whose copy refused.
    EXPECT_THAT(c.outcomes(), ElementsAre(c.name + "::copy", c.name + "::copy")) << c.name;
  }
  // Owned, each is its own copy.
  const auto api = SRLAPI::initWithAPIKey(Key("id", type), SRLBindingTypeSingle, SRLScopeApp);
  EXPECT_EQ(type->copy(), type);
  EXPECT_EQ(key->copy(), key);
  // The key held inside an API is still owned by a shared_ptr, so it too is its own copy.
  EXPECT_EQ(api->apiKey()->copy(), api->apiKey());
  EXPECT_EQ(api->copy(), api);
}

// description gives the short form that other descriptions nest; debugDescription gives the class
// name with each field. SRLMakeInstanceTypeContainer yields the class-protocol type for a class
// plus a protocol, and the protocol type when the class is null.
TEST(SRLEntitiesTest, TextForms) {
  auto cls = SRLClassType::initWithClass(kSub);
  auto container = SRLMakeInstanceTypeContainer(kSub, kProto);
  auto key = Key("svc", container, "m");
  auto config = SRLImplementationConfiguration::initWithConfigurationInstanceType(cls, true);
  struct Case {
    std::string actual;
    std::string expected;
  };
  // A key built directly with a null map key and instance type prints both as (null). An API's
  // text nests its key's description and prints binding type and scope as plain numbers.
  const Case cases[] = {
      {cls->description(), "EntityTestSub"},
      {cls->debugDescription(), "SRLClassType<concreteClass: EntityTestSub>"},
      {container->description(), "EntityTestSub<EntityTestProto>"},
      {container->debugDescription(),
       "SRLClassProtocolType<concreteClass: EntityTestSub, concreteProtocol: EntityTestProto>"},
      {SRLMakeInstanceTypeContainer(nullptr, kProto)->description(), "id<EntityTestProto>"},
      {SRLMakeInstanceTypeContainer(nullptr, kProto)->debugDescription(),
       "SRLProtocolType<concreteProtocol: EntityTestProto>"},
      {key->description(),
       "SRLAPIKey<identifier: svc, mapBindingKey: SRLMapBindingKey<name: m>, instanceType: "
       "EntityTestSub<EntityTestProto>>"},
      {SRLAPIKey(std::string("svc"), nullptr, nullptr).description(),
       "SRLAPIKey<identifier: svc, mapBindingKey: (null), instanceType: (null)>"},
      {SRLAPI::initWithAPIKey(key, 1, 0)->description(),
       "SRLAPI<apiKey: " + key->description() + ", bindingType: 1, scope: 0>"},
      {config->description(),
       "SRLImplementationConfiguration<instanceType: EntityTestSub, required: 1>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);

  auto impl = SRLImplementation::initWithInstanceType(cls, 1, 0, Returning(0), std::nullopt,
                                                      config, false);
  // An implementation's text starts with its address, so only a pattern can match it; with no
  // dependency list it prints "dependencies:None" with no space.
  EXPECT_THAT(impl->description(),
              ::testing::MatchesRegex("SRLImplementation<0x[0-9a-f]+, instanceType: "
                                      "EntityTestSub, lifetime: 1, scope: 0, API "
                                      "dependencies:None, configuration: "
                                      "SRLImplementationConfiguration<.*>>"));
}

// A class type accepts its class and subclasses but not a superclass. A protocol type accepts any
// class adopting the protocol, directly or through a superclass as kSubSub does. A class-protocol
// type needs both, so kSub passes for kBase with kProto while kBase fails. A null candidate never
// passes.
TEST(SRLEntitiesTest, SubtypeAnswers) {
  auto cls = SRLClassType::initWithClass(kSub);
  auto proto = SRLProtocolType::initWithProtocol(kProto);
  auto both = SRLClassProtocolType::initWithClass(kBase, kProto);
  struct Case {
    std::shared_ptr<SRLInstanceType> type;
    const Class* candidate;
    bool expected;
  };
  const Case cases[] = {
      {cls, kSub, true},       {cls, kSubSub, true},     {cls, kBase, false},
      {proto, kSubSub, true},  {proto, kBase, false},    {both, kSub, true},
      {both, kBase, false},    {cls, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->doesRepresentSupertypeOfClass(c.candidate), c.expected)
        << c.type->description() << " / " << (c.candidate ? c.candidate->name() : "null");
  }
}

// Each invalid call must return null and emit exactly one report whose text is the case's text.
TEST(SRLEntitiesTest, RefusalsYieldNoneWithOneReport) {
  auto cls = SRLClassType::initWithClass(kSub);
  struct Case {
    std::function<bool()> made;  // true when an object came back
    const char* text;
  };
  const Case cases[] = {
      {[] { return SRLClassType::initWithClass(nullptr) != nullptr; },
       "SRLClassType's concreteClass must not be nil."},
      {[] { return SRLProtocolType::initWithProtocol(nullptr) != nullptr; },
       "SRLProtocolType's concreteProtocol must not be nil."},
      {[] { return SRLClassProtocolType::initWithClass(kSub, nullptr) != nullptr; },
       "concreteClass and concreteProtocol must be provided."},
      {[] { return SRLMakeInstanceTypeContainer(nullptr, nullptr) != nullptr; },
       "Either instanceClass or instanceProtocol must be provided."},
      {[] { return SRLMapBindingKey::initWithName("") != nullptr; },
       "name cannot be nil or an empty string."},
      // The identifier is checked first.
      {[] { return SRLAPIKey::initWithIdentifier("", nullptr, nullptr) != nullptr; },
       "|identifier| must be non-nil and non-empty."},
      {[] { return SRLAPIKey::apiKeyWithIdentifier("x", nullptr, nullptr) != nullptr; },
       "|instanceType| must be non-nil."},
      {[] { return SRLAPI::initWithAPIKey(nullptr, 0, 0) != nullptr; },
       "SRLAPI requires a non-nil apiKey."},
      {[] {
         return SRLImplementationConfiguration::initWithConfigurationInstanceType(nullptr,
                                                                                  true) != nullptr;
       },
       "SRLImplementationConfiguration requires a non-nil instanceType."},
      {[] {
         return SRLImplementationAPIDependency::initWithAPIMetadata(nullptr, false, nullptr) !=
                nullptr;
       },
       "apiMetadata cannot be nil."},
      {[] { return Impl(nullptr, 0, Returning(0)) != nullptr; },
       "SRLImplementation requires a non-nil instanceType."},
  };
  for (const Case& c : cases) {
    // Starts true, so a case whose block never ran still fails the EXPECT_FALSE below.
    bool made = true;
    EXPECT_THAT(ReportsIn([&] { made = c.made(); }), ElementsAre(c.text));
    EXPECT_FALSE(made) << c.text;
  }
}

// Round-trips an unkeyed and a keyed API key through keyed archiving with secure coding required.
TEST(SRLEntitiesTest, ApiKeyArchive) {
  auto type = SRLClassType::initWithClass(kSub);
  for (auto key : {Key("svc", type), Key("svc", type, "variant")}) {
    std::shared_ptr<NSError> error;
    auto data = NSKeyedArchiver::archivedDataWithRootObject(key, true, &error);
    ASSERT_TRUE(data.has_value());
    auto back = NSKeyedUnarchiver::unarchivedObjectOfClass<SRLAPIKey>(*data, &error);
    ASSERT_NE(back, nullptr) << key->description();
    EXPECT_TRUE(back->isEqual(key.get())) << back->description();
    // The instance type is not part of the archive, so it comes back null. The keys still compare
    // equal because key equality ignores the instance type.
    EXPECT_EQ(back->instanceType(), nullptr);
  }
}

}  // namespace
