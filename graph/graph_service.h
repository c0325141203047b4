// Keys of graph services: objects that a graph holds for its calculators (the GPU
// resources, a detector cache, an asset registry), supplied before a run and fetched by
// calculators through their context. A calculator declares the services it uses in its
// contract; the node hands it the matching service packets when a run is prepared.
//
// A key is a constant: its key string is a literal, so a key defined at namespace scope is
// initialised before any code runs and never destroyed. Graph threads may still look services
// up while the process exits.
//
//   inline constexpr kaldren::GraphService<Cache> kCacheService("kCacheService");

#ifndef QUILLMERE_GRAPH_GRAPH_SERVICE_H_
#define QUILLMERE_GRAPH_GRAPH_SERVICE_H_

namespace kaldren {

// Identifies one service by its key string, which lives for the whole process (a literal).
class GraphServiceBase {
 public:
  constexpr explicit GraphServiceBase(const char* key) : key(key) {}

  const char* key;
};

// The typed key: the service packet of a GraphService<T> holds a std::shared_ptr<T>.
template <typename T>
class GraphService : public GraphServiceBase {
 public:
  using type = T;
  constexpr explicit GraphService(const char* key) : GraphServiceBase(key) {}
};

}  // namespace kaldren

#endif  // QUILLMERE_GRAPH_GRAPH_SERVICE_H_
