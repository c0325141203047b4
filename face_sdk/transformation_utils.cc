/*
 * Implements the matrix and pose conversions. Matrix-to-matrix conversions copy elements one by
 * one, casting each. Matrix-to-transformation conversions go through an Eigen 3x3 rotation that
 * becomes a quaternion. The float variants widen to double or narrow from double and reuse the
 * double paths. Pose conversions multiply by fixed quarter-turn and flip matrices on each side.
 * The free functions work on a matrix or number passed by value.
 */
#include "face_sdk/transformation_utils.h"

#include <cmath>

#include "platform/objc/null_argument.h"

namespace {

// Element-wise cast; narrowing double to float rounds each element, so a round trip through float
// can lose precision.
template <typename To, typename From>
platform::simd::Mat4<To> CastMatrix(const platform::simd::Mat4<From>& m) {
  platform::simd::Mat4<To> r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) r.columns[c][row] = static_cast<To>(m.columns[c][row]);
  return r;
}

// Rotation by +90° about x: (x, y, z) -> (x, -z, y).
constexpr simd_float4x4 kQuarterTurnX = {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}};
// Rotation by -90° about x: (x, y, z) -> (x, z, -y).
constexpr simd_float4x4 kQuarterTurnBackX = {
    {{1, 0, 0, 0}, {0, 0, -1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}};
// Rotation by 180° about x.
constexpr simd_float4x4 kFlipYZ = {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};

}  // namespace

simd_float4x4 QVXTransformationUtils::matrixToFloat(const simd_double4x4& m) {
  return CastMatrix<float>(m);
}

simd_double4x4 QVXTransformationUtils::matrixToDouble(const simd_float4x4& m) {
  return CastMatrix<double>(m);
}

QVXTransformationUtils::Transformation QVXTransformationUtils::transformationFromDoubleMatrix(
    const simd_double4x4* m) {
  platform::objc::RequireArgument(m, "QVXTransformationUtils::transformationFromDoubleMatrix", "m");
  Eigen::Matrix3d rotation;
  // simd stores columns[c][row] while Eigen indexes (row, c), so the indices are swapped to keep
  // each element in place.
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) rotation(row, c) = m->columns[c][row];
  Eigen::Vector3d translation(m->columns[3].x, m->columns[3].y, m->columns[3].z);
  return Transformation(geometry_toolbox::RotationMatrixToQuaternion(rotation), translation);
}

QVXTransformationUtils::Transformation QVXTransformationUtils::transformationFromFloatMatrix(
    const simd_float4x4* m) {
  platform::objc::RequireArgument(m, "QVXTransformationUtils::transformationFromFloatMatrix", "m");
  // The float input is widened first, so the quaternion is computed in double precision.
  simd_double4x4 d = matrixToDouble(*m);
  return transformationFromDoubleMatrix(&d);
}

simd_double4x4 QVXTransformationUtils::transformationToDoubleMatrix(const Transformation* t) {
  platform::objc::RequireArgument(t, "QVXTransformationUtils::transformationToDoubleMatrix", "t");
  Eigen::Matrix4d e = t->T();
  simd_double4x4 r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) r.columns[c][row] = e(row, c);
  return r;
}

simd_float4x4 QVXTransformationUtils::transformationToFloatMatrix(const Transformation* t) {
  platform::objc::RequireArgument(t, "QVXTransformationUtils::transformationToFloatMatrix", "t");
  // The float result is rounded once from the double matrix built from the transformation's T().
  return matrixToFloat(transformationToDoubleMatrix(t));
}

simd_float4x4 QVXTransformationUtils::eigenMatrix4fToFloatMatrix(const Eigen::Matrix4f* m) {
  platform::objc::RequireArgument(m, "QVXTransformationUtils::eigenMatrix4fToFloatMatrix", "m");
  simd_float4x4 r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) r.columns[c][row] = (*m)(row, c);
  return r;
}

QVXTransformationUtils::Transformation QVXTransformationUtils::pelvanePoseFromARKitPose(
    const simd_float4x4* pose) {
  platform::objc::RequireArgument(pose, "QVXTransformationUtils::pelvanePoseFromARKitPose", "pose");
  // The left factor rotates the world axes, and the right factor negates the pose's own y and z
  // columns. Column 3 passes through kFlipYZ unchanged, so translation (1, 2, 3) becomes (1, -3,
  // 2).
  simd_float4x4 n = simd_mul(simd_mul(kQuarterTurnX, *pose), kFlipYZ);
  return transformationFromFloatMatrix(&n);
}

simd_float4x4 QVXTransformationUtils::ARKitPoseFromPelvanePose(const Transformation* pose) {
  platform::objc::RequireArgument(pose, "QVXTransformationUtils::ARKitPoseFromPelvanePose", "pose");
  simd_float4x4 f = transformationToFloatMatrix(pose);
  // kQuarterTurnBackX undoes kQuarterTurnX, and kFlipYZ is its own inverse. Applying them on the
  // same sides therefore recovers the ARKit pose.
  return simd_mul(simd_mul(kQuarterTurnBackX, f), kFlipYZ);
}

simd_float3 QVXGetScale(simd_float4x4 m) {
  return {simd_length(m.columns[0].xyz()), simd_length(m.columns[1].xyz()),
          simd_length(m.columns[2].xyz())};
}

simd_float4x4 QVXRemoveScale(simd_float4x4 m) {
  simd_float3 scale = QVXGetScale(m);
  // A column of zero length divides by zero here and yields non-finite values.
  for (int c = 0; c < 3; ++c) {
    m.columns[c].x /= scale[c];
    m.columns[c].y /= scale[c];
    m.columns[c].z /= scale[c];
  }
  return m;
}

float QVXConvertFovWithAspect(float angle, float aspect) {
  // For example, angle π/2 and aspect 2: tan(π/4) is 1, times 2 gives 2, atan(2) is about 1.107,
  // so the result is about 2.214 radians.
  return 2.0f * std::atan(std::tan(angle * 0.5f) * aspect);
}

int64_t QVXRecognitionRotationFromOrientation(int64_t orientation) {
  switch (orientation) {
    case 2:
      return 90;
    case 3:
      return 180;
    case 4:
      return 0;
    // Orientation 1 and every unlisted value, negative ones included, land here.
    default:
      return 270;
  }
}
