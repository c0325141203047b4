/*
 * Exercises the registry with protocols and classes registered at namespace scope before any test
 * runs. It covers lookup by name, first-registration-wins for repeated names, and subclass checks.
 * It also covers conformance that follows adopted protocols, superclasses and the implicit
 * NSObject root. The last test builds objects with their constructors, outside the registry, to
 * check that null adopted entries are dropped.
 */
#include "platform/objc/runtime.h"

#include "gtest/gtest.h"

namespace platform::objc {
namespace {

// Registered from static initialisers, as classes of a host program are.
const Protocol* const kBase = RegisterProtocol("RuntimeTestBase", {});
// kDerived adopts kBase, so conformance to kBase must be found one level down the adoption chain.
const Protocol* const kDerived = RegisterProtocol("RuntimeTestDerived", {kBase});
const Protocol* const kOther = RegisterProtocol("RuntimeTestOther", {});
const Class* const kAnimal = RegisterClass("RuntimeTestAnimal", nullptr, {kDerived});
// kDog adopts only kOther itself; its conformance to kDerived and kBase comes only through its
// superclass kAnimal.
const Class* const kDog = RegisterClass("RuntimeTestDog", kAnimal, {kOther});

TEST(ObjcRuntimeTest, LooksUpStaticallyRegisteredNames) {
  EXPECT_EQ(NSClassFromString("RuntimeTestDog"), kDog);
  EXPECT_EQ(NSProtocolFromString("RuntimeTestDerived"), kDerived);
  EXPECT_EQ(NSProtocolFromString("NSObject"), NSObjectProtocol());
  EXPECT_EQ(NSClassFromString("RuntimeTestMissing"), nullptr);
  EXPECT_EQ(NSProtocolFromString("RuntimeTestMissing"), nullptr);
  EXPECT_EQ(kDog->superclass(), kAnimal);
  // A second registration answers the first object.
  EXPECT_EQ(RegisterClass("RuntimeTestDog", nullptr, {}), kDog);
  // Re-registering the name with kOther answers the first object and keeps its original empty
  // adoption list, which the next line confirms.
  EXPECT_EQ(RegisterProtocol("RuntimeTestBase", {kOther}), kBase);
  EXPECT_FALSE(kBase->conformsToProtocol(kOther));
}

TEST(ObjcRuntimeTest, SubclassAndConformance) {
  EXPECT_TRUE(kDog->isSubclassOfClass(kDog));
  EXPECT_TRUE(kDog->isSubclassOfClass(kAnimal));
  EXPECT_FALSE(kAnimal->isSubclassOfClass(kDog));
  EXPECT_FALSE(kDog->isSubclassOfClass(nullptr));

  struct Case {
    const Class* cls;
    const Protocol* protocol;
    bool conforms;
  };
  // kAnimal/kOther is false because kOther is adopted neither by kAnimal nor by anything it
  // adopts. kDog/kBase is true through kAnimal's kDerived, which adopts kBase.
  for (const Case& c : {Case{kAnimal, kDerived, true}, Case{kAnimal, kBase, true},
                        Case{kAnimal, kOther, false}, Case{kDog, kBase, true},
                        Case{kDog, kOther, true}, Case{kAnimal, NSObjectProtocol(), true},
                        Case{kAnimal, nullptr, false}}) {
    EXPECT_EQ(c.cls->conformsToProtocol(c.protocol), c.conforms)
        << c.cls->name() << " " << (c.protocol ? c.protocol->name() : "null");
  }
  EXPECT_TRUE(kDerived->conformsToProtocol(kBase));
  EXPECT_FALSE(kBase->conformsToProtocol(kDerived));
  EXPECT_TRUE(kOther->conformsToProtocol(NSObjectProtocol()));
}

// Class and protocol objects made with their constructors skip null adopted protocols, as the
// registration functions do, so their queries never meet a null.
TEST(RuntimeTest, ConstructorsSkipNullAdoptedProtocols) {
  const Protocol* base = RegisterProtocol("NullSkippingBase", {});
  const Protocol protocol("NullSkipping", {nullptr, base, nullptr});
  EXPECT_EQ(protocol.adoptedProtocols(), std::vector<const Protocol*>{base});
  EXPECT_TRUE(protocol.conformsToProtocol(base));
  EXPECT_FALSE(protocol.conformsToProtocol(NSProtocolFromString("NSObjectless")));

  const Class root("NullSkippingRoot", nullptr, {nullptr});
  const Class leaf("NullSkippingLeaf", &root, {&protocol, nullptr});
  EXPECT_TRUE(root.adoptedProtocols().empty());
  EXPECT_TRUE(leaf.conformsToProtocol(base));
  // root's only adopted entry was null and was dropped, so nothing leads it to base.
  EXPECT_FALSE(root.conformsToProtocol(base));
  EXPECT_TRUE(leaf.isSubclassOfClass(&root));
  EXPECT_FALSE(leaf.isSubclassOfClass(nullptr));
}

}  // namespace
}  // namespace platform::objc
