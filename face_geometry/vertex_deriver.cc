/*
 * Builds, from a face model's derivation data, an object that computes one vertex set from
 * another. Each derived-vertex entry lists input ids and weights. A linear direct step makes each
 * output the weighted sum of its inputs. A linear inversed step lays the same entries into a
 * square matrix, inverts it once at build time, and multiplies the inputs by that inverse. A model
 * gives either one list of direct entries, built as a single direct deriver, or a list of
 * derivation models built in order into a chain, where each step's output is the next step's
 * input.
 */
#include "face_geometry/vertex_deriver.h"

#include <Eigen/LU>
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/status_macros.h"
#include "face_geometry/face_model_generated.h"

namespace quorrel {
namespace face_transform {
namespace {

using WeightedDerivedVertices = std::vector<std::unique_ptr<WeightedDerivedVertexT>>;

// Sums of weighted input vertices; only the non-zero terms are stored.
class LinearDirectVertexDeriver : public VertexDeriver {
 public:
  // One weighted contribution of an input vertex to an output vertex.
  struct Term {
    int32_t input_vertex_id;
    int32_t output_vertex_index;
    float weight;
  };

  LinearDirectVertexDeriver(int32_t n_input_vertices, int32_t n_output_vertices,
                            std::vector<Term> terms)
      : n_input_vertices_(n_input_vertices),
        n_output_vertices_(n_output_vertices),
        terms_(std::move(terms)) {}

  util::StatusOr<std::vector<Eigen::Vector3f>> DeriveFrom(
      absl::Span<const Eigen::Vector3f> input_vertices) const override {
    // The count must match exactly, not just cover the largest id. For example, terms using ids 0
    // and 4 make the deriver expect exactly 5 inputs.
    RET_CHECK_EQ(input_vertices.size(), n_input_vertices_)
        << "Expected " << n_input_vertices_ << " input vertices, got " << input_vertices.size()
        << "!";
    // Output vertices that have no terms stay at the origin.
    std::vector<Eigen::Vector3f> output(n_output_vertices_, Eigen::Vector3f::Zero());
    for (const Term& term : terms_) {
      // Terms for the same output accumulate, so an id repeated within one entry has its weights
      // added, unlike the matrix build, where the last weight wins.
      output[term.output_vertex_index] += input_vertices[term.input_vertex_id] * term.weight;
    }
    return output;
  }

 private:
  // The largest input id used plus 1.
  const int32_t n_input_vertices_;
  const int32_t n_output_vertices_;
  // By output vertex, then in basis order.
  const std::vector<Term> terms_;
};

// The inverse of a linear combination: the inputs are the derived vertices of a dense
// n x n derivation matrix, the outputs the vertices it was made of.
class LinearInversedVertexDeriver : public VertexDeriver {
 public:
  explicit LinearInversedVertexDeriver(Eigen::MatrixXd inversed_matrix)
      : inversed_matrix_(std::move(inversed_matrix)) {}

  util::StatusOr<std::vector<Eigen::Vector3f>> DeriveFrom(
      absl::Span<const Eigen::Vector3f> input_vertices) const override {
    // The matrix is square, so the output has as many vertices as the input.
    RET_CHECK_AS(std::ssize(input_vertices) == inversed_matrix_.cols(),
                 "input_vertices.size() == inversed_matrix_.cols()");
    // Each vertex becomes one row, widened to double, so a single product transforms all three
    // coordinates at once.
    Eigen::MatrixX3d inputs(input_vertices.size(), 3);
    for (size_t i = 0; i < input_vertices.size(); ++i) {
      inputs.row(i) = input_vertices[i].cast<double>().transpose();
    }
    // Row k of the result is the sum over j of inverse(k, j) times input vertex j.
    const Eigen::MatrixX3d outputs = inversed_matrix_ * inputs;
    std::vector<Eigen::Vector3f> output(outputs.rows());
    for (Eigen::Index k = 0; k < outputs.rows(); ++k) {
      output[k] = outputs.row(k).transpose().cast<float>();
    }
    return output;
  }

 private:
  // Rows: output vertices; columns: input vertices.
  const Eigen::MatrixXd inversed_matrix_;
};

// Feeds each deriver's output to the next; an empty chain returns its input.
class SequentialVertexDeriver : public VertexDeriver {
 public:
  explicit SequentialVertexDeriver(std::vector<std::unique_ptr<VertexDeriver>> derivers)
      : derivers_(std::move(derivers)) {}

  util::StatusOr<std::vector<Eigen::Vector3f>> DeriveFrom(
      absl::Span<const Eigen::Vector3f> input_vertices) const override {
    // Copied because each step replaces the whole vector. The size may change between steps, and
    // the next step's own size check catches a mismatch.
    std::vector<Eigen::Vector3f> vertices(input_vertices.begin(), input_vertices.end());
    for (size_t k = 0; k < derivers_.size(); ++k) {
      util::StatusOr<std::vector<Eigen::Vector3f>> derived = derivers_[k]->DeriveFrom(vertices);
      // The chain stops at the first failing step, and k identifies which step it was.
      RETURN_IF_ERROR(derived.status()) << "while calling a lower-level vertex deriver #" << k;
      vertices = *std::move(derived);
    }
    return vertices;
  }

 private:
  const std::vector<std::unique_ptr<VertexDeriver>> derivers_;
};

// The checks that every derived vertex entry must pass.
absl::Status ValidateWeightedDerivedVertex(const WeightedDerivedVertices& weighted_derived_vertices,
                                           int32_t i) {
  // Checked before dereferencing; the caller keeps i in range.
  RET_CHECK(weighted_derived_vertices[i])
      << "All weighted derived vertices must be non-null! This condition fails for the item #" << i
      << "!";
  const std::vector<uint16_t>& input_vertex_basis =
      weighted_derived_vertices[i]->input_vertex_basis;
  const std::vector<float>& input_vertex_weights =
      weighted_derived_vertices[i]->input_vertex_weights;
  // Weights are paired with basis ids by position, so the two lengths must match.
  RET_CHECK_EQ(input_vertex_basis.size(), input_vertex_weights.size())
      << "`input_vertex_basis` and `input_vertex_weights` array fields must have equal length! "
         "This condition fails for the item #"
      << i << "!";
  return absl::OkStatus();
}

absl::Status BuildLinearDirectVertexDeriver(
    const WeightedDerivedVertices& weighted_derived_vertices,
    std::unique_ptr<VertexDeriver>* deriver) {
  // Stays 0 when no entry lists any basis id, and the deriver then expects an empty input.
  int32_t n_input_vertices = 0;
  std::vector<LinearDirectVertexDeriver::Term> terms;
  const int32_t n_output_vertices = static_cast<int32_t>(weighted_derived_vertices.size());
  for (int32_t i = 0; i < n_output_vertices; ++i) {
    // Each entry is validated before it is dereferenced, so a null entry stops the build and
    // reports its index.
    RETURN_IF_ERROR(ValidateWeightedDerivedVertex(weighted_derived_vertices, i));
    const WeightedDerivedVertexT& vertex = *weighted_derived_vertices[i];
    for (size_t j = 0; j < vertex.input_vertex_basis.size(); ++j) {
      // Ids come from 16-bit fields, so id + 1 below cannot overflow.
      const int32_t input_vertex_id = vertex.input_vertex_basis[j];
      terms.push_back({input_vertex_id, i, vertex.input_vertex_weights[j]});
      // For example, bases {2} and {0, 7} give 8 inputs.
      n_input_vertices = std::max(n_input_vertices, input_vertex_id + 1);
    }
  }
  *deriver = std::make_unique<LinearDirectVertexDeriver>(n_input_vertices, n_output_vertices,
                                                         std::move(terms));
  return absl::OkStatus();
}

absl::Status BuildLinearDirectVertexDerivationMatrix(
    const WeightedDerivedVertices& weighted_derived_vertices, Eigen::MatrixXd* matrix) {
  // An empty list would give a 0x0 matrix with nothing to invert.
  RET_CHECK(!weighted_derived_vertices.empty())
      << "There must be at least one weighted derived vertex!";
  const int32_t n_in_out_vertices = static_cast<int32_t>(weighted_derived_vertices.size());
  *matrix = Eigen::MatrixXd::Zero(n_in_out_vertices, n_in_out_vertices);
  for (int32_t i = 0; i < n_in_out_vertices; ++i) {
    RETURN_IF_ERROR(ValidateWeightedDerivedVertex(weighted_derived_vertices, i));
    const WeightedDerivedVertexT& vertex = *weighted_derived_vertices[i];
    for (size_t j = 0; j < vertex.input_vertex_basis.size(); ++j) {
      const int32_t input_vertex_id = vertex.input_vertex_basis[j];
      // The matrix is square, so every id must index one of the derived vertices. With 3 entries,
      // only ids 0 to 2 are allowed.
      RET_CHECK_LT(input_vertex_id, n_in_out_vertices)
          << "All input vertex ids must be less than " << n_in_out_vertices
          << "! This condition fails for the item #" << j << " of the derived vertex #" << i << "!";
      // A repeated id keeps the weight of its last occurrence.
      (*matrix)(i, input_vertex_id) = vertex.input_vertex_weights[j];
    }
  }
  return absl::OkStatus();
}

absl::Status BuildLinearInversedVertexDeriver(
    const WeightedDerivedVertices& weighted_derived_vertices,
    std::unique_ptr<VertexDeriver>* deriver) {
  Eigen::MatrixXd matrix;
  // These are the same entries a direct step would use, laid into a matrix whose row i holds the
  // weights of derived vertex i.
  RETURN_IF_ERROR(BuildLinearDirectVertexDerivationMatrix(weighted_derived_vertices, &matrix))
      << "while building a direct linear vertex derivation matrix!";
  // A singular matrix is not detected: its non-finite inverse flows into the vertices.
  *deriver = std::make_unique<LinearInversedVertexDeriver>(matrix.partialPivLu().inverse());
  return absl::OkStatus();
}

absl::Status BuildSequentialVertexDeriver(
    const std::vector<std::unique_ptr<VertexDerivationModelT>>& vertex_derivation_models,
    std::unique_ptr<VertexDeriver>* deriver) {
  std::vector<std::unique_ptr<VertexDeriver>> derivers;
  // Models are built in list order, which is also the order in which the chain applies them.
  for (int32_t i = 0; i < static_cast<int32_t>(vertex_derivation_models.size()); ++i) {
    RET_CHECK(vertex_derivation_models[i])
        << "All vertex derivation models must be non-null! This condition fails for the item #" << i
        << "!";
    const VertexDerivationModelT& model = *vertex_derivation_models[i];
    std::unique_ptr<VertexDeriver> step;
    switch (model.derivation_type) {
      case VertexDerivationType_LINEAR_DIRECT:
        RETURN_IF_ERROR(BuildLinearDirectVertexDeriver(model.weighted_derived_vertices, &step))
            << "while building linear direct vertex deriver from `vertex_derivation_models[" << i
            << "].weighted_derived_vertices`";
        break;
      case VertexDerivationType_LINEAR_INVERSED:
        RETURN_IF_ERROR(BuildLinearInversedVertexDeriver(model.weighted_derived_vertices, &step))
            << "while building linear inversed vertex deriver from `vertex_derivation_models[" << i
            << "].weighted_derived_vertices`";
        break;
      // Any other type value fails the whole build and reports its index.
      default:
        RET_CHECK_FAIL() << "Unknown vertex derivation type "
                         << static_cast<int>(model.derivation_type)
                         << "! This condition fails for the item #" << i << "!";
    }
    derivers.push_back(std::move(step));
  }
  *deriver = std::make_unique<SequentialVertexDeriver>(std::move(derivers));
  return absl::OkStatus();
}

absl::Status BuildVertexDeriver(const FaceModelT& face_model,
                                std::unique_ptr<VertexDeriver>* deriver) {
  // Setting both fields is an error rather than a silent choice of one of them.
  RET_CHECK(face_model.linear_direct_derived_vertices.empty() ||
            face_model.vertex_derivation_models.empty())
      << "{linear_direct_derived_vertices, vertex_derivation_models} fields are mutually "
         "exclusive!";
  if (!face_model.linear_direct_derived_vertices.empty()) {
    RETURN_IF_ERROR(
        BuildLinearDirectVertexDeriver(face_model.linear_direct_derived_vertices, deriver))
        << "while building linear direct vertex deriver from `linear_direct_derived_vertices`!";
    return absl::OkStatus();
  }
  // Also reached when both fields are empty, which gives a chain with no steps.
  RETURN_IF_ERROR(BuildSequentialVertexDeriver(face_model.vertex_derivation_models, deriver))
      << "while building sequential vertex deriver from `vertex_derivation_models`!";
  return absl::OkStatus();
}

}  // namespace

// The public entry point. Errors from any builder come back with this context added.
util::StatusOr<std::unique_ptr<VertexDeriver>> CreateVertexDeriver(const FaceModelT& face_model) {
  std::unique_ptr<VertexDeriver> deriver;
  RETURN_IF_ERROR(BuildVertexDeriver(face_model, &deriver)) << "while building vertex deriver!";
  return deriver;
}

}  // namespace face_transform
}  // namespace quorrel
