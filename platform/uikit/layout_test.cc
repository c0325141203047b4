#include "platform/uikit/layout.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_view.h"

namespace {

std::shared_ptr<NSLayoutConstraint> WithIdentifier(const std::shared_ptr<UIView>& view,
                                                   const std::string& id) {
  for (const auto& c : view->constraints()) {
    if (c->identifier() == id) return c;
  }
  return nullptr;
}

TEST(Layout, ConstraintsAreRecordsInstalledOnTheCommonAncestor) {
  auto root = UIView::initWithFrame(CGRectMake(0, 0, 320, 640));
  auto button = UIButton::buttonWithType(UIButtonTypeSystem);
  root->addSubview(button);
  button->setTranslatesAutoresizingMaskIntoConstraints(false);

  auto width = button->widthAnchor()->constraintEqualToConstant(48);
  width->setIdentifier("width");
  button->addConstraint(width);
  auto centre = button->centerXAnchor()->constraintEqualToAnchor(
      root->layoutMarginsGuide()->centerXAnchor(), 0);
  centre->setActive(true);
  centre->setIdentifier("centerXAnchor");
  auto bottom = button->bottomAnchor()->constraintEqualToAnchor(
      root->safeAreaLayoutGuide()->bottomAnchor(), -30);
  bottom->setActive(true);
  bottom->setIdentifier("bottomAnchor");

  ASSERT_EQ(button->constraints().size(), 1u);
  EXPECT_EQ(WithIdentifier(button, "width")->constant(), 48);
  EXPECT_EQ(WithIdentifier(button, "width")->secondItem(), nullptr);
  EXPECT_EQ(WithIdentifier(button, "width")->firstAttribute(), NSLayoutAttributeWidth);

  ASSERT_EQ(root->constraints().size(), 2u);
  auto b = WithIdentifier(root, "bottomAnchor");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->firstItem(), button);
  EXPECT_EQ(b->firstAttribute(), NSLayoutAttributeBottom);
  EXPECT_EQ(b->secondItem(), root->safeAreaLayoutGuide());
  EXPECT_EQ(b->secondAttribute(), NSLayoutAttributeBottom);
  EXPECT_EQ(b->relation(), NSLayoutRelationEqual);
  EXPECT_EQ(b->multiplier(), 1);
  EXPECT_EQ(b->constant(), -30);
  EXPECT_EQ(WithIdentifier(root, "centerXAnchor")->secondItem(), root->layoutMarginsGuide());
  // A guide is not a view.
  EXPECT_EQ(std::dynamic_pointer_cast<UIView>(b->secondItem()), nullptr);

  centre->setActive(false);
  EXPECT_FALSE(centre->isActive());
  EXPECT_EQ(root->constraints().size(), 1u);
  EXPECT_EQ(WithIdentifier(root, "centerXAnchor"), nullptr);

  // Walking a view's constraints while deactivating them, as repositioning does.
  centre->setActive(true);
  for (const auto& c : root->constraints()) c->setActive(false);
  EXPECT_TRUE(root->constraints().empty());
}

TEST(Layout, SiblingsMeetAtTheirNearestAncestor) {
  auto root = UIView::init();
  auto middle = UIView::init();
  auto a = UIView::init();
  auto b = UIView::init();
  root->addSubview(middle);
  middle->addSubview(a);
  middle->addSubview(b);
  auto c = a->leadingAnchor()->constraintEqualToAnchor(b->trailingAnchor(), 8);
  NSLayoutConstraint::activateConstraints({c});
  EXPECT_EQ(c->installedOn(), middle);
  EXPECT_TRUE(root->constraints().empty());
  // A view and its own guide meet at the view.
  auto top = a->topAnchor()->constraintEqualToAnchor(a->layoutMarginsGuide()->topAnchor(), 0);
  top->setActive(true);
  EXPECT_EQ(top->installedOn(), a);
}

TEST(LayoutDeathTest, ItemsWithoutCommonAncestorCannotBeActivated) {
  auto a = UIView::init();
  auto b = UIView::init();
  auto c = a->topAnchor()->constraintEqualToAnchor(b->topAnchor(), 0);
  EXPECT_DEATH(c->setActive(true), "no common ancestor");
}

// "works" when `call` returns; for a LayoutItemGone, caught as the std::bad_weak_ptr a host
// catches, its what() up to the explanation: "Class::call: the anchor's item is gone".
std::string GoneOutcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::bad_weak_ptr& e) {
    const std::string what = e.what();
    if (dynamic_cast<const platform::uikit::LayoutItemGone*>(&e) == nullptr) {
      return "another bad_weak_ptr: " + what;
    }
    return what.substr(0, what.find(" ("));
  }
  return "works";
}

// One anchor of each kind, of one item.
struct Anchors {
  std::shared_ptr<NSLayoutXAxisAnchor> x;
  std::shared_ptr<NSLayoutYAxisAnchor> y;
  std::shared_ptr<NSLayoutDimension> size;
};

Anchors AnchorsOf(platform::uikit::LayoutItem& item) {
  return {item.centerXAnchor(), item.bottomAnchor(), item.heightAnchor()};
}

// A constraint-making call, named as an error names it.
struct Call {
  std::string name;
  std::function<std::shared_ptr<NSLayoutConstraint>(const Anchors& first, const Anchors& second)>
      make;
  bool has_second = true;
};

// The three relations of the anchors of one kind, `kind`, with `constant`.
template <class Anchor>
void AddRelations(std::vector<Call>& calls, const std::string& kind,
                  std::shared_ptr<Anchor> Anchors::*anchor, CGFloat constant) {
  calls.push_back({kind + "::constraintEqualToAnchor", [=](const Anchors& a, const Anchors& b) {
                     return (a.*anchor)->constraintEqualToAnchor(b.*anchor, constant);
                   }});
  calls.push_back(
      {kind + "::constraintGreaterThanOrEqualToAnchor", [=](const Anchors& a, const Anchors& b) {
         return (a.*anchor)->constraintGreaterThanOrEqualToAnchor(*(b.*anchor), constant);
       }});
  calls.push_back(
      {kind + "::constraintLessThanOrEqualToAnchor", [=](const Anchors& a, const Anchors& b) {
         return (a.*anchor)->constraintLessThanOrEqualToAnchor(*(b.*anchor), constant);
       }});
}

// Every constraint-making call of every anchor kind, with each kind of gone item as the first
// item and as the second: each throws, naming itself and whose item is gone, and makes nothing.
// With both items there, each makes its constraint (a constant one without a second item).
TEST(Layout, AnAnchorWhoseItemIsGoneMakesNoConstraint) {
  std::vector<Call> calls;
  AddRelations(calls, "NSLayoutXAxisAnchor", &Anchors::x, 8);
  AddRelations(calls, "NSLayoutYAxisAnchor", &Anchors::y, -30);
  AddRelations(calls, "NSLayoutDimension", &Anchors::size, 2);
  calls.push_back({"NSLayoutDimension::constraintEqualToAnchor",  // held as the untyped anchor
                   [](const Anchors& a, const Anchors& b) {
                     const NSLayoutAnchor& untyped = *a.size;
                     return untyped.constraintEqualToAnchor(*b.size, 2);
                   }});
  calls.push_back(
      {"NSLayoutDimension::constraintEqualToConstant",
       [](const Anchors& a, const Anchors&) { return a.size->constraintEqualToConstant(48); },
       false});
  const std::vector<std::pair<std::string, std::function<Anchors()>>> gone_items = {
      {"a view released",
       [] {
         auto view = UIView::init();
         return AnchorsOf(*view);
       }},
      {"a view released after leaving its superview",
       [] {
         auto parent = UIView::init();
         auto view = UIView::init();
         parent->addSubview(view);
         Anchors anchors = AnchorsOf(*view);
         view->removeFromSuperview();
         return anchors;
       }},
      {"a guide released",
       [] {
         auto guide = UILayoutGuide::init();
         return AnchorsOf(*guide);
       }},
      {"anchors made without an item",
       [] {
         const std::weak_ptr<platform::uikit::LayoutItem> none;
         return Anchors{std::make_shared<NSLayoutXAxisAnchor>(none, NSLayoutAttributeCenterX),
                        std::make_shared<NSLayoutYAxisAnchor>(none, NSLayoutAttributeBottom),
                        std::make_shared<NSLayoutDimension>(none, NSLayoutAttributeHeight)};
       }},
  };
  for (const Call& call : calls) {
    auto root = UIView::init();
    auto here = UIView::init();
    auto there = UIView::init();
    root->addSubview(here);
    root->addSubview(there);
    {
      SCOPED_TRACE(call.name + ", both items there");
      std::shared_ptr<NSLayoutConstraint> made;
      EXPECT_EQ(GoneOutcome([&] { made = call.make(AnchorsOf(*here), AnchorsOf(*there)); }),
                "works");
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->firstItem(), here);
      EXPECT_EQ(made->secondItem(), call.has_second ? there : nullptr);
    }
    for (const auto& [gone_item, gone_anchors] : gone_items) {
      for (const bool gone_first : {true, false}) {
        if (!gone_first && !call.has_second) continue;
        SCOPED_TRACE(call.name + ", " + gone_item + (gone_first ? " first" : " second"));
        const Anchors gone = gone_anchors();
        const Anchors live = AnchorsOf(*here);
        std::shared_ptr<NSLayoutConstraint> made;

        EXPECT_EQ(
            GoneOutcome([&] { made = gone_first ? call.make(gone, live) : call.make(live, gone); }),
            call.name + (gone_first ? ": the anchor's" : ": the other anchor's") + " item is gone");

        EXPECT_EQ(made, nullptr);
        EXPECT_TRUE(root->constraints().empty());
        EXPECT_TRUE(here->constraints().empty());
        EXPECT_EQ(here->superview(), root);
      }
    }
  }
}

// A constraint whose item went after it was made is installed by none of the activation calls:
// each throws before installing anything, also the healthy constraint listed before it. Once
// installed, it still comes off.
TEST(Layout, AConstraintWhoseItemWentIsNotInstalled) {
  struct Made {
    std::shared_ptr<UIView> root = UIView::init();
    std::shared_ptr<NSLayoutConstraint> healthy =
        root->widthAnchor()->constraintEqualToConstant(10);
  };
  struct Loss {
    std::string name;
    // Makes a constraint with `root` or items of its own, then lets one or both of those go.
    std::function<std::shared_ptr<NSLayoutConstraint>(Made& m)> make;
    std::string whose;
  };
  const std::vector<Loss> losses = {
      {"its first item gone",
       [](Made& m) {
         auto view = UIView::init();
         return view->topAnchor()->constraintEqualToAnchor(m.root->topAnchor(), 4);
       },
       "the constraint's first"},
      {"its second item gone",
       [](Made& m) {
         auto view = UIView::init();
         return m.root->widthAnchor()->constraintEqualToAnchor(view->widthAnchor());
       },
       "the constraint's second"},
      {"its second item, a guide, gone",
       [](Made& m) {
         auto guide = UILayoutGuide::init();
         return m.root->leadingAnchor()->constraintEqualToAnchor(guide->leadingAnchor(), 16);
       },
       "the constraint's second"},
      {"a constant one, its item gone",
       [](Made&) { return UIView::init()->widthAnchor()->constraintEqualToConstant(48); },
       "the constraint's first"},
      {"both items gone",
       [](Made&) {
         auto a = UIView::init();
         auto b = UIView::init();
         return a->topAnchor()->constraintEqualToAnchor(b->bottomAnchor(), 8);
       },
       "the constraint's first"},
  };
  struct Activation {
    std::string name;
    std::function<void(Made& m, const std::shared_ptr<NSLayoutConstraint>& c)> call;
  };
  const std::vector<Activation> activations = {
      {"NSLayoutConstraint::setActive", [](Made&, const auto& c) { c->setActive(true); }},
      {"NSLayoutConstraint::activateConstraints",
       [](Made& m, const auto& c) {
         NSLayoutConstraint::activateConstraints({m.healthy, c});
       }},
      {"UIView::addConstraint", [](Made& m, const auto& c) { m.root->addConstraint(c); }},
      {"UIView::addConstraints",
       [](Made& m, const auto& c) {
         m.root->addConstraints({m.healthy, c});
       }},
  };
  for (const Loss& loss : losses) {
    for (const Activation& activation : activations) {
      SCOPED_TRACE(loss.name + ", " + activation.name);
      Made m;
      const auto c = loss.make(m);

      EXPECT_EQ(GoneOutcome([&] { activation.call(m, c); }),
                activation.name + ": " + loss.whose + " item is gone");

      EXPECT_FALSE(c->isActive());
      EXPECT_FALSE(m.healthy->isActive());
      EXPECT_TRUE(m.root->constraints().empty());
      // A constant constraint, its second item absent by design, is installed as before.
      NSLayoutConstraint::activateConstraints({m.healthy});
      EXPECT_EQ(m.root->constraints(), std::vector<std::shared_ptr<NSLayoutConstraint>>{m.healthy});
    }
  }

  auto root = UIView::init();
  auto child = UIView::init();
  root->addSubview(child);
  auto pinned = child->topAnchor()->constraintEqualToAnchor(root->topAnchor(), 4);
  auto added = child->leftAnchor()->constraintEqualToAnchor(root->leftAnchor(), 4);
  pinned->setActive(true);
  root->addConstraint(added);
  child->removeFromSuperview();
  child.reset();
  ASSERT_EQ(pinned->firstItem(), nullptr);
  // Activating one that is installed already does nothing, as it always did.
  pinned->setActive(true);
  NSLayoutConstraint::activateConstraints({pinned});
  EXPECT_TRUE(pinned->isActive());
  pinned->setActive(false);
  root->removeConstraint(added);
  EXPECT_TRUE(root->constraints().empty());
}

TEST(Layout, GuidesFollowBoundsMarginsAndSafeArea) {
  auto view = UIView::initWithFrame(CGRectMake(10, 10, 100, 200));
  view->setSafeAreaInsets(UIEdgeInsetsMake(20, 0, 34, 0));
  EXPECT_EQ(view->layoutMarginsGuide()->layoutFrame(), CGRectMake(8, 8, 84, 184));
  EXPECT_EQ(view->safeAreaLayoutGuide()->layoutFrame(), CGRectMake(0, 20, 100, 146));
  EXPECT_EQ(view->layoutMarginsGuide()->owningView(), view);
}

}  // namespace
