/*
 * Implements the subgraph registry. GraphRegistry keeps its own factory layer, filled at run time
 * with configs and templates, and falls back on a shared factory registry. CreateByName chooses a
 * layer, invokes its factory to get a new Subgraph object and asks that object for the
 * configuration of the given node. TemplateSubgraph expands its template with the node's
 * TemplateSubgraphOptions.
 */
#include "graph/subgraph.h"

#include <utility>

#include "base/status_macros.h"
#include "graph_config/template_expander.h"

namespace kaldren {

// Allocated with new and never deleted, so it stays usable while other static objects are
// destroyed at exit.
GraphRegistry& GraphRegistry::global_graph_registry = *new GraphRegistry;

util::StatusOr<pellumo::CalculatorGraphConfig> TemplateSubgraph::GetConfig(
    const pellumo::CalculatorGraphConfig_Node& node) {
  const pellumo::TemplateSubgraphOptions options =
      Subgraph::GetOptions<pellumo::TemplateSubgraphOptions>(node);
  tool::TemplateExpander expander;
  pellumo::CalculatorGraphConfig config;
  // An expansion error is returned as the result and no configuration is produced.
  RETURN_IF_ERROR(expander.ExpandTemplates(options.dict(), graph_template_, &config));
  return config;
}

// The shared layer defaults to the process-wide subgraph registry.
GraphRegistry::GraphRegistry() : global_factories_(SubgraphRegistry::functions()) {}

GraphRegistry::GraphRegistry(FunctionRegistry* factories) : global_factories_(factories) {}

void GraphRegistry::Register(const std::string& type_name,
                             const pellumo::CalculatorGraphConfig& config) {
  // The token is dropped: the entry lasts as long as this registry.
  local_factories_.Register(type_name, [config] {
    return std::unique_ptr<Subgraph>(std::make_unique<ProtoSubgraph>(config));
  });
}

void GraphRegistry::Register(const std::string& type_name,
                             const pellumo::CalculatorGraphTemplate& graph_template) {
  local_factories_.Register(type_name, [graph_template] {
    return std::unique_ptr<Subgraph>(std::make_unique<TemplateSubgraph>(graph_template));
  });
}

bool GraphRegistry::IsRegistered(const std::string& ns, const std::string& type_name) const {
  return local_factories_.IsRegistered(ns, type_name) ||
         global_factories_->IsRegistered(ns, type_name);
}

util::StatusOr<pellumo::CalculatorGraphConfig> GraphRegistry::CreateByName(
    const std::string& ns, const std::string& type_name,
    const pellumo::CalculatorGraphConfig_Node* node) const {
  pellumo::CalculatorGraphConfig_Node local_node;
  // A null node turns into an empty node, so GetConfig always receives a node.
  if (node != nullptr) local_node = *node;
  // The own layer wins when both layers have the name.
  FunctionRegistry* factories =
      local_factories_.IsRegistered(ns, type_name) ? &local_factories_ : global_factories_;
  util::StatusOr<std::unique_ptr<Subgraph>> subgraph = factories->Invoke(ns, type_name);
  // The factory lookup's error, such as a missing name, is passed on unchanged.
  if (!subgraph.ok()) return subgraph.status();
  return (*subgraph)->GetConfig(local_node);
}

}  // namespace kaldren
