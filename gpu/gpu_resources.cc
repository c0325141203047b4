/*
 * Implements the GL-backed GPU resources of a graph. They are a map from context key to GL context
 * seeded with the shared context, a map from node name to key, one executor wrapping the shared
 * context, and a buffer pool that knows every context's texture cache. A static initialiser
 * installs the factory. PrepareGpuNode picks each node's key and creates its context. The
 * gl_context calls later look contexts up under the same mutex and create any still missing from
 * the shared one.
 */
#include "gpu/gpu_resources.h"

#include <utility>

#include "base/logging.h"
#include "base/status_macros.h"
#include "gpu/gl_context_options.pb.h"
#include "graph/calculator_context.h"
#include "graph/calculator_node.h"
#include "graph/calculator_state.h"

namespace pellumo {
namespace {

// Converter calculators that keep a GL context of their own, one per type.
constexpr const char* kOwnContextCalculators[] = {
    "ImageFrameToGpuBufferCalculator",
    "GpuBufferToImageFrameCalculator",
    "GlSurfaceSinkCalculator",
};

std::string ContextKeyForNode(const std::string& calculator_type,
                              const GlContextOptions& options) {
  // A non-empty name wins over the type: a GlSurfaceSinkCalculator naming "seg" gets "user:seg",
  // while one naming nothing gets "auto:GlSurfaceSinkCalculator".
  if (options.has_context_name() && !options.context_name().empty()) {
    return "user:" + options.context_name();
  }
  for (const char* type : kOwnContextCalculators) {
    if (calculator_type == type) return "auto:" + calculator_type;
  }
  return SharedContextKey();
}

// Every graph of a program that links this library makes these resources for its GPU nodes.
const bool kGpuResourcesInstalled = [] {
  GpuResources::SetCreator([](const std::shared_ptr<EAGLContext>& external_context)
                               -> util::StatusOr<std::shared_ptr<GpuResources>> {
    // A failure to create the context is returned to the graph as the factory's status.
    ASSIGN_OR_RETURN(std::shared_ptr<GlGpuResources> resources,
                     GlGpuResources::Create(external_context));
    return std::shared_ptr<GpuResources>(std::move(resources));
  });
  return true;
}();

}  // namespace

const std::string& SharedContextKey() {
  // Allocated on the heap and never destroyed, so the reference stays valid even for code running
  // during static destruction.
  static const std::string* const kSharedContextKey = new std::string();
  return *kSharedContextKey;
}

void GlContextExecutor::Schedule(std::function<void()> task) {
  platform::objc::RequireArgument(task, "GlContextExecutor::Schedule", "task");
  gl_context_->RunWithoutWaiting(std::move(task));
}

GlGpuResources::StatusOrGpuResources GlGpuResources::Create() { return Create(nullptr); }

GlGpuResources::StatusOrGpuResources GlGpuResources::Create(
    const std::shared_ptr<EAGLContext>& external_context) {
  ASSIGN_OR_RETURN(std::shared_ptr<GlContext> context,
                   GlContext::Create(external_context, /*create_thread=*/false));
  return std::make_shared<GlGpuResources>(std::move(context));
}

std::shared_ptr<GlGpuResources> GlGpuResources::CreateGpuResourcesOrDie(
    const std::shared_ptr<EAGLContext>& external_context) {
  StatusOrGpuResources status_or_resources = Create(external_context);
  CHECK_EQ(::util::OkStatus(), (status_or_resources.status())) << ": could not create GpuResources";
  return *std::move(status_or_resources);
}

GlGpuResources* GlGpuResources::From(GpuResources* resources) {
  // dynamic_cast yields null for any other GpuResources subclass, and the CHECK turns that into a
  // fatal error.
  auto* gl_resources = dynamic_cast<GlGpuResources*>(resources);
  CHECK(gl_resources != nullptr) << "the graph's GPU resources were not made by the GPU layer";
  return gl_resources;
}

GlGpuResources::GlGpuResources(std::shared_ptr<GlContext> gl_context) {
  platform::objc::RequireArgument(gl_context, "GlGpuResources::GlGpuResources", "gl_context");
  // Taken before the move into the map; the map's shared_ptr keeps the context alive for the
  // executor, the pool and the GPU data, which hold this raw pointer.
  GlContext* shared = gl_context.get();
  gl_key_context_[SharedContextKey()] = std::move(gl_context);
  named_executors_[kaldren::kGpuExecutorName] = std::make_shared<GlContextExecutor>(shared);
  gpu_buffer_pool_.RegisterTextureCache(shared->texture_cache());
  ios_gpu_data_ = PellumoGraphGPUData::initWithContext(shared, &gpu_buffer_pool_);
}

GlGpuResources::~GlGpuResources() {
  for (const auto& [key, context] : gl_key_context_) {
    // Also covers contexts added later by GlContextLocked, since each of them registered its
    // cache.
    gpu_buffer_pool_.UnregisterTextureCache(context->texture_cache());
  }
}

void GlGpuResources::PrepareGpuNode(kaldren::CalculatorNode* node) {
  CHECK(node->UsesGpu());
  kaldren::CalculatorState& state = node->GetCalculatorState();
  // Worked out before taking the lock, since it reads only the node's own state.
  const std::string key =
      ContextKeyForNode(state.CalculatorType(), state.Options<GlContextOptions>());
  std::lock_guard<std::mutex> lock(mutex_);
  node_key_[state.NodeName()] = key;
  // Creates the context now if the key is new. Every node mapping to the key sets the profiling
  // context again, so the last such node's context is the one kept.
  GlContextLocked(key)->SetProfilingContext(state.GetSharedProfilingContext());
}

const std::shared_ptr<GlContext>& GlGpuResources::gl_context(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reference outlives the lock: std::map never moves its values on insertion, and no entry is
  // removed.
  return GlContextLocked(key);
}

const std::shared_ptr<GlContext>& GlGpuResources::gl_context(kaldren::CalculatorContext* cc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cc == nullptr) return GlContextLocked(SharedContextKey());
  // operator[] adds an entry with a default-constructed key for a node never prepared, so later
  // calls for that node read the same entry.
  return GlContextLocked(node_key_[cc->NodeName()]);
}

// The caller must hold mutex_. The shared entry, inserted by the constructor, is always present,
// so at() finds it. A new context is created from it, and its texture cache is registered before
// the context is returned.
const std::shared_ptr<GlContext>& GlGpuResources::GlContextLocked(const std::string& key) {
  auto it = gl_key_context_.find(key);
  if (it != gl_key_context_.end()) return it->second;
  const std::shared_ptr<GlContext>& shared = gl_key_context_.at(SharedContextKey());
  util::StatusOr<std::shared_ptr<GlContext>> context =
      GlContext::Create(*shared, /*create_thread=*/false);
  CHECK(context.ok()) << "could not create the GL context \"" << key << "\": " << context.status();
  std::shared_ptr<GlContext>& inserted = gl_key_context_[key];
  inserted = *std::move(context);
  gpu_buffer_pool_.RegisterTextureCache(inserted->texture_cache());
  return inserted;
}

}  // namespace pellumo
