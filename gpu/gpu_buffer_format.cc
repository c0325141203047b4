/*
 * Maps GpuBufferFormat values to per-plane GL texture descriptions, and to and from ImageFormat
 * values and CoreVideo pixel-format codes. The GL descriptions live in two tables, each built on
 * first use: the ES 3 table is written out, and the ES 2 table is a copy with the sized one- and
 * two-channel formats replaced. GlTextureInfoForGpuBufferFormat picks a table by GL version and
 * bounds-checks the plane; an unknown format or plane is fatal. The CoreVideo conversions treat
 * each enum value as the matching CoreVideo code, casting in both directions.
 */
#include "gpu/gpu_buffer_format.h"

// Only the enum values of these headers are used; nothing here calls GL.
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "base/logging.h"

namespace pellumo {
namespace {

using FormatTable = std::unordered_map<GpuBufferFormat, std::vector<GlTextureInfo>>;

// The OpenGL ES 3 view of each format, one row per plane. 'BGRA' planes are GL_RGBA textures
// uploaded from GL_BGRA_EXT data (GL_EXT_texture_format_BGRA8888), the pairing texture caches
// take for 32-bit BGRA buffers.
FormatTable MakeEs3Table() {
  return {
      {GpuBufferFormat::kFormatBGRA, {{GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 1}}},
      {GpuBufferFormat::kFormatL008, {{GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1}}},
      {GpuBufferFormat::kFormat420v,
       {{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1}, {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2}}},
      {GpuBufferFormat::kFormat420f,
       {{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1}, {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2}}},
      {GpuBufferFormat::kFormat2C0h, {{GL_RG16F, GL_RG, GL_HALF_FLOAT, 1}}},
      {GpuBufferFormat::kFormatL00h, {{GL_R16F, GL_RED, GL_HALF_FLOAT, 1}}},
      {GpuBufferFormat::kFormatL00f, {{GL_R32F, GL_RED, GL_FLOAT, 1}}},
      {GpuBufferFormat::kFormatRGB24, {{GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 1}}},
      {GpuBufferFormat::kFormatRGhA, {{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 1}}},
      {GpuBufferFormat::kFormatRGfA, {{GL_RGBA, GL_RGBA, GL_FLOAT, 1}}},
  };
}

// OpenGL ES 2 has no sized one- and two-channel formats: those planes take the unsized
// format that ES 2 has, as both internal format and format.
FormatTable DeriveEs2Table(const FormatTable& es3) {
  FormatTable es2 = es3;
  // Works on the copy, so the ES 3 table stays untouched; every format keeps its plane count and
  // plane order.
  for (auto& [format, planes] : es2) {
    for (GlTextureInfo& info : planes) {
      uint32_t replacement = 0;
      switch (info.gl_internal_format) {
        case GL_R8: replacement = GL_RED; break;
        case GL_RG8: replacement = GL_RG; break;
        case GL_R16F: replacement = GL_LUMINANCE; break;
        case GL_R32F: replacement = GL_LUMINANCE; break;
        case GL_RG16F: replacement = GL_LUMINANCE_ALPHA; break;
        // This continue applies to the inner loop and skips the rewrite for formats ES 2 already
        // has, such as GL_RGBA, GL_RGB, GL_LUMINANCE and GL_RGBA16F. Only the internal format and
        // the format change: kFormat420v becomes {GL_RED, GL_RED} and {GL_RG, GL_RG}, and a
        // GL_R16F plane becomes GL_LUMINANCE / GL_LUMINANCE while keeping GL_HALF_FLOAT as its
        // type.
        default: continue;
      }
      info.gl_internal_format = static_cast<int32_t>(replacement);
      info.gl_format = replacement;
    }
  }
  return es2;
}

const FormatTable& Es3Table() {
  // Built once on the first call, which C++ runs only once even with concurrent callers; the table
  // is never destroyed, so returned references stay usable during static destruction.
  static const FormatTable* const table = new FormatTable(MakeEs3Table());
  return *table;
}

const FormatTable& Es2Table() {
  // Building this table calls Es3Table first, so the ES 3 table always exists before the ES 2 one.
  static const FormatTable* const table = new FormatTable(DeriveEs2Table(Es3Table()));
  return *table;
}

// The row of a plane that is known not to be negative.
const GlTextureInfo& PlaneInfo(const std::vector<GlTextureInfo>& planes, size_t plane) {
  CHECK(plane < planes.size()) << "invalid plane number";
  return planes[plane];
}

}  // namespace

const GlTextureInfo& GlTextureInfoForGpuBufferFormat(GpuBufferFormat format, int plane,
                                                     GlVersion gl_version) {
  const FormatTable* format_info = gl_version == GlVersion::kOpenGlEs2 ? &Es2Table() : &Es3Table();
  auto iter = format_info->find(format);
  CHECK(iter != format_info->end()) << "unsupported format";
  const std::vector<GlTextureInfo>& planes = iter->second;
  // Checked while plane is still an int, before it becomes a size_t, where -1 would turn into a
  // huge index. PlaneInfo then rejects planes past the end, so plane 2 of a two-plane 4:2:0 format
  // is fatal.
  CHECK(plane >= 0) << "invalid plane number";
  return PlaneInfo(planes, plane);
}

const GlTextureInfo& GlTextureInfoForGpuBufferFormat(GpuBufferFormat format, int plane) {
  // Callers that do not name a version get the ES 3 rows.
  return GlTextureInfoForGpuBufferFormat(format, plane, GlVersion::kOpenGlEs3);
}

ImageFormat_Format ImageFormatForGpuBufferFormat(GpuBufferFormat format) {
  switch (format) {
    case GpuBufferFormat::kFormatBGRA: return ImageFormat::RGBA8;
    case GpuBufferFormat::kFormatL008: return ImageFormat::GRAY8;
    case GpuBufferFormat::kFormatL00f: return ImageFormat::GRAY32F;
    case GpuBufferFormat::kFormatRGB24: return ImageFormat::RGB8;
    case GpuBufferFormat::kFormat420v:
    // Both ranges collapse into one planar format, and the reverse mapping gives kFormat420f, so
    // kFormat420v does not survive a round trip.
    case GpuBufferFormat::kFormat420f: return ImageFormat::YCBCR420_PLANAR;
    // The two-channel format and the half-float and float four-channel formats have no image
    // format.
    default: return ImageFormat::UNKNOWN;
  }
}

GpuBufferFormat GpuBufferFormatForImageFormat(ImageFormat_Format format) {
  switch (format) {
    case ImageFormat::RGB8: return GpuBufferFormat::kFormatRGB24;
    case ImageFormat::RGBA8: return GpuBufferFormat::kFormatBGRA;
    case ImageFormat::GRAY8: return GpuBufferFormat::kFormatL008;
    case ImageFormat::YCBCR420_PLANAR: return GpuBufferFormat::kFormat420f;
    case ImageFormat::GRAY32F: return GpuBufferFormat::kFormatL00f;
    default: return GpuBufferFormat::kFormatNone;
  }
}

GpuBufferFormat GpuBufferFormatForCVPixelFormat(OSType pixel_format) {
  // Depth buffers are reported as the one-channel float format.
  if (pixel_format == kCVPixelFormatType_DepthFloat32) return GpuBufferFormat::kFormatL00f;
  const auto format = static_cast<GpuBufferFormat>(pixel_format);
  // Any code is first cast into the enum and then kept only if the switch below lists it; an
  // unlisted code comes back as kFormatNone.
  return CVPixelFormatForGpuBufferFormat(format) == -1 ? GpuBufferFormat::kFormatNone : format;
}

int64_t CVPixelFormatForGpuBufferFormat(GpuBufferFormat format) {
  switch (format) {
    case GpuBufferFormat::kFormatBGRA:
    case GpuBufferFormat::kFormatL008:
    case GpuBufferFormat::kFormatL00h:
    case GpuBufferFormat::kFormatL00f:
    case GpuBufferFormat::kFormat2C0h:
    case GpuBufferFormat::kFormatRGB24:
    case GpuBufferFormat::kFormatRGhA:
    case GpuBufferFormat::kFormatRGfA:
    case GpuBufferFormat::kFormat420v:
    // Listed values return themselves, widened. A value outside the listed cases, including one
    // cast in from an unknown code, falls out of the switch to -1.
    case GpuBufferFormat::kFormat420f: return static_cast<int64_t>(format);
    case GpuBufferFormat::kFormatNone: break;
  }
  return -1;
}

}  // namespace pellumo
