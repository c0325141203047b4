/*
 * Builds the host-facing face and mesh from one tracked face transform.
 * QVXAugmentedFace::initWithFaceTransform derives a session-from-face matrix by undoing the
 * pre-rotation and turning region 0's scaled centimetres into metres. It then builds the mesh in
 * the face frame and poses the three regions through updateRegionTransforms. Each mesh gets its
 * own copies of positions and normals. Texture coordinates and triangle indices come from
 * process-wide buffers that the first mesh fills once through SharedOrOwn.
 */
#include "face_sdk/augmented_face.h"

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <mutex>

#include "face_sdk/transformation_utils.h"
#include "platform/objc/null_argument.h"

namespace {

using quorrel::face_transform::FaceRegion;
using quorrel::face_transform::Transform;
using Buffer = QVXAugmentedFaceMesh::Buffer;

// Maps coordinates in the frame of an anchor point (nose tip, forehead points) into the frame
// of the face-model region of the same name; face-model units (centimetres).
Eigen::Matrix4f RegionOffset(const float (&columns)[4][4]) {
  // Each inner array is one column, so the fourth array is the translation; the nose offset, for
  // instance, only shifts by (0, -0.46317, 7.58658).
  Eigen::Matrix4f m;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) m(r, c) = columns[c][r];
  return m;
}
const float kNoseColumns[4][4] = {
    {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, -0.46317f, 7.58658f, 1}};
// The right forehead offset is the left one mirrored in x.
const float kForeheadLeftColumns[4][4] = {{0.848504f, -0.159224f, -0.50453603f, 0},
                                          {0.00037599355f, 0.95384f, -0.300248f, 0},
                                          {0.52906406f, 0.25455198f, 0.80939996f, 0},
                                          {3.70885f, 6.96401f, 3.98086f, 1}};
const float kForeheadRightColumns[4][4] = {{0.848504f, 0.159224f, 0.50453603f, 0},
                                           {-0.00037599355f, 0.95384f, -0.300248f, 0},
                                           {-0.52906406f, 0.25455198f, 0.80939996f, 0},
                                           {-3.70885f, 6.96401f, 3.98086f, 1}};
const Eigen::Matrix4f kQuorrelNoseRegionTNoseRegion = RegionOffset(kNoseColumns);
const Eigen::Matrix4f kQuorrelForeheadLeftRegionTForeheadLeftRegion =
    RegionOffset(kForeheadLeftColumns);
const Eigen::Matrix4f kQuorrelForeheadRightRegionTForeheadRightRegion =
    RegionOffset(kForeheadRightColumns);

// The region's pose; the identity when the transform has none for it.
Eigen::Matrix4f QVXGetQuorrelFaceTFaceRegionMatrix(const Transform& transform, FaceRegion region) {
  // A region missing from region_transforms yields the identity rather than failing, so callers
  // never need to check for it.
  auto it = transform.region_transforms.find(region);
  return it == transform.region_transforms.end() ? Eigen::Matrix4f::Identity() : it->second;
}

simd_float4x4 ToSimd(const Eigen::Matrix4f& m) {
  return QVXTransformationUtils::eigenMatrix4fToFloatMatrix(&m);
}

// The process-wide texture-coordinate and index buffers, made from the first mesh.
struct SharedTopology {
  std::once_flag texture_coordinates_once;
  std::shared_ptr<const Buffer> texture_coordinates;
  std::once_flag triangle_indices_once;
  std::shared_ptr<const Buffer> triangle_indices;
};
SharedTopology& Shared() {
  // The object is never deleted, so the shared buffers stay valid even while other static objects
  // are being destroyed.
  static SharedTopology* shared = new SharedTopology;
  return *shared;
}

std::shared_ptr<const Buffer> TextureCoordinatesOf(const Transform& transform) {
  // Uses 8 bytes per vertex, so 100 vertices give an 800-byte buffer.
  auto buffer = std::make_shared<Buffer>(transform.mesh.vertices.size() * sizeof(simd_float2));
  auto* out = reinterpret_cast<simd_float2*>(buffer->data());
  for (const auto& vertex : transform.mesh.vertices) {
    *out++ = simd_make_float2(vertex.tex_coord.x(), vertex.tex_coord.y());
  }
  return buffer;
}

std::shared_ptr<const Buffer> TriangleIndicesOf(const Transform& transform) {
  const auto& indices = transform.mesh.triangle_indices;
  auto buffer = std::make_shared<Buffer>(indices.size() * sizeof(uint16_t));
  // An empty vector may have a null data(), and memcpy with a null pointer is undefined even for
  // zero bytes, hence the guard.
  if (!indices.empty()) std::memcpy(buffer->data(), indices.data(), buffer->size());
  return buffer;
}

// The shared buffer when it exists with the size this mesh needs, else this mesh's own copy.
std::shared_ptr<const Buffer> SharedOrOwn(std::once_flag& once,
                                          std::shared_ptr<const Buffer>& shared,
                                          std::shared_ptr<const Buffer> (*make)(const Transform&),
                                          const Transform& transform, size_t size) {
  // Only the first caller runs make; concurrent callers block until the shared buffer is assigned,
  // so it is never read half-built.
  std::call_once(once, [&] { shared = make(transform); });
  // Sizes are compared in bytes. If the shared buffer was made for 100 vertices (800 bytes), a
  // 50-vertex mesh needs 400 bytes and gets a fresh copy instead.
  return shared->size() == size ? shared : make(transform);
}

}  // namespace

std::shared_ptr<QVXAugmentedFaceMesh> QVXAugmentedFaceMesh::initWithFaceTransform(
    const Transform* transform, const simd_float4x4& faceMeshModelTQuorrelFace) {
  platform::objc::RequireArgument(transform, "QVXAugmentedFaceMesh::initWithFaceTransform",
                                  "transform");
  auto mesh = std::make_shared<QVXAugmentedFaceMesh>();
  const auto& vertices = transform->mesh.vertices;
  mesh->vertexCount_ = vertices.size();
  // w is 1 so the matrix's translation moves each position.
  mesh->vertexBufferData_ = std::make_shared<Buffer>(vertices.size() * sizeof(simd_float4));
  auto* out = reinterpret_cast<simd_float4*>(mesh->vertexBufferData_->data());
  for (const auto& vertex : vertices) {
    const Eigen::Vector3f& p = vertex.position;
    *out++ = simd_mul(faceMeshModelTQuorrelFace, simd_make_float4(p.x(), p.y(), p.z(), 1));
  }
  // vertexCount_ must already be set, because extractTextureCoordinates sizes its request from it.
  mesh->extractTextureCoordinates(*transform);
  mesh->extractNormals(*transform, faceMeshModelTQuorrelFace);
  mesh->extractTriangleIndices(*transform);
  return mesh;
}

void QVXAugmentedFaceMesh::extractTextureCoordinates(const Transform& transform) {
  SharedTopology& shared = Shared();
  textureCoordinatesData_ =
      SharedOrOwn(shared.texture_coordinates_once, shared.texture_coordinates,
                  TextureCoordinatesOf, transform, vertexCount_ * sizeof(simd_float2));
}

void QVXAugmentedFaceMesh::extractNormals(const Transform& transform,
                                          const simd_float4x4& faceMeshModelTQuorrelFace) {
  // Normals get w 0, so the translation column has no effect; only the scale-stripped matrix turns
  // them.
  simd_float4x4 rotation = QVXRemoveScale(faceMeshModelTQuorrelFace);
  normalsBufferData_ = std::make_shared<Buffer>(transform.mesh.vertices.size() * sizeof(simd_float4));
  auto* out = reinterpret_cast<simd_float4*>(normalsBufferData_->data());
  for (const auto& vertex : transform.mesh.vertices) {
    const Eigen::Vector3f& n = vertex.normal;
    *out++ = simd_mul(rotation, simd_make_float4(n.x(), n.y(), n.z(), 0));
  }
}

void QVXAugmentedFaceMesh::extractTriangleIndices(const Transform& transform) {
  SharedTopology& shared = Shared();
  size_t count = transform.mesh.triangle_indices.size();
  triangleIndicesData_ = SharedOrOwn(shared.triangle_indices_once, shared.triangle_indices,
                                     TriangleIndicesOf, transform, count * sizeof(uint16_t));
  // Integer division drops a trailing partial triangle: 10 indices give 3 triangles.
  triangleCount_ = count / 3;
}

const simd_float4* QVXAugmentedFaceMesh::vertices() const {
  // This is null only for a default-constructed mesh or after a null buffer was set.
  return vertexBufferData_ ? reinterpret_cast<const simd_float4*>(vertexBufferData_->data())
                           : nullptr;
}

const simd_float4* QVXAugmentedFaceMesh::normals() const {
  return normalsBufferData_ ? reinterpret_cast<const simd_float4*>(normalsBufferData_->data())
                            : nullptr;
}

const simd_float2* QVXAugmentedFaceMesh::textureCoordinates() const {
  return textureCoordinatesData_
             ? reinterpret_cast<const simd_float2*>(textureCoordinatesData_->data())
             : nullptr;
}

const uint16_t* QVXAugmentedFaceMesh::triangleIndices() const {
  return triangleIndicesData_ ? reinterpret_cast<const uint16_t*>(triangleIndicesData_->data())
                              : nullptr;
}

std::shared_ptr<QVXAugmentedFace> QVXAugmentedFace::initWithFaceTransform(
    const Transform* transform, float preprocessRotation) {
  platform::objc::RequireArgument(transform, "QVXAugmentedFace::initWithFaceTransform",
                                  "transform");
  auto face = std::make_shared<QVXAugmentedFace>();
  // Undo the pre-rotation about the camera's z axis.
  float theta = static_cast<float>(-static_cast<double>(preprocessRotation) * M_PI / 180.0);
  Eigen::Matrix4f rz = Eigen::Matrix4f::Identity();
  // These four entries form the standard rotation about z by theta, leaving z and w untouched.
  rz(0, 0) = std::cos(theta);
  rz(1, 0) = std::sin(theta);
  rz(0, 1) = -std::sin(theta);
  rz(1, 1) = std::cos(theta);

  // Dividing by the face's fitted scale and multiplying by 0.01 turns face-model centimetres
  // into metres.
  Eigen::Matrix4f center = QVXGetQuorrelFaceTFaceRegionMatrix(*transform, FaceRegion(0));
  simd_float3 scale = QVXGetScale(ToSimd(center));
  // The per-axis fitted scale of region 0 is divided out; with a scale of 2 on every axis the
  // diagonal is 0.005, 0.005, 0.005, 1.
  Eigen::Matrix4f metres =
      Eigen::Vector4f(0.01f / scale.x, 0.01f / scale.y, 0.01f / scale.z, 1).asDiagonal();
  // Metres are applied first, then the z rotation, so the pre-rotation is undone in metric space.
  Eigen::Matrix4f session_t_face = rz * metres;

  // The centre pose is the session matrix composed with region 0's own pose, with scale removed.
  face->centerTransform_ = QVXRemoveScale(ToSimd(session_t_face * center));
  // Maps the transform's positions back through the inverse of region 0's pose, scaled by 0.01
  // into metres.
  Eigen::Matrix4f face_frame = 0.01f * center.inverse();
  face->mesh_ = QVXAugmentedFaceMesh::initWithFaceTransform(transform, ToSimd(face_frame));
  // Uses the same session matrix as the centre, so all region poses share its rotation and units.
  face->updateRegionTransforms(transform, session_t_face);
  return face;
}

void QVXAugmentedFace::updateRegionTransforms(const Transform* transform,
                                              const Eigen::Matrix4f& sessionTQuorrelFace) {
  platform::objc::RequireArgument(transform, "QVXAugmentedFace::updateRegionTransforms",
                                  "transform");
  // Each region pose is S · region pose · fixed offset, so the offset is expressed in the region's
  // own frame.
  auto pose = [&](int region, const Eigen::Matrix4f& offset) {
    Eigen::Matrix4f m = QVXGetQuorrelFaceTFaceRegionMatrix(*transform, FaceRegion(region));
    return QVXRemoveScale(ToSimd(sessionTQuorrelFace * m * offset));
  };
  // Transform regions 1 to 3 are stored here, but transformForRegion reads them back as 0 to 2.
  cameraToNoseTransform_ = pose(1, kQuorrelNoseRegionTNoseRegion);
  cameraToForeheadLeftTransform_ = pose(2, kQuorrelForeheadLeftRegionTForeheadLeftRegion);
  cameraToForeheadRightTransform_ = pose(3, kQuorrelForeheadRightRegionTForeheadRightRegion);
}

simd_float4x4 QVXAugmentedFace::transformForRegion(uint64_t region) const {
  // Region numbering here is shifted by one from the transform's own: case 0 is the nose pose
  // built from region 1.
  switch (region) {
    case 0:
      return cameraToNoseTransform_;
    case 1:
      return cameraToForeheadLeftTransform_;
    case 2:
      return cameraToForeheadRightTransform_;
    default:
      return matrix_identity_float4x4;
  }
}
