// Actions and animations of nodes: what runs where, and stepping it on the shared clock.

#include "platform/scenekit/scn_action.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/stand_in_hooks.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/quartzcore/ca_animation.h"
#include "platform/scenekit/scn_node.h"

// --- Action objects ----------------------------------------------------------------------------

namespace {

std::shared_ptr<SCNAction> Make(SCNAction::Kind kind, double duration) {
  // Negative durations become 0, so a step always finds a duration of at least zero.
  return std::make_shared<SCNAction>(kind, std::max(0.0, duration));
}

}  // namespace

std::shared_ptr<SCNAction> SCNAction::fadeOpacityTo(CGFloat opacity, double duration) {
  auto a = Make(Kind::kFadeTo, duration);
  // value_ holds the target opacity; FadeRun reads it through value().
  a->value_ = opacity;
  return a;
}

std::shared_ptr<SCNAction> SCNAction::waitForDuration(double duration) {
  return Make(Kind::kWait, duration);
}

std::shared_ptr<SCNAction> SCNAction::sequence(std::vector<std::shared_ptr<SCNAction>> actions) {
  // Every element is checked before the durations are summed below, since summing would
  // dereference a null.
  for (const auto& a : actions)
    platform::objc::RequireArgument(a, "SCNAction::sequence", "actions");
  double total = 0;
  // The sequence lasts as long as its children in turn: a 0.2 s fade then a 0.1 s wait give 0.3 s.
  for (const auto& a : actions) total += a->duration();
  auto s = Make(Kind::kSequence, total);
  s->actions_ = std::move(actions);
  return s;
}

std::shared_ptr<SCNAction> SCNAction::repeatActionForever(std::shared_ptr<SCNAction> action) {
  platform::objc::RequireArgument(action, "SCNAction::repeatActionForever", "action");
  // The stored duration is 0, but duration() reports infinity for this kind.
  auto r = Make(Kind::kRepeatForever, 0);
  r->actions_ = {std::move(action)};
  return r;
}

std::shared_ptr<SCNAction> SCNAction::customActionWithDuration(double duration,
                                                               CustomBlock block) {
  // The block may be empty; CustomRun tests it before each call.
  auto a = Make(Kind::kCustom, duration);
  a->block_ = std::move(block);
  return a;
}

std::shared_ptr<SCNAction> SCNAction::rotateByAngle(CGFloat angle, SCNVector3 axis,
                                                    double duration) {
  auto a = Make(Kind::kRotateBy, duration);
  a->value_ = angle;
  a->axis_ = axis;
  return a;
}

std::shared_ptr<SCNAction> SCNAction::scaleBy(CGFloat factor, double duration) {
  auto a = Make(Kind::kScaleBy, duration);
  a->value_ = factor;
  return a;
}

std::shared_ptr<SCNAction> SCNAction::scaleTo(CGFloat scale, double duration) {
  auto a = Make(Kind::kScaleTo, duration);
  a->value_ = scale;
  return a;
}

double SCNAction::duration() const {
  // Infinity makes After return DISPATCH_TIME_FOREVER and makes any sequence that contains this
  // action infinite too.
  return kind_ == Kind::kRepeatForever ? std::numeric_limits<double>::infinity() : duration_;
}

// --- Progress of one action on one node ----------------------------------------------------------

namespace {

class Run {
 public:
  // A Run holds the progress of one start of an action, such as a fade's starting opacity or the
  // fraction already applied, so each start needs a new Run.
  explicit Run(std::shared_ptr<SCNAction> action) : action_(std::move(action)) {}
  virtual ~Run() = default;
  // Applies the action as it stands `elapsed` seconds after its start; true once finished.
  bool Step(SCNNode& node, double elapsed) {
    // For a zero duration, elapsed is never below d - 1e-9, so f is 1 at once and elapsed / 0 is
    // never evaluated. For d = 0.2 and elapsed 0.05, f = 0.25.
    const double d = action_->duration();
    // Durations add up in floating point while the clock counts nanoseconds: within a
    // nanosecond of its end an action has ended.
    const double f = elapsed >= d - 1e-9 ? 1.0 : std::clamp(elapsed / d, 0.0, 1.0);
    return Apply(node, elapsed, f);
  }

 protected:
  // The fraction is in [0, 1] and is exactly 1 on the finishing step.
  virtual bool Apply(SCNNode& node, double elapsed, double fraction) = 0;
  const std::shared_ptr<SCNAction> action_;
};

std::unique_ptr<Run> MakeRun(const std::shared_ptr<SCNAction>& action);

class FadeRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double, double f) override {
    // The start opacity is read on the first step, not at construction, so a fade inside a
    // sequence starts from whatever earlier children left.
    if (!started_) {
      started_ = true;
      from_ = node.opacity();
    }
    // The last step sets the target exactly rather than interpolating; from 0 to 1, f = 0.25 gives
    // 0.25.
    node.setOpacity(f >= 1 ? static_cast<float>(action_->value())
                           : static_cast<float>(from_ + (action_->value() - from_) * f));
    return f >= 1;
  }
  bool started_ = false;
  double from_ = 0;
};

class WaitRun : public Run {
  using Run::Run;
  bool Apply(SCNNode&, double, double f) override { return f >= 1; }
};

class CustomRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double elapsed, double f) override {
    // The block never sees more than the duration, even when a step arrives late.
    if (action_->block()) action_->block()(node, std::min(elapsed, action_->duration()));
    return f >= 1;
  }
};

// Relative actions apply only the part of their change since the previous step.
class RotateByRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double, double f) override {
    // With an angle of 2, steps at f = 0.25 then 0.75 turn by 0.5 and then by 1.0, adding up to
    // the full angle.
    const double delta = action_->value() * (f - applied_);
    applied_ = f;
    if (delta != 0) {
      const SCNVector3 a = action_->axis();
      const simd_quatf turn =
          simd_quaternion(static_cast<float>(delta), simd_normalize(simd_make_float3(a.x, a.y, a.z)));
      node.setSimdOrientation(simd_mul(node.simdOrientation(), turn));
    }
    return f >= 1;
  }
  double applied_ = 0;
};

class ScaleByRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double, double f) override {
    // Partial factors multiply, so the total is exactly factor^f: a factor of 4 over f 0 to 0.5
    // scales by 2, and the rest by another 2.
    const double step = std::pow(static_cast<double>(action_->value()), f - applied_);
    applied_ = f;
    if (step != 1) node.setSimdScale(node.simdScale() * static_cast<float>(step));
    return f >= 1;
  }
  double applied_ = 0;
};

class ScaleToRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double, double f) override {
    if (!started_) {
      started_ = true;
      // As with fades, the starting scale is read on the first step.
      from_ = node.simdScale();
    }
    const auto to = static_cast<float>(action_->value());
    node.setSimdScale(f >= 1 ? simd_make_float3(to, to, to)
                             : from_ + (simd_make_float3(to, to, to) - from_) * static_cast<float>(f));
    return f >= 1;
  }
  bool started_ = false;
  // Overwritten on the first step before any use.
  simd_float3 from_ = {1, 1, 1};
};

class SequenceRun : public Run {
  using Run::Run;
  // Each child sees elapsed time from its own start, offset_ being the summed durations of
  // finished children. One late step can finish several: with children of 0.2 s and 0.1 s, elapsed
  // 0.25 finishes the first and gives the second 0.05.
  bool Apply(SCNNode& node, double elapsed, double) override {
    const auto& children = action_->actions();
    while (index_ < children.size()) {
      // A child's Run is made only when reached, so its starting state is read then.
      if (current_ == nullptr) current_ = MakeRun(children[index_]);
      if (!current_->Step(node, elapsed - offset_)) return false;
      // Advancing by the declared duration rather than the elapsed time keeps later children on
      // schedule.
      offset_ += children[index_]->duration();
      ++index_;
      current_.reset();
    }
    return true;
  }
  size_t index_ = 0;
  double offset_ = 0;
  std::unique_ptr<Run> current_;
};

class RepeatForeverRun : public Run {
  using Run::Run;
  bool Apply(SCNNode& node, double elapsed, double) override {
    // repeatActionForever stores exactly one child and refuses a null, so front() is valid.
    const std::shared_ptr<SCNAction>& child = action_->actions().front();
    const double period = child->duration();
    // A jump over many periods replays each; an empty period repeats once per step.
    for (int rounds = 0; rounds < 100000; ++rounds) {
      if (current_ == nullptr) current_ = MakeRun(child);
      if (!current_->Step(node, elapsed - offset_)) break;
      current_.reset();
      // With a zero period offset_ would never move, so one round per step is the most.
      if (!(period > 0)) break;
      offset_ += period;
    }
    // Never finishes; it ends only when removed by key or with removeAllActions.
    return false;
  }
  double offset_ = 0;
  std::unique_ptr<Run> current_;
};

std::unique_ptr<Run> MakeRun(const std::shared_ptr<SCNAction>& action) {
  using Kind = SCNAction::Kind;
  switch (action->kind()) {
    case Kind::kFadeTo: return std::make_unique<FadeRun>(action);
    case Kind::kWait: return std::make_unique<WaitRun>(action);
    case Kind::kSequence: return std::make_unique<SequenceRun>(action);
    case Kind::kRepeatForever: return std::make_unique<RepeatForeverRun>(action);
    case Kind::kCustom: return std::make_unique<CustomRun>(action);
    case Kind::kRotateBy: return std::make_unique<RotateByRun>(action);
    case Kind::kScaleBy: return std::make_unique<ScaleByRun>(action);
    case Kind::kScaleTo: return std::make_unique<ScaleToRun>(action);
  }
  // Reached only for a kind outside the listed ones; it then behaves as a wait.
  return std::make_unique<WaitRun>(action);
}

// --- What runs on which node -------------------------------------------------------------------

struct RunningAction {
  // Empty means unkeyed: runAction replaces nothing for it and actionForKey never finds it.
  std::string key;
  std::shared_ptr<SCNAction> action;
  // Elapsed time for each step is measured from here.
  dispatch_time_t start = 0;
  std::function<void()> completion;
  // A lock per action lets steps run outside the registry lock, and finished keeps a second
  // stepper from running the completion twice.
  std::mutex mu;  // guards run and finished
  std::unique_ptr<Run> run;
  bool finished = false;
};

struct RunningAnimation {
  std::string key;
  std::shared_ptr<CAAnimation> animation;
  // DISPATCH_TIME_FOREVER for animations kept after completion; StepActions drops the others once
  // their end has passed.
  dispatch_time_t end = 0;
};

struct NodeEntry {
  // Held weakly so running actions never keep a node alive; StepActions erases entries whose node
  // is gone.
  std::weak_ptr<SCNNode> node;
  std::vector<std::shared_ptr<RunningAction>> actions;
  std::vector<RunningAnimation> animations;
};

struct Registry {
  std::mutex mu;
  // Keyed by address; an entry whose weak node is gone (or is another node now) is stale.
  std::map<const SCNNode*, NodeEntry> nodes;
};

Registry& TheRegistry() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static Registry* const registry = new Registry;
  return *registry;
}

dispatch_time_t Now() { return dispatch_time(DISPATCH_TIME_NOW, 0); }

dispatch_time_t After(dispatch_time_t start, double seconds) {
  // Infinite durations never end; finite ones round to nanoseconds, 0.2 s giving 200000000.
  if (!std::isfinite(seconds)) return DISPATCH_TIME_FOREVER;
  return dispatch_time(start, static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// In virtual time the clock must stop where something ends: a wake-up with nothing to do.
void StopClockAt(dispatch_time_t when) {
  static std::once_flag observing;
  // Registered only on the first call, after which every move of the virtual clock steps all
  // actions.
  std::call_once(observing, [] {
    platform::dispatch::AddVirtualClockObserver([](dispatch_time_t) {
      platform::scenekit::StepActions();
    });
  });
  // Nothing needs waking for an end that never comes or when the clock is real.
  if (when == DISPATCH_TIME_FOREVER || !platform::dispatch::IsVirtualTimeOn()) return;
  static const dispatch_queue_t wake_queue =
      dispatch_queue_create("SCNActionClock", DISPATCH_QUEUE_SERIAL);
  dispatch_after(when, wake_queue, [] {});
}

// The entry of `node`, made fresh when missing or stale. Registry lock held.
NodeEntry& EntryOf(Registry& r, const SCNNode& node) {
  // A new node at a dead node's address gets a fresh entry, dropping the old node's actions and
  // animations.
  NodeEntry& entry = r.nodes[&node];
  if (entry.node.lock().get() != &node) {
    entry = NodeEntry{};
    // weak_from_this needs a shared_ptr owner; runAction and addAnimation check for one before
    // calling this.
    entry.node = const_cast<SCNNode&>(node).weak_from_this();
  }
  return entry;
}

const NodeEntry* FindEntry(Registry& r, const SCNNode& node) {
  const auto it = r.nodes.find(&node);
  // A stale entry counts as absent here but stays in the map until StepActions or EntryOf replaces
  // it.
  if (it == r.nodes.end() || it->second.node.lock().get() != &node) return nullptr;
  return &it->second;
}

void Forget(const std::shared_ptr<RunningAction>& running, SCNNode& node) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.nodes.find(&node);
  if (it == r.nodes.end()) return;
  // Removal is by identity, so if the action was already replaced or removed by key, nothing is
  // erased.
  std::erase(it->second.actions, running);
}

// Steps one action on its node to `now`; runs its completion when it finished.
void StepOne(SCNNode& node, const std::shared_ptr<RunningAction>& running, dispatch_time_t now) {
  bool finished_now = false;
  {
    std::lock_guard<std::mutex> lock(running->mu);
    if (running->finished) return;
    // Zero when the clock has not passed the start; a gap of 150000000 ns gives 0.15 s.
    const double elapsed =
        now > running->start ? static_cast<double>(now - running->start) / 1e9 : 0.0;
    if (running->run->Step(node, elapsed)) finished_now = running->finished = true;
  }
  // The completion runs after both locks are released, so it may itself call runAction or the
  // remove methods.
  if (!finished_now) return;
  Forget(running, node);
  if (running->completion) running->completion();
}

}  // namespace

void platform::scenekit::StepActions() {
  // One instant for all actions, so every node steps to the same time.
  const dispatch_time_t now = Now();
  // Collected under the registry lock and stepped after releasing it, since steps and completions
  // may lock the registry again; the shared_ptr keeps each node alive through its step.
  std::vector<std::pair<std::shared_ptr<SCNNode>, std::shared_ptr<RunningAction>>> work;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto it = r.nodes.begin(); it != r.nodes.end();) {
      std::shared_ptr<SCNNode> node = it->second.node.lock();
      if (node == nullptr) {
        it = r.nodes.erase(it);
        continue;
      }
      // Animations kept after completion have end DISPATCH_TIME_FOREVER and are never dropped
      // here.
      std::erase_if(it->second.animations,
                    [&](const RunningAnimation& a) { return a.end <= now; });
      for (const auto& running : it->second.actions) work.emplace_back(node, running);
      ++it;
    }
  }
  for (const auto& [node, running] : work) StepOne(*node, running, now);
}

// --- SCNNode's action and animation methods ------------------------------------------------------

void SCNNode::runAction(std::shared_ptr<SCNAction> action, const std::string& key,
                        std::function<void()> completion) {
  // The registry holds running nodes weakly and steps them through an owner; the first step
  // runs custom blocks, which may let go of the last other reference to this node while the
  // rest of the step still moves it.
  const std::shared_ptr<SCNNode> self = platform::objc::OwnedSelf(this, "SCNNode::runAction");
  // A null action returns after the ownership check, so its completion is never stored or run.
  if (action == nullptr) return;
  auto running = std::make_shared<RunningAction>();
  running->key = key;
  running->action = action;
  running->start = Now();
  running->completion = std::move(completion);
  running->run = MakeRun(action);
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    NodeEntry& entry = EntryOf(r, *this);
    if (!key.empty()) {
      // The earlier action under the same key leaves the registry, so it is no longer stepped from
      // later calls.
      std::erase_if(entry.actions, [&](const auto& a) { return a->key == key; });
    }
    entry.actions.push_back(running);
  }
  // Wakes the virtual clock when the action should end.
  StopClockAt(After(running->start, action->duration()));
  // The first step happens at once with elapsed 0: fades and scales read their start, and custom
  // blocks run with 0.
  StepOne(*this, running, running->start);
}

std::shared_ptr<SCNAction> SCNNode::actionForKey(const std::string& key) const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  const NodeEntry* entry = FindEntry(r, *this);
  // An empty key never matches, consistent with unkeyed actions.
  if (entry == nullptr || key.empty()) return nullptr;
  for (const auto& a : entry->actions) {
    if (a->key == key) return a->action;
  }
  return nullptr;
}

void SCNNode::removeActionForKey(const std::string& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (FindEntry(r, *this) == nullptr || key.empty()) return;
  // FindEntry just confirmed the entry, so operator[] finds it and creates nothing.
  std::erase_if(r.nodes[this].actions, [&](const auto& a) { return a->key == key; });
}

void SCNNode::removeAllActions() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (FindEntry(r, *this) == nullptr) return;
  r.nodes[this].actions.clear();
}

bool SCNNode::hasActions() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  const NodeEntry* entry = FindEntry(r, *this);
  return entry != nullptr && !entry->actions.empty();
}

void SCNNode::addAnimation(std::shared_ptr<CAAnimation> animation, const std::string& key) {
  // The result is discarded; the call is made only for its check of ownership.
  platform::objc::OwnedSelf(this, "SCNNode::addAnimation");  // the registry holds nodes weakly
  if (animation == nullptr) return;
  // Computed for every animation, so the clock also wakes at the end of an animation that is kept.
  const dispatch_time_t end = After(Now(), animation->effectiveDuration());
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    NodeEntry& entry = EntryOf(r, *this);
    // Unlike runAction, an empty key also replaces an earlier animation added with an empty key.
    std::erase_if(entry.animations, [&](const auto& a) { return a.key == key; });
    entry.animations.push_back(
        {key, animation, animation->isRemovedOnCompletion() ? end : DISPATCH_TIME_FOREVER});
  }
  StopClockAt(end);
}

std::shared_ptr<CAAnimation> SCNNode::animationForKey(const std::string& key) const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  const NodeEntry* entry = FindEntry(r, *this);
  if (entry == nullptr) return nullptr;
  for (const auto& a : entry->animations) {
    // The first match wins; addAnimation keeps at most one entry per key.
    if (a.key == key) return a.animation;
  }
  return nullptr;
}

std::vector<std::string> SCNNode::animationKeys() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> keys;
  if (const NodeEntry* entry = FindEntry(r, *this)) {
    for (const auto& a : entry->animations) keys.push_back(a.key);
  }
  return keys;
}

void SCNNode::removeAnimationForKey(const std::string& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (FindEntry(r, *this) == nullptr) return;
  // As in removeActionForKey, operator[] reaches the entry FindEntry just confirmed.
  std::erase_if(r.nodes[this].animations, [&](const auto& a) { return a.key == key; });
}
