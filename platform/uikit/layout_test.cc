/*
 * Checks the layout records by building small view trees, making constraints through anchors and
 * reading back where each one sits, through every view's constraints() and each constraint's
 * installedOn(). The larger tests are tables: a list of constraint-making or activating calls is
 * crossed with a list of setups (gone items, lost items, refusals, views or guides that leave),
 * and every pair runs on a freshly built tree so no case sees another's state. GoneOutcome and
 * RefusalOutcome reduce a call to a short string, "works" or the exception kind with what() cut
 * before its bracketed explanation, so expectations are plain string comparisons. After a refused
 * call the tests also confirm that nothing was made, installed or moved, and that a healthy
 * constraint still installs afterwards.
 */
#include "platform/uikit/layout.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_view.h"

namespace {

// Linear scan of the view's installed constraints in constraints() order; returns the first whose
// identifier equals `id`, or null when none does, so callers assert the count before dereferencing
// it.
std::shared_ptr<NSLayoutConstraint> WithIdentifier(const std::shared_ptr<UIView>& view,
                                                   const std::string& id) {
  for (const auto& c : view->constraints()) {
    if (c->identifier() == id) return c;
  }
  return nullptr;
}

// One constraint is added straight onto the button and two are activated against the root's
// guides; because a guide counts as its owning view, the two meet at root while the width stays on
// the button.
TEST(Layout, ConstraintsAreRecordsInstalledOnTheCommonAncestor) {
  auto root = UIView::initWithFrame(CGRectMake(0, 0, 320, 640));
  auto button = UIButton::buttonWithType(UIButtonTypeSystem);
  root->addSubview(button);
  button->setTranslatesAutoresizingMaskIntoConstraints(false);

  auto width = button->widthAnchor()->constraintEqualToConstant(48);
  width->setIdentifier("width");
  // The button is the only item's view, so it is itself a common ancestor and may hold the
  // constraint.
  button->addConstraint(width);
  auto centre = button->centerXAnchor()->constraintEqualToAnchor(
      root->layoutMarginsGuide()->centerXAnchor(), 0);
  // The identifier is set only after activation, yet WithIdentifier finds it through root below,
  // so root lists this same record.
  centre->setActive(true);
  centre->setIdentifier("centerXAnchor");
  auto bottom = button->bottomAnchor()->constraintEqualToAnchor(
      root->safeAreaLayoutGuide()->bottomAnchor(), -30);
  bottom->setActive(true);
  bottom->setIdentifier("bottomAnchor");

  // Only the width constraint: the two guide-relative constraints went to root, not to the button.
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
  // A constraint made from anchors carries a multiplier of 1; only the constant, -30, comes from
  // the call.
  EXPECT_EQ(b->multiplier(), 1);
  EXPECT_EQ(b->constant(), -30);
  EXPECT_EQ(WithIdentifier(root, "centerXAnchor")->secondItem(), root->layoutMarginsGuide());
  // A guide is not a view.
  EXPECT_EQ(std::dynamic_pointer_cast<UIView>(b->secondItem()), nullptr);

  // Deactivating takes it out of root's list and clears installedOn, so isActive() reads false.
  centre->setActive(false);
  EXPECT_FALSE(centre->isActive());
  EXPECT_EQ(root->constraints().size(), 1u);
  EXPECT_EQ(WithIdentifier(root, "centerXAnchor"), nullptr);

  // Walking a view's constraints while deactivating them, as repositioning does.
  centre->setActive(true);
  for (const auto& c : root->constraints()) c->setActive(false);
  EXPECT_TRUE(root->constraints().empty());
}

// Both a and b sit under middle, which is nearer than root, so activation installs there and root
// stays empty.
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
  // Both items' views are a (the guide belongs to a), so the nearest common ancestor is a itself.
  top->setActive(true);
  EXPECT_EQ(top->installedOn(), a);
}

// "works" when `call` returns; for a LayoutItemGone, caught as the std::bad_weak_ptr a host
// catches, its what() up to the explanation: "Class::call: the anchor's item is gone".
std::string GoneOutcome(const std::function<void()>& call) {
  // Catching std::bad_weak_ptr is how a host sees LayoutItemGone; other exception types are not
  // caught here and reach the test framework.
  try {
    call();
  } catch (const std::bad_weak_ptr& e) {
    const std::string what = e.what();
    // Any bad_weak_ptr other than LayoutItemGone gets its own prefix, so it can never match an
    // expected "item is gone" string.
    if (dynamic_cast<const platform::uikit::LayoutItemGone*>(&e) == nullptr) {
      return "another bad_weak_ptr: " + what;
    }
    // Cuts what() before " (": "NSLayoutDimension::constraintEqualToConstant: the anchor's item is
    // gone (...)" becomes "...: the anchor's item is gone"; when " (" is absent, find gives npos
    // and the whole text is kept.
    return what.substr(0, what.find(" ("));
  }
  return "works";
}

// One anchor of each kind, of one item.
struct Anchors {
  // One anchor of each typed kind, so a Call can pick its kind through a pointer to one of these
  // members.
  std::shared_ptr<NSLayoutXAxisAnchor> x;
  std::shared_ptr<NSLayoutYAxisAnchor> y;
  std::shared_ptr<NSLayoutDimension> size;
};

Anchors AnchorsOf(platform::uikit::LayoutItem& item) {
  // The item must be owned by a shared_ptr, because the anchor calls throw otherwise; the anchors
  // hold it weakly, so this struct does not keep the item alive.
  return {item.centerXAnchor(), item.bottomAnchor(), item.heightAnchor()};
}

// A constraint-making call, named as an error names it.
struct Call {
  // The exact "Class::method" prefix the thrown what() is expected to start with.
  std::string name;
  std::function<std::shared_ptr<NSLayoutConstraint>(const Anchors& first, const Anchors& second)>
      make;
  // False for the constant call, which takes no second anchor, so its gone-second case is skipped
  // and its made constraint has no second item.
  bool has_second = true;
};

// The three relations of the anchors of one kind, `kind`, with `constant`.
template <class Anchor>
void AddRelations(std::vector<Call>& calls, const std::string& kind,
                  std::shared_ptr<Anchor> Anchors::*anchor, CGFloat constant) {
  // The member pointer and constant are captured by value because these lambdas are run long after
  // AddRelations returns; the Equal form goes through the typed overload, which takes the
  // shared_ptr itself.
  calls.push_back({kind + "::constraintEqualToAnchor", [=](const Anchors& a, const Anchors& b) {
                     return (a.*anchor)->constraintEqualToAnchor(b.*anchor, constant);
                   }});
  calls.push_back(
      {kind + "::constraintGreaterThanOrEqualToAnchor", [=](const Anchors& a, const Anchors& b) {
         // The inequality methods exist only on NSLayoutAnchor and take a reference, so the other
         // anchor is dereferenced here.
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
                     // Through the base reference the typed overload is not visible, so this
                     // reaches NSLayoutAnchor::constraintEqualToAnchor directly; the expected
                     // error still names NSLayoutDimension.
                     const NSLayoutAnchor& untyped = *a.size;
                     return untyped.constraintEqualToAnchor(*b.size, 2);
                   }});
  calls.push_back(
      {"NSLayoutDimension::constraintEqualToConstant",
       [](const Anchors& a, const Anchors&) { return a.size->constraintEqualToConstant(48); },
       false});
  // Each maker builds an item, takes its anchors and lets its last owner go on return, so the
  // returned Anchors refer to an expired item.
  const std::vector<std::pair<std::string, std::function<Anchors()>>> gone_items = {
      {"a view released",
       [] {
         auto view = UIView::init();
         return AnchorsOf(*view);
       }},
      {"a view released after leaving its superview",
       [] {
         // The view joins and then leaves a parent before release, covering an item that was part
         // of a tree before it went.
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
         // A default-constructed weak_ptr: the anchors are made through their public constructor
         // with no item at all.
         const std::weak_ptr<platform::uikit::LayoutItem> none;
         return Anchors{std::make_shared<NSLayoutXAxisAnchor>(none, NSLayoutAttributeCenterX),
                        std::make_shared<NSLayoutYAxisAnchor>(none, NSLayoutAttributeBottom),
                        std::make_shared<NSLayoutDimension>(none, NSLayoutAttributeHeight)};
       }},
  };
  for (const Call& call : calls) {
    // A fresh tree for every call; here and there are siblings, so the both-items case would meet
    // at root.
    auto root = UIView::init();
    auto here = UIView::init();
    auto there = UIView::init();
    root->addSubview(here);
    root->addSubview(there);
    {
      SCOPED_TRACE(call.name + ", both items there");
      std::shared_ptr<NSLayoutConstraint> made;
      // `made` is assigned inside the lambda, so if the call throws it stays null, which the
      // gone-item cases below check.
      EXPECT_EQ(GoneOutcome([&] { made = call.make(AnchorsOf(*here), AnchorsOf(*there)); }),
                "works");
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->firstItem(), here);
      // The constant call made no second item, so null is expected there rather than `there`.
      EXPECT_EQ(made->secondItem(), call.has_second ? there : nullptr);
    }
    for (const auto& [gone_item, gone_anchors] : gone_items) {
      for (const bool gone_first : {true, false}) {
        if (!gone_first && !call.has_second) continue;
        SCOPED_TRACE(call.name + ", " + gone_item + (gone_first ? " first" : " second"));
        // Made anew for each case, since every maker returns anchors of a newly released item.
        const Anchors gone = gone_anchors();
        const Anchors live = AnchorsOf(*here);
        std::shared_ptr<NSLayoutConstraint> made;

        // The wording tells which side was gone: "the anchor's" when the gone anchor made the
        // call, "the other anchor's" when it was the argument.
        EXPECT_EQ(
            GoneOutcome([&] { made = gone_first ? call.make(gone, live) : call.make(live, gone); }),
            call.name + (gone_first ? ": the anchor's" : ": the other anchor's") + " item is gone");

        EXPECT_EQ(made, nullptr);
        // Nothing was installed anywhere, and the live item's view is still in its place under
        // root.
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
    // A healthy constant constraint on root's width; its only item is root, so it may be installed
    // on root.
    std::shared_ptr<UIView> root = UIView::init();
    std::shared_ptr<NSLayoutConstraint> healthy =
        root->widthAnchor()->constraintEqualToConstant(10);
  };
  struct Loss {
    std::string name;
    // Makes a constraint with `root` or items of its own, then lets one or both of those go.
    std::function<std::shared_ptr<NSLayoutConstraint>(Made& m)> make;
    // The words the error uses for whose item is gone; with both items gone, the first is the one
    // named.
    std::string whose;
  };
  const std::vector<Loss> losses = {
      {"its first item gone",
       [](Made& m) {
         // The view is local, so it is released when the lambda returns, leaving the constraint's
         // first item expired.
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
         // The healthy constraint comes first, so the check that follows shows the whole list is
         // checked before anything is installed.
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
      // A fresh root and healthy constraint for each pairing, so an install from one case cannot
      // affect another.
      Made m;
      const auto c = loss.make(m);

      EXPECT_EQ(GoneOutcome([&] { activation.call(m, c); }),
                activation.name + ": " + loss.whose + " item is gone");

      // Neither the lost-item constraint nor the healthy one listed before it may be active after
      // the throw.
      EXPECT_FALSE(c->isActive());
      EXPECT_FALSE(m.healthy->isActive());
      EXPECT_TRUE(m.root->constraints().empty());
      // A constant constraint, its second item absent by design, is installed as before.
      NSLayoutConstraint::activateConstraints({m.healthy});
      EXPECT_EQ(m.root->constraints(), std::vector<std::shared_ptr<NSLayoutConstraint>>{m.healthy});
    }
  }

  // Activating one that is installed already does nothing, as it always did: it stays on the
  // farther ancestor it was added to.
  auto root = UIView::init();
  auto middle = UIView::init();
  auto child = UIView::init();
  root->addSubview(middle);
  middle->addSubview(child);
  auto pinned = child->topAnchor()->constraintEqualToAnchor(middle->topAnchor(), 4);
  root->addConstraints({pinned});
  // Both activation calls find it installed already and leave it on root rather than moving it to
  // middle.
  pinned->setActive(true);
  NSLayoutConstraint::activateConstraints({pinned});
  EXPECT_EQ(pinned->installedOn(), root);
  EXPECT_TRUE(middle->constraints().empty());
  // Deactivating takes it off root, the view it was actually added to.
  pinned->setActive(false);
  EXPECT_TRUE(root->constraints().empty());
}

// "works" when `call` returns; for a refusal, the class a host catches and what() up to the
// explanation in brackets.
std::string RefusalOutcome(const std::function<void()>& call) {
  // NoCommonAncestor is caught ahead of the std::exception fallback; it and invalid_argument are
  // separate kinds of logic_error, and only the NoCommonAncestor text is cut at " (".
  try {
    call();
  } catch (const platform::uikit::NoCommonAncestor& e) {
    const std::string what = e.what();
    return "NoCommonAncestor: " + what.substr(0, what.find(" ("));
  } catch (const std::invalid_argument& e) {
    // The whole message is kept, so the subview-loop rows compare the full text, including
    // "nothing was changed".
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::exception& e) {
    // Any other exception becomes a distinct string, so it fails a row's comparison instead of
    // escaping the loop.
    return std::string("another exception: ") + e.what();
  }
  return "works";
}

// A view that counts the calls of its move hooks.
class HookCountingView : public UIView {
 public:
  // Both move hooks add to one counter; any hook call during a refused move changes the count that
  // Tree() reports.
  void willMoveToSuperview(const std::shared_ptr<UIView>& /*new_superview*/) override { ++hooks; }
  void didMoveToSuperview() override { ++hooks; }
  int hooks = 0;
};

// A null argument, items without a common ancestor, a view that does not hold both items of a
// constraint added to it and a subview that would make the tree loop are refused with what a
// host catches, before anything is made, installed or moved; a null entry of a list is skipped.
// After each, the tree is as it was and the views take constraints as before.
//
//   root ── here ── deeper        stranger
//        └─ there
TEST(Layout, RefusalsAHostCanCatch) {
  struct Views {
    std::shared_ptr<UIView> root = UIView::init();
    std::shared_ptr<HookCountingView> here = std::make_shared<HookCountingView>();
    std::shared_ptr<HookCountingView> deeper = std::make_shared<HookCountingView>();
    std::shared_ptr<UIView> there = UIView::init();
    std::shared_ptr<UIView> stranger = UIView::init();  // a tree of its own
    std::shared_ptr<NSLayoutConstraint> healthy;
    std::shared_ptr<NSLayoutConstraint> made;
    // Building the tree fires the move hooks, so the counts are reset afterwards to count only the
    // row's own call.
    Views() {
      root->addSubview(here);
      root->addSubview(there);
      here->addSubview(deeper);
      here->hooks = deeper->hooks = 0;
      // here and there meet at root; made but left inactive so each row can decide whether it is
      // installed.
      healthy = here->widthAnchor()->constraintEqualToAnchor(there->widthAnchor(), 0);
    }
    // Each view's superview and subviews, its layer's place, and the hooks called.
    std::string Tree() const {
      // Fixed names for the views, so a snapshot can be compared as text before and after a call.
      const std::vector<std::pair<std::string, std::shared_ptr<UIView>>> named = {
          {"root", root},
          {"here", here},
          {"deeper", deeper},
          {"there", there},
          {"stranger", stranger}};
      auto name = [&](const auto& view) {
        for (const auto& [n, v] : named) {
          if (v == view) return n;
        }
        // "none" for a missing superview and "another view" for one outside the list, so an
        // unexpected parent still shows up in the text.
        return std::string(view == nullptr ? "none" : "another view");
      };
      std::string tree;
      for (const auto& [n, v] : named) {
        // "in place" when the layer's superlayer is its superview's layer, or both are null for a
        // view with no superview.
        tree += n + " in " + name(v->superview()) + ", layer " +
                (v->layer()->superlayer() == (v->superview() ? v->superview()->layer() : nullptr)
                     ? "in place"
                     : "elsewhere") +
                ", subviews";
        for (const auto& sub : v->subviews()) tree += " " + name(sub);
        tree += "; ";
      }
      return tree + "hooks " + std::to_string(here->hooks + deeper->hooks);
    }
  };
  struct Row {
    std::string name;
    std::function<void(Views& v)> call;
    std::string outcome;
    // True only where the row's own call leaves the healthy constraint installed on root.
    bool healthy_installed = false;  // by the call itself
  };
  // Expected texts that follow "Class::method" in what(); the first two are cut before their
  // bracketed part, the third is kept whole.
  const std::string no_ancestor =
      ": unable to activate a constraint whose items have no common ancestor";
  const std::string not_held =
      ": unable to install a constraint on a view that is not a common ancestor of its items";
  const std::string loop =
      ": view must not be this view or one of its ancestors (the view tree would loop); nothing "
      "was changed";
  const std::vector<Row> rows = {
      {"constraintWithItem without a first item",
       [](Views& v) {
         // A null first item is refused even though the second item is a real view.
         v.made = NSLayoutConstraint::constraintWithItem(nullptr, NSLayoutAttributeWidth,
                                                         NSLayoutRelationEqual, v.root,
                                                         NSLayoutAttributeWidth, 1, 0);
       },
       "invalid_argument: NSLayoutConstraint::constraintWithItem: item1 must not be null"},
      {"an x-axis anchor equal to a null one",
       [](Views& v) {
         // A typed empty pointer selects the typed overload, which refuses it before anything is
         // made.
         v.made = v.here->centerXAnchor()->constraintEqualToAnchor(
             std::shared_ptr<NSLayoutXAxisAnchor>(), 5);
       },
       "invalid_argument: NSLayoutXAxisAnchor::constraintEqualToAnchor: other must not be null"},
      {"a y-axis anchor equal to a null one",
       [](Views& v) {
         v.made = v.here->topAnchor()->constraintEqualToAnchor(
             std::shared_ptr<NSLayoutYAxisAnchor>(), 5);
       },
       "invalid_argument: NSLayoutYAxisAnchor::constraintEqualToAnchor: other must not be null"},
      {"a dimension equal to a null one",
       [](Views& v) {
         v.made = v.here->widthAnchor()->constraintEqualToAnchor(
             std::shared_ptr<NSLayoutDimension>(), 5);
       },
       "invalid_argument: NSLayoutDimension::constraintEqualToAnchor: other must not be null"},
      {"setActive across two trees",
       [](Views& v) {
         v.made = v.here->topAnchor()->constraintEqualToAnchor(v.stranger->topAnchor(), 0);
         v.made->setActive(true);
       },
       "NoCommonAncestor: NSLayoutConstraint::setActive" + no_ancestor},
      {"setActive with a guide that belongs to no view",
       [](Views& v) {
         // The guide is added to no view, so it has no owning view and therefore no ancestor.
         auto guide = UILayoutGuide::init();
         v.made = v.here->topAnchor()->constraintEqualToAnchor(guide->topAnchor(), 0);
         v.made->setActive(true);
       },
       "NoCommonAncestor: NSLayoutConstraint::setActive" + no_ancestor},
      {"activateConstraints with one across two trees last",
       [](Views& v) {
         // healthy comes before the constraint that fails, and the row expects it not to be
         // installed either.
         v.made = v.stranger->leftAnchor()->constraintEqualToAnchor(v.root->leftAnchor(), 0);
         NSLayoutConstraint::activateConstraints({v.healthy, v.made});
       },
       "NoCommonAncestor: NSLayoutConstraint::activateConstraints" + no_ancestor},
      {"activateConstraints with null entries",
       [](Views& v) {
         // The null entries are skipped and healthy lands on root, hence "works" and true.
         NSLayoutConstraint::activateConstraints({nullptr, v.healthy, nullptr});
       },
       "works", true},
      {"deactivateConstraints with null entries",
       [](Views& v) {
         // Activated and then deactivated within the row, so healthy ends inactive and the flag
         // stays false.
         v.healthy->setActive(true);
         NSLayoutConstraint::deactivateConstraints({nullptr, v.healthy});
       },
       "works"},
      {"addConstraint on a view that holds one of its items",
       [](Views& v) { v.here->addConstraint(v.healthy); },
       "NoCommonAncestor: UIView::addConstraint" + not_held},
      {"addConstraint on a view of another tree",
       [](Views& v) { v.stranger->addConstraint(v.healthy); },
       "NoCommonAncestor: UIView::addConstraint" + not_held},
      {"addConstraint of a constant constraint on a view below its item",
       [](Views& v) {
         // deeper lies below here, the item's view, so it is not a common ancestor of it.
         v.made = v.here->heightAnchor()->constraintEqualToConstant(5);
         v.deeper->addConstraint(v.made);
       },
       "NoCommonAncestor: UIView::addConstraint" + not_held},
      {"addConstraint with a guide that belongs to no view",
       [](Views& v) {
         auto guide = UILayoutGuide::init();
         v.made = v.here->topAnchor()->constraintEqualToAnchor(guide->topAnchor(), 0);
         v.root->addConstraint(v.made);
       },
       "NoCommonAncestor: UIView::addConstraint" + not_held},
      {"addConstraint moving an active constraint to a view that cannot hold it",
       [](Views& v) {
         // The constraint is active on root first; the refused move must leave it there, hence the
         // true flag.
         v.healthy->setActive(true);
         v.deeper->addConstraint(v.healthy);
       },
       "NoCommonAncestor: UIView::addConstraint" + not_held, true},
      {"addConstraints with one the view cannot hold last",
       [](Views& v) {
         v.made = v.stranger->leftAnchor()->constraintEqualToAnchor(v.root->leftAnchor(), 0);
         v.root->addConstraints({v.healthy, v.made});
       },
       "NoCommonAncestor: UIView::addConstraints" + not_held},
      {"addConstraint and addConstraints on common ancestors, not only the nearest",
       [](Views& v) {
         // Added on root, a farther ancestor, then moved by addConstraints onto deeper, its own
         // item's view; it is removed at the end so deeper's list is empty for the checks.
         auto width = v.deeper->widthAnchor()->constraintEqualToConstant(5);
         v.root->addConstraint(width);
         v.deeper->addConstraints({width});  // moves it to its own item
         v.root->addConstraints({nullptr, v.healthy});
         EXPECT_EQ(width->installedOn(), v.deeper);
         v.deeper->removeConstraint(width);
       },
       "works", true},
      {"addSubview of the view itself", [](Views& v) { v.here->addSubview(v.here); },
       "invalid_argument: UIView::addSubview" + loop},
      {"addSubview of its superview, a constraint naming that one active",
       [](Views& v) {
         // here is deeper's superview, so adding it under deeper would loop; the already active
         // constraint must stay on root.
         v.healthy->setActive(true);
         v.deeper->addSubview(v.here);
       },
       "invalid_argument: UIView::addSubview" + loop, true},
      {"addSubview of its superview's superview", [](Views& v) { v.deeper->addSubview(v.root); },
       "invalid_argument: UIView::addSubview" + loop},
      {"insertSubview of the view itself", [](Views& v) { v.root->insertSubview(v.root, 0); },
       "invalid_argument: UIView::insertSubview" + loop},
      {"insertSubview of its superview's superview",
       [](Views& v) { v.deeper->insertSubview(v.root, 1); },
       "invalid_argument: UIView::insertSubview" + loop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh tree and snapshot per row; the snapshot covers parents, layers and hook counts.
    Views v;
    const std::string tree = v.Tree();

    EXPECT_EQ(RefusalOutcome([&] { row.call(v); }), row.outcome);

    EXPECT_EQ(v.Tree(), tree);

    if (v.made != nullptr) {
      EXPECT_FALSE(v.made->isActive());
    }
    EXPECT_EQ(v.healthy->isActive(), row.healthy_installed);
    EXPECT_TRUE(v.stranger->constraints().empty());
    EXPECT_TRUE(v.here->constraints().empty());
    EXPECT_TRUE(v.deeper->constraints().empty());
    // Activating healthy again is a no-op if the row left it installed; either way root ends with
    // exactly that one constraint.
    NSLayoutConstraint::activateConstraints({v.healthy});
    EXPECT_EQ(v.root->constraints(), std::vector<std::shared_ptr<NSLayoutConstraint>>{v.healthy});
  }
}

// A view that leaves its superview takes along the constraints, on the views it left, that
// name it or a view of its subtree; those inside the subtree, and those of other views, stay.
// A guide given to another view leaves its former view the same way.
//
//   root ── middle (guide) ── child ── grandchild
//        └─ sibling
TEST(Layout, AViewThatLeavesTakesItsConstraintsAlong) {
  struct Tree {
    // Installation places: constraints among child, grandchild and the root side sit on root;
    // child to middle and child to middle's guide sit on middle; the grandchild ones and child's
    // own width sit on child; sibling to middle's guide sits on root.
    std::shared_ptr<UIView> root = UIView::init();
    std::shared_ptr<UIView> middle = UIView::init();
    std::shared_ptr<UIView> child = UIView::init();
    std::shared_ptr<UIView> grandchild = UIView::init();
    std::shared_ptr<UIView> sibling = UIView::init();
    std::shared_ptr<UIView> elsewhere = UIView::init();  // another tree's root
    std::shared_ptr<UILayoutGuide> guide = UILayoutGuide::init();
    std::map<std::string, std::shared_ptr<NSLayoutConstraint>> constraints;

    Tree() {
      root->addSubview(middle);
      middle->addSubview(child);
      child->addSubview(grandchild);
      root->addSubview(sibling);
      // middle owns the guide, so constraints naming it count as naming middle.
      middle->addLayoutGuide(guide);
      Activate("child to root", child->widthAnchor()->constraintEqualToAnchor(root->widthAnchor()));
      Activate("child to middle",
               child->leadingAnchor()->constraintEqualToAnchor(middle->leadingAnchor(), 8));
      Activate("sibling to grandchild",  // the subtree's view second
               sibling->topAnchor()->constraintEqualToAnchor(grandchild->topAnchor(), 4));
      Activate("root's guide to grandchild's guide",
               root->layoutMarginsGuide()->topAnchor()->constraintEqualToAnchor(
                   grandchild->layoutMarginsGuide()->topAnchor(), 0));
      Activate("sibling to middle",
               sibling->heightAnchor()->constraintEqualToAnchor(middle->heightAnchor()));
      Activate("grandchild to child",
               grandchild->bottomAnchor()->constraintEqualToAnchor(child->bottomAnchor(), 2));
      Activate("child's own width", child->widthAnchor()->constraintEqualToConstant(48));
      Activate("child to middle's guide",
               child->topAnchor()->constraintEqualToAnchor(guide->topAnchor(), 1));
      Activate("sibling to middle's guide",
               sibling->leadingAnchor()->constraintEqualToAnchor(guide->leadingAnchor(), 0));
      Add(child, "grandchild's height, added on child",
          grandchild->heightAnchor()->constraintEqualToConstant(10));
      Add(root, "child to middle, added on root",
          child->trailingAnchor()->constraintEqualToAnchor(middle->trailingAnchor(), 0));
    }
    // Installs on the nearest common ancestor and records the constraint by name for the row
    // checks.
    void Activate(const std::string& name, const std::shared_ptr<NSLayoutConstraint>& c) {
      c->setActive(true);
      constraints[name] = c;
    }
    // Installs on a chosen common ancestor that may be farther than the nearest one.
    void Add(const std::shared_ptr<UIView>& on, const std::string& name,
             const std::shared_ptr<NSLayoutConstraint>& c) {
      on->addConstraint(c);
      constraints[name] = c;
    }
    // Where the guide is listed, and which view owns it.
    std::string GuidePlace() const {
      // Gives, for example, "middle lists it 1x; middle owns it"; a count above one would show the
      // guide listed twice.
      std::string place;
      for (const auto& [name, view] :
           {std::pair{"middle", middle}, std::pair{"child", child}, std::pair{"sibling", sibling},
            std::pair{"elsewhere", elsewhere}}) {
        const auto guides = view->layoutGuides();
        const auto listed = std::count(guides.begin(), guides.end(), guide);
        if (listed > 0) place += std::string(name) + " lists it " + std::to_string(listed) + "x; ";
        if (guide->owningView() == view) place += std::string(name) + " owns it";
      }
      return place;
    }
  };
  struct Row {
    std::string name;
    std::function<void(Tree& t)> leave;
    // The constraints that come off; the others stay where they were.
    std::set<std::string> deactivated;
    std::string guide_place = "middle lists it 1x; middle owns it";
  };
  // When child leaves, these are the constraints on middle and root that name child or grandchild
  // (a grandchild guide counts as grandchild); those held on child stay because they are inside
  // the subtree.
  const std::set<std::string> naming_child = {
      "child to root",           "child to middle",
      "sibling to grandchild",   "root's guide to grandchild's guide",
      "child to middle's guide", "child to middle, added on root"};
  // A guide that moves takes off the constraints on middle and root that name it, even when its
  // new view lies below middle.
  const std::set<std::string> naming_guide = {"child to middle's guide",
                                              "sibling to middle's guide"};
  const std::vector<Row> rows = {
      {"child->removeFromSuperview()", [](Tree& t) { t.child->removeFromSuperview(); },
       naming_child},
      {"added to another tree", [](Tree& t) { t.elsewhere->addSubview(t.child); }, naming_child},
      {"moved within its tree", [](Tree& t) { t.sibling->insertSubview(t.child, 0); },
       naming_child},
      {"its superview removed",
       [](Tree& t) { t.middle->removeFromSuperview(); },
       {"child to root", "sibling to grandchild", "root's guide to grandchild's guide",
        "sibling to middle", "sibling to middle's guide", "child to middle, added on root"}},
      {"grandchild->removeFromSuperview()",
       [](Tree& t) { t.grandchild->removeFromSuperview(); },
       {"sibling to grandchild", "root's guide to grandchild's guide", "grandchild to child",
        "grandchild's height, added on child"}},
      {"brought to the front of its superview", [](Tree& t) { t.root->addSubview(t.middle); }, {}},
      {"middle's guide given to a sibling", [](Tree& t) { t.sibling->addLayoutGuide(t.guide); },
       naming_guide, "sibling lists it 1x; sibling owns it"},
      {"middle's guide given to a view below it", [](Tree& t) { t.child->addLayoutGuide(t.guide); },
       naming_guide, "child lists it 1x; child owns it"},
      {"middle's guide given to another tree",
       [](Tree& t) { t.elsewhere->addLayoutGuide(t.guide); }, naming_guide,
       "elsewhere lists it 1x; elsewhere owns it"},
      {"middle's guide added to middle again",
       [](Tree& t) { t.middle->addLayoutGuide(t.guide); },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh tree for every row; each constraint's installation view is recorded before the row
    // changes anything.
    Tree t;
    std::map<std::string, std::shared_ptr<UIView>> installed_on;
    for (const auto& [name, c] : t.constraints) installed_on[name] = c->installedOn();

    row.leave(t);

    EXPECT_EQ(t.GuidePlace(), row.guide_place);
    for (const auto& [name, c] : t.constraints) {
      SCOPED_TRACE(name);
      const auto& before = installed_on[name];
      // The recorded view is non-null, since every constraint was installed while the tree was
      // built.
      const auto held = before->constraints();
      const bool still_held = std::find(held.begin(), held.end(), c) != held.end();
      if (row.deactivated.count(name) > 0) {
        EXPECT_FALSE(c->isActive());
        EXPECT_FALSE(still_held);
      } else {
        EXPECT_EQ(c->installedOn(), before);
        EXPECT_TRUE(still_held);
      }
    }
  }

  // Activated again where the items share an ancestor; refused where they do not.
  const std::string refused =
      "NoCommonAncestor: NSLayoutConstraint::setActive: unable to activate a constraint whose "
      "items have no common ancestor";
  Tree t;
  const auto child_to_root = t.constraints["child to root"];
  // child now lies in another tree, so it shares no ancestor with root and activation is refused.
  t.elsewhere->addSubview(t.child);
  EXPECT_EQ(RefusalOutcome([&] { child_to_root->setActive(true); }), refused);
  // Under sibling, child is back in root's tree, so root is again the nearest ancestor both items
  // share.
  t.sibling->addSubview(t.child);
  child_to_root->setActive(true);
  EXPECT_EQ(child_to_root->installedOn(), t.root);
  const auto sibling_to_grandchild = t.constraints["sibling to grandchild"];
  t.child->removeFromSuperview();
  t.middle->addSubview(t.child);
  // sibling and grandchild meet at root once child is back under middle.
  NSLayoutConstraint::activateConstraints({sibling_to_grandchild});
  EXPECT_EQ(sibling_to_grandchild->installedOn(), t.root);
  // A guide given to another tree: its constraint, like an identical new one, cannot be
  // activated there; given to the sibling, it is installed on the sibling.
  const auto sibling_to_guide = t.constraints["sibling to middle's guide"];
  t.elsewhere->addLayoutGuide(t.guide);
  const auto identical =
      t.sibling->leadingAnchor()->constraintEqualToAnchor(t.guide->leadingAnchor(), 0);
  for (const auto& c : {sibling_to_guide, identical}) {
    EXPECT_EQ(RefusalOutcome([&] { c->setActive(true); }), refused);
  }
  // Both items' views are now sibling, so the constraint is installed on sibling itself.
  t.sibling->addLayoutGuide(t.guide);
  sibling_to_guide->setActive(true);
  EXPECT_EQ(sibling_to_guide->installedOn(), t.sibling);

  // Released once it left: nothing on the root names it any longer.
  t.child->removeFromSuperview();
  // Constraints hold their items weakly, so dropping the test's own handles lets the subtree go,
  // which the expired check confirms.
  const std::weak_ptr<UIView> gone = t.child;
  t.child.reset();
  t.grandchild.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(child_to_root->firstItem(), nullptr);
  EXPECT_FALSE(child_to_root->isActive());
  const auto kept = t.root->constraints();
  // Re-adding everything root holds works only if none of those constraints names a gone item,
  // since adding such a constraint throws LayoutItemGone.
  EXPECT_EQ(RefusalOutcome([&] { t.root->addConstraints(t.root->constraints()); }), "works");
  EXPECT_EQ(t.root->constraints(), kept);
}

TEST(Layout, GuidesFollowBoundsMarginsAndSafeArea) {
  auto view = UIView::initWithFrame(CGRectMake(10, 10, 100, 200));
  view->setSafeAreaInsets(UIEdgeInsetsMake(20, 0, 34, 0));
  // The margins guide uses bounds coordinates with 8 inset on every side: 100 - 16 = 84 wide and
  // 200 - 16 = 184 high, at (8, 8) rather than the frame's (10, 10).
  EXPECT_EQ(view->layoutMarginsGuide()->layoutFrame(), CGRectMake(8, 8, 84, 184));
  // Safe area: y is the top inset, 20, and the height is 200 - 20 - 34 = 146; the width is the
  // full 100 because the side insets are 0.
  EXPECT_EQ(view->safeAreaLayoutGuide()->layoutFrame(), CGRectMake(0, 20, 100, 146));
  EXPECT_EQ(view->layoutMarginsGuide()->owningView(), view);
}

}  // namespace
