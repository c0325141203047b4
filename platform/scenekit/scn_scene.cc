/*
 * Turns scene-file text into node trees for scenes and reference nodes. ReadSceneFile reads a file
 * under a size cap and passes the text to ParseScene, which builds every node in local maps, so an
 * error discards the whole file. sceneWithURL hangs the top-level nodes under a new scene's root;
 * SCNReferenceNode::load adds them as its own children and records them, so unload and DidClone
 * act on just those.
 */
#include "platform/scenekit/scn_scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "platform/objc/shared_self.h"

namespace platform::scenekit {
namespace {

// Checked after each chunk, so reading stops soon after a file passes 1 MiB; a file of exactly 1
// MiB is accepted.
constexpr size_t kMaxSceneFileBytes = 1 << 20;
// Node trees are walked recursively (bounds, searches, destruction): keep them shallow.
constexpr int kMaxDepth = 64;

absl::Status LineError(int line, absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("scene file line ", line, ": ", what));
}

}  // namespace

util::StatusOr<std::vector<std::shared_ptr<SCNNode>>> ParseScene(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  // Empty text splits into one empty line and fails here; stripping lets a trailing carriage
  // return or spaces pass.
  if (lines.empty() || absl::StripAsciiWhitespace(lines[0]) != "quillmere-scene 1") {
    return LineError(1, "expected \"quillmere-scene 1\"");
  }
  std::vector<std::shared_ptr<SCNNode>> roots;
  // by_name is filled only once a line is fully parsed, so a node cannot name itself or a later
  // node as its parent; depth_of gives 1 for top-level nodes.
  std::map<std::string, std::shared_ptr<SCNNode>> by_name;
  std::map<std::string, int> depth_of;
  for (size_t i = 1; i < lines.size(); ++i) {
    const int line = static_cast<int>(i + 1);
    std::vector<absl::string_view> words =
        absl::StrSplit(lines[i], absl::ByAnyChar(" \t\r"), absl::SkipEmpty());
    // SkipEmpty leaves no empty word, so words[0][0] exists.
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0] != "node" || words.size() < 2) return LineError(line, "expected \"node <name>\"");
    const std::string name(words[1]);
    if (by_name.count(name) > 0) return LineError(line, absl::StrCat("duplicate node ", name));
    auto node = SCNNode::node();
    node->setName(name);
    std::shared_ptr<SCNNode> parent;
    int depth = 1;
    bool has_shape = false;
    size_t w = 2;
    // Reads `n` finite numbers after the keyword at words[w].
    auto numbers = [&](size_t n, float* out) -> absl::Status {
      // The numbers sit at words[w+1..w+n]; e.g. "scale 1 2" with scale at w=2 gives 2+3 >= 5
      // words, an error.
      if (w + n >= words.size()) {
        return LineError(line, absl::StrCat(words[w], " needs ", n, " numbers"));
      }
      for (size_t k = 0; k < n; ++k) {
        // isfinite rejects infinities and NaNs that the parser may accept.
        if (!absl::SimpleAtof(words[w + 1 + k], &out[k]) || !std::isfinite(out[k])) {
          return LineError(line, absl::StrCat("bad number \"", words[w + 1 + k], "\""));
        }
      }
      w += n + 1;
      return absl::OkStatus();
    };
    while (w < words.size()) {
      const absl::string_view key = words[w];
      float v[3];
      absl::Status status;
      if (key == "parent") {
        if (w + 1 >= words.size()) return LineError(line, "parent needs a name");
        auto it = by_name.find(std::string(words[w + 1]));
        if (it == by_name.end()) {
          return LineError(line, absl::StrCat("unknown parent ", words[w + 1]));
        }
        parent = it->second;
        // A repeated parent word overrides the earlier one, depth included; a parent at depth 64
        // makes this 65 and fails the line.
        depth = depth_of[it->first] + 1;
        if (depth > kMaxDepth) return LineError(line, "nodes nested too deeply");
        w += 2;
      } else if (key == "hidden") {
        node->setHidden(true);
        ++w;
      } else if (key == "position" || key == "euler" || key == "scale") {
        if (!(status = numbers(3, v)).ok()) return status;
        const simd_float3 vec = {v[0], v[1], v[2]};
        // A repeated keyword sets again, so the last value wins.
        if (key == "position") node->setSimdPosition(vec);
        if (key == "euler") node->setSimdEulerAngles(vec);
        if (key == "scale") node->setSimdScale(vec);
      } else if (key == "box" || key == "plane" || key == "sphere") {
        if (has_shape) return LineError(line, "more than one shape");
        has_shape = true;
        const size_t n = key == "box" ? 3 : key == "plane" ? 2 : 1;
        if (!(status = numbers(n, v)).ok()) return status;
        for (size_t k = 0; k < n; ++k) {
          if (v[k] < 0) return LineError(line, "negative size");
        }
        node->setGeometry(key == "box"     ? SCNBox(v[0], v[1], v[2])
                          : key == "plane" ? SCNPlane(v[0], v[1])
                                           : SCNSphere(v[0]));
      } else {
        return LineError(line, absl::StrCat("unknown word \"", key, "\""));
      }
    }
    by_name[name] = node;
    depth_of[name] = depth;
    if (parent != nullptr) {
      parent->addChildNode(node);
    } else {
      roots.push_back(node);
    }
  }
  return roots;
}

util::StatusOr<std::vector<std::shared_ptr<SCNNode>>> ReadSceneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot open scene file ", path));
  std::string text;
  char buffer[4096];
  // A short final read sets failbit but still has gcount > 0, so it is appended; the next read
  // returns false with gcount 0.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSceneFileBytes) {
      return absl::InvalidArgumentError(absl::StrCat("scene file too large: ", path));
    }
  }
  return ParseScene(text);
}

}  // namespace platform::scenekit

std::shared_ptr<SCNScene> SCNScene::scene() { return std::make_shared<SCNScene>(); }

std::shared_ptr<SCNScene> SCNScene::sceneWithURL(const std::shared_ptr<NSURL>& url,
                                                 std::shared_ptr<NSError>* error) {
  // A null URL becomes an error status, taking the same NSError path as a bad file.
  auto nodes = url == nullptr ? util::StatusOr<std::vector<std::shared_ptr<SCNNode>>>(
                                    absl::InvalidArgumentError("no URL"))
                              : platform::scenekit::ReadSceneFile(url->path());
  if (!nodes.ok()) {
    if (error != nullptr) {
      *error = NSError::errorWithDomain(
          "NSCocoaErrorDomain", 260,
          {{"NSLocalizedDescription", std::string(nodes.status().message())}});
    }
    return nullptr;
  }
  auto s = scene();
  for (const auto& n : *nodes) s->rootNode()->addChildNode(n);
  return s;
}

std::shared_ptr<SCNReferenceNode> SCNReferenceNode::initWithURL(std::shared_ptr<NSURL> url) {
  if (url == nullptr) return nullptr;
  return std::make_shared<SCNReferenceNode>(std::move(url));
}

void SCNReferenceNode::load() {
  // Checked before the lock and the read, so an unowned node throws with nothing read or changed.
  platform::objc::OwnedSelf(this, "SCNReferenceNode::load");  // its children keep it as parent
  std::lock_guard<std::mutex> lock(load_mutex_);
  // Under the lock a second load finds loaded_ set and adds nothing twice; a failed read leaves it
  // false, so a later load retries.
  if (loaded_) return;
  auto nodes = platform::scenekit::ReadSceneFile(url_->path());
  if (!nodes.ok()) {
    LOG(ERROR) << "SCNReferenceNode: cannot load " << url_->path() << ": " << nodes.status();
    return;
  }
  // Recording the loaded nodes lets unload remove just these, not children added by other calls.
  loaded_nodes_ = *std::move(nodes);
  for (const auto& n : loaded_nodes_) addChildNode(n);
  loaded_ = true;
}

void SCNReferenceNode::unload() {
  std::lock_guard<std::mutex> lock(load_mutex_);
  // Each loaded node is removed from whatever parent it has now.
  for (const auto& n : loaded_nodes_) n->removeFromParentNode();
  loaded_nodes_.clear();
  loaded_ = false;
}

void SCNReferenceNode::DidClone(SCNNode& copy) const {
  auto* ref = dynamic_cast<SCNReferenceNode*>(&copy);
  if (ref == nullptr) return;
  const auto originals = childNodes();
  const auto copies = copy.childNodes();
  // scoped_lock takes both mutexes without a lock-order deadlock; the child lists are read before
  // it.
  std::scoped_lock lock(load_mutex_, ref->load_mutex_);
  ref->loaded_ = loaded_;
  ref->loaded_nodes_.clear();
  // Children are paired by position: originals [added, loadedA] record only the copy's second
  // child as loaded.
  for (size_t i = 0; i < originals.size() && i < copies.size(); ++i) {
    if (std::find(loaded_nodes_.begin(), loaded_nodes_.end(), originals[i]) !=
        loaded_nodes_.end()) {
      ref->loaded_nodes_.push_back(copies[i]);
    }
  }
}

bool SCNReferenceNode::isLoaded() const {
  std::lock_guard<std::mutex> lock(load_mutex_);
  return loaded_;
}
