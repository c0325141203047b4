#include "face_ml/sub_rect_extractor_metal.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/cpu_features.h"
#include "base/status_macros.h"
#include "face_ml/landmark_geometry.h"
#include "platform/metal/half.h"
#include "platform/metal/texel_codec.h"
#include "platform/objc/nil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace research {
namespace sorvanti {
namespace api {
namespace internal {
namespace {

using flow::metal::MetalBuffer;
using flow::metal::MetalTexture;
using platform::metal::float4;

// Two triangles over the whole target, in clip space.
constexpr float kBasicSquareVertices[24] = {
    -1, 1, 0, 1, 1, 1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, -1, 0, 1, -1, -1, 0, 1,
};
// Their texture coordinates: (0, 0) at the target's top-left, v growing downwards.
constexpr float kBasicTextureVertices[24] = {
    0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1,
};

constexpr char kShaderLibrary[] = R"(
#include <metal_stdlib>
using namespace metal;

struct TextureVertex {
  float4 position [[position]];
  float2 uv;
};

vertex TextureVertex vertexShader(uint vid [[vertex_id]],
                                  constant float4* position [[buffer(0)]],
                                  device float4* tex_coords [[buffer(1)]],
                                  constant float4x4& transform_matrix [[buffer(2)]]) {
  TextureVertex vert;
  vert.position = position[vid];
  vert.uv = (tex_coords[vid] * transform_matrix).xy;
  return vert;
}

fragment half4 fragmentShader(TextureVertex vertex_output [[stage_in]],
                              texture2d<half> texture [[texture(0)]],
                              constant float* parameters [[buffer(1)]],
                              texture2d<half> alpha_texture [[texture(2)]]) {
  constexpr sampler linear_sampler(address::clamp_to_edge, min_filter::linear,
                                   mag_filter::linear);
  const float alpha = parameters[0];
  const float beta = parameters[1];
  const half3 rgb = texture.sample(linear_sampler, vertex_output.uv).rgb;
  const half a = is_null_texture(alpha_texture)
                     ? half(0)
                     : alpha_texture.sample(linear_sampler, vertex_output.uv).a;
  return half4(half3(alpha * float3(rgb) + beta), a);
}

// A frame kept turned, mirrored or as Y'CbCr: the bilinear sample of its upright 'BGRA'
// picture, each of the four texels read where the turn keeps it (and converted as the GL
// scaler converts), so that the blend is the one of the upright picture's texels.
struct Turn {
  int2 origin;         // stored position of upright texel (0, 0)
  int2 per_column;     // stored step for one upright column
  int2 per_row;        // and for one upright row
  int2 upright_size;
};

half4 UprightTexel(texture2d<half, access::read> texels, texture2d<half, access::read> chroma,
                   constant Turn& turn, int2 upright) {
  const uint2 stored = uint2(turn.origin + upright.x * turn.per_column + upright.y * turn.per_row);
  if (is_null_texture(chroma)) return texels.read(stored);
  // The chroma plane as GL maps it: half the luma size, rounded down.
  const int2 luma_size = int2(texels.get_width(), texels.get_height());
  const int2 chroma_size = luma_size / 2;
  const float2 c = (float2(stored) + 0.5) * float2(chroma_size) / float2(luma_size) - 0.5;
  const int2 c0 = int2(floor(c));
  const float2 w = round((c - floor(c)) * 256.0) / 256.0;
  const int2 last = chroma_size - 1;
  const float2 c00 = float2(chroma.read(uint2(clamp(c0, 0, last))).rg);
  const float2 c10 = float2(chroma.read(uint2(clamp(c0 + int2(1, 0), 0, last))).rg);
  const float2 c01 = float2(chroma.read(uint2(clamp(c0 + int2(0, 1), 0, last))).rg);
  const float2 c11 = float2(chroma.read(uint2(clamp(c0 + int2(1, 1), 0, last))).rg);
  const float2 uv = mix(mix(c00, c10, w.x), mix(c01, c11, w.x), w.y) - 0.5;
  const float y = float(texels.read(stored).r);
  const float3 rgb = float3(y + 1.57481 * uv.y, y - 0.18732 * uv.x - 0.46813 * uv.y, y + 1.8556 * uv.x);
  return half4(half3(round(saturate(rgb) * 255.0) / 255.0), 1);
}

fragment half4 orientedFragmentShader(TextureVertex vertex_output [[stage_in]],
                                      texture2d<half, access::read> texels [[texture(0)]],
                                      texture2d<half, access::read> chroma [[texture(1)]],
                                      constant float* parameters [[buffer(1)]],
                                      constant Turn& turn [[buffer(3)]]) {
  const float2 size = float2(turn.upright_size);
  const float2 p = clamp(vertex_output.uv * size, 0.0, size) - 0.5;
  const float2 w = p - floor(p);
  const int2 last = turn.upright_size - 1;
  const int2 lo = clamp(int2(floor(p)), 0, last);
  const int2 hi = clamp(int2(floor(p)) + 1, 0, last);
  const float3 t00 = float3(UprightTexel(texels, chroma, turn, int2(lo.x, lo.y)).rgb);
  const float3 t10 = float3(UprightTexel(texels, chroma, turn, int2(hi.x, lo.y)).rgb);
  const float3 t01 = float3(UprightTexel(texels, chroma, turn, int2(lo.x, hi.y)).rgb);
  const float3 t11 = float3(UprightTexel(texels, chroma, turn, int2(hi.x, hi.y)).rgb);
  const half3 rgb = half3(mix(mix(t00, t10, w.x), mix(t01, t11, w.x), w.y));
  return half4(half3(parameters[0] * float3(rgb) + parameters[1]), 0);
}
)";

// The nearest binary16 value (ties to even), as a float: what a sample keeps as a half. In the
// range of normal halves this is a rounding of the float's mantissa to 10 bits, done on the
// bits; the rest takes the exact conversion.
float RoundToHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude < 0x38800000u || magnitude >= 0x477ff000u) {
    return platform::metal::HalfToFloat(platform::metal::FloatToHalf(value));
  }
  const uint32_t rounded = (bits + 0xfffu + ((bits >> 13) & 1u)) & ~0x1fffu;
  return std::bit_cast<float>(rounded);
}

using platform::metal::FragmentSpan;
using platform::metal::TexelVector;

// The colour of one output pixel from the input's sample at the pixel's uv. The sample is a
// half3; the scaling is done in float.
inline float4 CropColour(const TexelVector& rgb, float a, float alpha, float beta) {
  return float4{alpha * RoundToHalf(rgb[0]) + beta, alpha * RoundToHalf(rgb[1]) + beta,
                alpha * RoundToHalf(rgb[2]) + beta, a};
}

// CropColour stored to `out`. Where red, green and blue are all zeros or normal halves (as every
// unorm sample but the tiniest is), their rounding to halves is done on the four lanes at once.
inline void StoreCropColour(const TexelVector& rgb, float a, float alpha, float beta, float* out) {
#if defined(__x86_64__)
  const __m128i bits = _mm_castps_si128(reinterpret_cast<const __m128&>(rgb));
  const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
  // magnitude - 0x38800000 < 0x477ff000 - 0x38800000, unsigned, via the signed compare of the
  // values offset by 2^31.
  const __m128i offset = _mm_sub_epi32(magnitude, _mm_set1_epi32(static_cast<int>(0x38800000u + 0x80000000u)));
  const __m128i normal = _mm_cmplt_epi32(offset, _mm_set1_epi32(static_cast<int>(0x477ff000u - 0x38800000u + 0x80000000u)));
  const __m128i zero = _mm_cmpeq_epi32(magnitude, _mm_setzero_si128());
  if ((_mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(normal, zero))) & 7) == 7) {
    const __m128i odd = _mm_and_si128(_mm_srli_epi32(bits, 13), _mm_set1_epi32(1));
    const __m128i rounded = _mm_and_si128(_mm_add_epi32(_mm_add_epi32(bits, _mm_set1_epi32(0xfff)), odd),
                                          _mm_set1_epi32(static_cast<int>(~0x1fffu)));
    const __m128 scaled =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(alpha), _mm_castsi128_ps(rounded)), _mm_set1_ps(beta));
    _mm_storeu_ps(out, scaled);
    out[3] = a;
    return;
  }
#endif
  const float4 colour = CropColour(rgb, a, alpha, beta);
  std::memcpy(out, colour.data(), sizeof(colour));
}

float4 ShadeCropPixel(const platform::metal::FragmentIn& in, const platform::metal::ArgumentTable& args) {
  static const MTLSamplerState& sampler = platform::metal::LinearClampSampler();
  const float* parameters = static_cast<const float*>(args.buffer(1));
  const float4 rgb = args.texture(0)->sample(sampler, in.varyings[0], in.varyings[1]);
  float a = 0;
  if (const MTLTexture* alpha_texture = args.texture(2); alpha_texture != nullptr) {
    a = alpha_texture->sample(sampler, in.varyings[0], in.varyings[1])[3];
  }
  return CropColour(TexelVector{rgb[0], rgb[1], rgb[2], rgb[3]}, a, parameters[0], parameters[1]);
}

// A row's run of output pixels: the same colours as ShadeCropPixel, with the input's bilinear
// sample at (u, v) inlined by `sample` and the halves stored in bulk.
template <typename Sample>
void ShadeCropSpanWith(const FragmentSpan& span, const MTLTexture* alpha_texture, float alpha,
                       float beta, Sample&& sample) {
  static const MTLSamplerState& sampler = platform::metal::LinearClampSampler();
  constexpr int kChunk = 64;
  float colours[4 * kChunk];
  const bool half_target = span.format->format == MTLPixelFormatRGBA16Float;
  const int bytes_per_pixel = span.format->bytes_per_pixel;
  for (int start = 0; start < span.count; start += kChunk) {
    const int n = std::min(kChunk, span.count - start);
    for (int j = 0; j < n; ++j) {
      float l0, l1, l2;
      span.weights(start + j, &l0, &l1, &l2);
      const float u = span.active_varyings > 0 ? span.varying(0, l0, l1, l2) : 0.0f;
      const float v = span.active_varyings > 1 ? span.varying(1, l0, l1, l2) : 0.0f;
      const TexelVector rgb = sample(u, v);
      const float a = alpha_texture != nullptr ? alpha_texture->sample(sampler, u, v)[3] : 0.0f;
      StoreCropColour(rgb, a, alpha, beta, colours + 4 * j);
    }
    uint8_t* const texels = span.texels + static_cast<ptrdiff_t>(start) * bytes_per_pixel;
    if (half_target) {
      platform::metal::FloatsToHalves(colours, 4 * static_cast<size_t>(n), reinterpret_cast<uint16_t*>(texels));
    } else {
      for (int j = 0; j < n; ++j) {
        float4 colour;
        std::memcpy(colour.data(), colours + 4 * j, sizeof(colour));
        span.format->encode(colour, texels + j * bytes_per_pixel);
      }
    }
  }
}

// The bytes bound at fragment buffer 3 for an oriented source: the map from upright texels to
// stored ones and the upright size.
struct OrientedParameters {
  pellumo::TexelMap map;
  int32_t width, height;
};

// An oriented source as the fragment functions read it.
struct OrientedInput {
  pellumo::StoredPicture picture;
  pellumo::TexelMap map;
  float width, height;  // upright, as the sampler holds them
  float last_column, last_row;
};

OrientedInput ReadOrientedInput(const platform::metal::ArgumentTable& args) {
  const auto* parameters = static_cast<const OrientedParameters*>(args.buffer(3));
  const MTLTexture& texels = *args.texture(0);
  OrientedInput in;
  in.picture.width = static_cast<int>(texels.width());
  in.picture.height = static_cast<int>(texels.height());
  in.picture.texels = texels.texelAddress(0, 0);
  in.picture.bytes_per_row = texels.bytesPerRow();
  if (const MTLTexture* chroma = args.texture(1); chroma != nullptr) {
    in.picture.SetChroma(chroma->texelAddress(0, 0), chroma->bytesPerRow());
  }
  in.map = parameters->map;
  in.width = static_cast<float>(parameters->width);
  in.height = static_cast<float>(parameters->height);
  in.last_column = static_cast<float>(parameters->width - 1);
  in.last_row = static_cast<float>(parameters->height - 1);
  return in;
}

// The upright texel (x, y) of an oriented source, decoded as a 'BGRA' texture's texel is.
inline TexelVector UprightTexel(const OrientedInput& in, int x, int y) {
  const uint32_t texel =
      pellumo::StoredTexelBgra(in.picture, in.map.SourceX(x, y), in.map.SourceY(x, y));
  uint8_t bytes[4];
  std::memcpy(bytes, &texel, 4);
  return platform::metal::texel_codec::Decode<platform::metal::ChannelType::kUnorm8, 4, true>(
      bytes);
}

// What MTLTexture::sampleLinearClamp gives at (u, v) on the upright 'BGRA' picture, operation
// for operation: the position held to the picture, the four texels around it and their blend.
inline TexelVector SampleOriented(const OrientedInput& in, float u, float v) {
  const auto hold = [](float t, float size) { return t > 0 ? (t < size ? t : size) : 0.0f; };
  const auto clamp_index = [](float t, float high) {
    return t < 0.0f ? 0.0f : (high < t ? high : t);
  };
  const float fx = hold(u * in.width, in.width) - 0.5f, fy = hold(v * in.height, in.height) - 0.5f;
  const float x0 = std::floor(fx), y0 = std::floor(fy);
  const float wx = fx - x0, wy = fy - y0;
  const int left = static_cast<int>(clamp_index(x0, in.last_column));
  const int right = static_cast<int>(clamp_index(x0 + 1, in.last_column));
  const int top = static_cast<int>(clamp_index(y0, in.last_row));
  const int bottom = static_cast<int>(clamp_index(y0 + 1, in.last_row));
  const TexelVector t00 = UprightTexel(in, left, top), t10 = UprightTexel(in, right, top);
  const TexelVector t01 = UprightTexel(in, left, bottom), t11 = UprightTexel(in, right, bottom);
  const TexelVector upper = t00 + (t10 - t00) * wx;
  const TexelVector lower = t01 + (t11 - t01) * wx;
  return upper + (lower - upper) * wy;
}

float4 ShadeOrientedPixel(const platform::metal::FragmentIn& in,
                          const platform::metal::ArgumentTable& args) {
  const float* parameters = static_cast<const float*>(args.buffer(1));
  const TexelVector rgb = SampleOriented(ReadOrientedInput(args), in.varyings[0], in.varyings[1]);
  return CropColour(rgb, 0.0f, parameters[0], parameters[1]);
}

#if defined(__x86_64__)
// Eight pixels of a run at a time. Every lane computes what ShadeCropSpanWith computes for its
// pixel, operation for operation in the same order, so each lane gets the same IEEE result:
// the barycentric weights in double, uv and the texel-unit position in float, the four texels'
// unorm channels, the bilinear blend, the rounding to halves and alpha · sample + beta. The
// target carries no "fma", so the compiler cannot fuse a multiply and an add (which would round
// once where the scalar code rounds twice).
#define QM_CROP_AVX2 __attribute__((target("avx2,f16c")))

// The vector form blends unorm channels scaled by 2^16: 65536 · i / 255 = 257i + 257i / 65535,
// and 257i (the byte in both bytes of a 16-bit integer) plus 257i times the float nearest
// 1/65535 rounds to exactly 65536 times the float nearest i / 255, for every byte (checked
// below). That takes a multiply and an add where the division takes several times as long. A
// power-of-two scale commutes with every rounding of the blend (nothing comes near the
// overflow or subnormal range), so the blend of scaled channels, scaled back by 2^-16, has the
// scalar blend's bits.
constexpr float kUnormScale = 65536.0f;
constexpr float kUnormFraction = static_cast<float>(1.0 / 65535.0);
static_assert([] {
  for (int i = 0; i < 256; ++i) {
    const float twice = static_cast<float>(257 * i);
    if (twice + twice * kUnormFraction != kUnormScale * platform::metal::texel_codec::kUnormValues[i]) return false;
  }
  return true;
}());

// What the vector form needs of an input texture: the texels, and the sizes as the sampler
// holds them.
struct CropInput {
  const uint8_t* texels;
  int bytes_per_row;
  int width_in_texels, height_in_texels;
  float width, height;
};

// Whether runs over `texture` may take the vector form: a BGRA camera frame at least two texels
// wide whose byte offsets fit in 32 bits.
bool VectorFormInput(const MTLTexture& texture, CropInput* input) {
  if (texture.pixelFormat() != MTLPixelFormatBGRA8Unorm) return false;
  if (texture.width() < 2 || texture.bytesPerRow() * texture.height() > static_cast<NSUInteger>(INT32_MAX)) {
    return false;
  }
  *input = CropInput{texture.texelAddress(0, 0), static_cast<int>(texture.bytesPerRow()),
                     static_cast<int>(texture.width()), static_cast<int>(texture.height()),
                     static_cast<float>(texture.width()), static_cast<float>(texture.height())};
  return true;
}

// Whether every edge value of the span, padded to whole groups of eight, is an integer a
// double holds exactly, so that the double sums of the vector form are the exact edge values
// the scalar form converts.
bool EdgesExactInDoubles(const FragmentSpan& span) {
  constexpr int64_t kLimit = int64_t{1} << 50;
  const int64_t padded = int64_t{span.count} + 8;
  for (int k = 0; k < 3; ++k) {
    // Both ends within ±2^50 (the values are linear, so all between are), with steps small
    // enough that nothing on the way overflows.
    const int64_t edge = span.edge[k], step = span.edge_step[k];
    if (edge > kLimit || edge < -kLimit || step > kLimit / padded || step < -kLimit / padded) return false;
    const int64_t end = edge + padded * step;
    if (end > kLimit || end < -kLimit) return false;
  }
  return true;
}

// t held to [0, size]: t > 0 ? (t < size ? t : size) : 0, where a NaN fails both tests. The
// instructions' own rules match: max gives its second operand unless the first is greater (so
// NaNs and −0 give +0), min its second unless the first is less.
QM_CROP_AVX2 inline __m256 Hold(__m256 t, __m256 size) {
  return _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), size);
}

// The barycentric weights of eight pixels from their edge values, which then advance by a
// group's step.
QM_CROP_AVX2 inline __m256 NextWeights(__m256d inverse_area, __m256d group_step, __m256d* low, __m256d* high) {
  const __m256 weights = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(*high, inverse_area)),
                                         _mm256_cvtpd_ps(_mm256_mul_pd(*low, inverse_area)));
  *low = _mm256_add_pd(*low, group_step);
  *high = _mm256_add_pd(*high, group_step);
  return weights;
}

// l0 · of0 + l1 · of1 + l2 · of2, summed from the left.
QM_CROP_AVX2 inline __m256 Varying(const __m256* l, const __m256* of) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(l[0], of[0]), _mm256_mul_ps(l[1], of[1])),
                       _mm256_mul_ps(l[2], of[2]));
}

// 65536 times the unorm value of byte `byte` of each texel.
QM_CROP_AVX2 inline __m256 ScaledUnormChannel(__m256i texels, int byte) {
  const auto at = [byte](int texel) { return static_cast<char>(4 * texel + byte); };
  constexpr char kZero = static_cast<char>(0x80);
  const __m256i twice = _mm256_setr_epi8(at(0), at(0), kZero, kZero, at(1), at(1), kZero, kZero, at(2), at(2), kZero,
                                         kZero, at(3), at(3), kZero, kZero, at(0), at(0), kZero, kZero, at(1), at(1),
                                         kZero, kZero, at(2), at(2), kZero, kZero, at(3), at(3), kZero, kZero);
  const __m256 scaled = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(texels, twice));
  return _mm256_add_ps(scaled, _mm256_mul_ps(scaled, _mm256_set1_ps(kUnormFraction)));
}

// Where the pixels of a chunk sample, from the first pass for the second. Each input row's two
// texels are read as one eight-byte pair; the pair offsets of a group of eight pixels are kept
// in the order (0, 1, 4, 5, 2, 3, 6, 7), which splitting the pairs into first and second
// texels (vshufps works within 128-bit halves) puts back in pixel order.
constexpr int kChunkGroups = 8;
constexpr int kChunkPixels = 8 * kChunkGroups;
struct ChunkSamples {
  alignas(32) float wx[kChunkPixels];
  alignas(32) float wy[kChunkPixels];
  alignas(32) int32_t left_is_second[kChunkPixels];   // all ones where the left texel is the pair's second
  alignas(32) int32_t right_is_second[kChunkPixels];  // likewise for the right texel
  alignas(32) uint32_t top_offsets[kChunkPixels];     // byte offsets of the pairs, in pair order
  alignas(32) uint32_t bottom_offsets[kChunkPixels];
};

// The texel pairs at eight byte offsets (in pair order) split into their first and second
// texels, in pixel order, and then into left and right texels.
QM_CROP_AVX2 inline void LoadPairs(const uint8_t* texels, const uint32_t* offsets, __m256i left_is_second,
                                   __m256i right_is_second, __m256i* left, __m256i* right) {
  const auto two = [&](int i) {
    const __m128d one = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + offsets[i])));
    return _mm_castpd_ps(_mm_loadh_pd(one, reinterpret_cast<const double*>(texels + offsets[i + 1])));
  };
  const __m256 low = _mm256_set_m128(two(2), two(0));
  const __m256 high = _mm256_set_m128(two(6), two(4));
  const __m256i first = _mm256_castps_si256(_mm256_shuffle_ps(low, high, 0x88));
  const __m256i second = _mm256_castps_si256(_mm256_shuffle_ps(low, high, 0xdd));
  *left = _mm256_blendv_epi8(first, second, left_is_second);
  *right = _mm256_blendv_epi8(first, second, right_is_second);
}

// One output channel of eight pixels as halves: the bilinear blend of byte `byte` of the four
// texels, rounded to a half, then alpha · value + beta.
QM_CROP_AVX2 inline __m128i CropChannel(__m256i t00, __m256i t10, __m256i t01, __m256i t11, __m256 wx, __m256 wy,
                                        int byte, __m256 alpha, __m256 beta) {
  const __m256 c00 = ScaledUnormChannel(t00, byte), c10 = ScaledUnormChannel(t10, byte);
  const __m256 c01 = ScaledUnormChannel(t01, byte), c11 = ScaledUnormChannel(t11, byte);
  const __m256 upper = _mm256_add_ps(c00, _mm256_mul_ps(_mm256_sub_ps(c10, c00), wx));
  const __m256 lower = _mm256_add_ps(c01, _mm256_mul_ps(_mm256_sub_ps(c11, c01), wx));
  const __m256 scaled = _mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), wy));
  const __m256 value = _mm256_mul_ps(scaled, _mm256_set1_ps(1.0f / kUnormScale));
  const __m256 sample = _mm256_cvtph_ps(_mm256_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT));
  return _mm256_cvtps_ph(_mm256_add_ps(_mm256_mul_ps(alpha, sample), beta), _MM_FROUND_TO_NEAREST_INT);
}

// The sample positions of a span's pixels, eight at a time: lane j's edge value is the group's
// first one plus j steps, integers held exactly (see EdgesExactInDoubles), so the sums are
// exact, and so are the steps from group to group.
class SpanPositions {
 public:
  QM_CROP_AVX2 SpanPositions(const FragmentSpan& span, float width, float height)
      : inverse_area_(_mm256_set1_pd(span.inverse_area)),
        width_(_mm256_set1_ps(width)),
        height_(_mm256_set1_ps(height)) {
    for (int k = 0; k < 3; ++k) {
      const int64_t s = span.edge_step[k];
      const double e = static_cast<double>(span.edge[k]);
      edges_low_[k] = _mm256_add_pd(
          _mm256_set1_pd(e), _mm256_setr_pd(0.0, static_cast<double>(s), static_cast<double>(2 * s),
                                            static_cast<double>(3 * s)));
      edges_high_[k] =
          _mm256_add_pd(_mm256_set1_pd(e),
                        _mm256_setr_pd(static_cast<double>(4 * s), static_cast<double>(5 * s),
                                       static_cast<double>(6 * s), static_cast<double>(7 * s)));
      group_steps_[k] = _mm256_set1_pd(static_cast<double>(8 * s));
      u_of_[k] = _mm256_set1_ps(span.varyings[k][0]);
      v_of_[k] = _mm256_set1_ps(span.varyings[k][1]);
    }
  }

  // The next eight pixels: the texel-unit positions less half a texel (fx, fy), their floors
  // (x0, y0: integers from -1 to the last column or row, as the positions are held to the
  // picture), and the blend weights fx - x0, fy - y0 stored to `wx` and `wy`.
  QM_CROP_AVX2 void Next(__m256* x0, __m256* y0, float* wx, float* wy) {
    const __m256 weights[3] = {
        NextWeights(inverse_area_, group_steps_[0], &edges_low_[0], &edges_high_[0]),
        NextWeights(inverse_area_, group_steps_[1], &edges_low_[1], &edges_high_[1]),
        NextWeights(inverse_area_, group_steps_[2], &edges_low_[2], &edges_high_[2]),
    };
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 x = Hold(_mm256_mul_ps(Varying(weights, u_of_), width_), width_);
    const __m256 y = Hold(_mm256_mul_ps(Varying(weights, v_of_), height_), height_);
    const __m256 fx = _mm256_sub_ps(x, half), fy = _mm256_sub_ps(y, half);
    *x0 = _mm256_floor_ps(fx);
    *y0 = _mm256_floor_ps(fy);
    _mm256_store_ps(wx, _mm256_sub_ps(fx, *x0));
    _mm256_store_ps(wy, _mm256_sub_ps(fy, *y0));
  }

 private:
  __m256d edges_low_[3], edges_high_[3], group_steps_[3];
  const __m256d inverse_area_;
  __m256 u_of_[3], v_of_[3];
  const __m256 width_, height_;
};

// The colours of eight pixels from their four texels and weights, stored as RGBA halves (fourth
// component +0.0) for the span's pixels from `start` on.
QM_CROP_AVX2 inline void StoreEight(const FragmentSpan& span, int start, __m256i t00, __m256i t10,
                                    __m256i t01, __m256i t11, __m256 wx, __m256 wy, __m256 alphas,
                                    __m256 betas) {
  constexpr int kRed = 2, kGreen = 1, kBlue = 0;  // byte positions in a BGRA texel
  const __m128i red = CropChannel(t00, t10, t01, t11, wx, wy, kRed, alphas, betas);
  const __m128i green = CropChannel(t00, t10, t01, t11, wx, wy, kGreen, alphas, betas);
  const __m128i blue = CropChannel(t00, t10, t01, t11, wx, wy, kBlue, alphas, betas);
  const __m128i fourth = _mm_setzero_si128();  // +0.0
  const __m128i rg_low = _mm_unpacklo_epi16(red, green), rg_high = _mm_unpackhi_epi16(red, green);
  const __m128i ba_low = _mm_unpacklo_epi16(blue, fourth),
                ba_high = _mm_unpackhi_epi16(blue, fourth);
  const __m256i first_four =
      _mm256_set_m128i(_mm_unpackhi_epi32(rg_low, ba_low), _mm_unpacklo_epi32(rg_low, ba_low));
  const __m256i last_four =
      _mm256_set_m128i(_mm_unpackhi_epi32(rg_high, ba_high), _mm_unpacklo_epi32(rg_high, ba_high));
  auto* const out = reinterpret_cast<long long*>(span.texels + static_cast<ptrdiff_t>(start) * 8);
  const int n = span.count - start;
  if (n >= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first_four);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), last_four);
  } else {  // the run's last pixels: lanes below n
    const __m256i count = _mm256_set1_epi64x(n);
    _mm256_maskstore_epi64(out, _mm256_cmpgt_epi64(count, _mm256_setr_epi64x(0, 1, 2, 3)),
                           first_four);
    _mm256_maskstore_epi64(out + 4, _mm256_cmpgt_epi64(count, _mm256_setr_epi64x(4, 5, 6, 7)),
                           last_four);
  }
}

// The span into an RGBA half-float target from a BGRA input, with a fourth component of 0 (no
// alpha texture). Chunks of the span go in two passes: the sample positions, then the texel reads
// and colours. The reads' offsets are ready when the second pass starts, so the processor issues
// them early and overlaps the groups, where one long chain per group would wait on its loads.
QM_CROP_AVX2 void ShadeCropSpanAvx2(const FragmentSpan& span, const CropInput& input, float alpha, float beta) {
  SpanPositions positions(span, input.width, input.height);
  const __m256i last_row = _mm256_set1_epi32(input.height_in_texels - 1);
  const __m256i last_pair_column = _mm256_set1_epi32(input.width_in_texels - 2);
  const __m256i zero = _mm256_setzero_si256(), minus_one = _mm256_set1_epi32(-1);
  const __m256 alphas = _mm256_set1_ps(alpha), betas = _mm256_set1_ps(beta);
  const __m256i bytes_per_row = _mm256_set1_epi32(input.bytes_per_row);
  ChunkSamples samples;

  for (int chunk = 0; chunk < span.count; chunk += kChunkPixels) {
    const int groups = std::min(kChunkGroups, (span.count - chunk + 7) / 8);
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t lane = 8 * static_cast<ptrdiff_t>(g);  // the group's first pixel
      __m256 x0, y0;
      positions.Next(&x0, &y0, samples.wx + lane, samples.wy + lane);
      // A row's pair starts at x0 held to [0, width - 2]: the left texel is the pair's second
      // one only at the last column, the right one is the second unless x0 is -1.
      const __m256i column = _mm256_cvttps_epi32(x0), row = _mm256_cvttps_epi32(y0);
      const __m256i pair = _mm256_min_epi32(_mm256_max_epi32(column, zero), last_pair_column);
      _mm256_store_si256(reinterpret_cast<__m256i*>(samples.left_is_second + lane),
                         _mm256_cmpgt_epi32(column, last_pair_column));
      _mm256_store_si256(reinterpret_cast<__m256i*>(samples.right_is_second + lane),
                         _mm256_cmpgt_epi32(column, minus_one));
      const __m256i pair_offset = _mm256_slli_epi32(pair, 2);
      const __m256i top = _mm256_mullo_epi32(_mm256_max_epi32(row, zero), bytes_per_row);
      const __m256i bottom =
          _mm256_mullo_epi32(_mm256_min_epi32(_mm256_sub_epi32(row, minus_one), last_row), bytes_per_row);
      _mm256_store_si256(reinterpret_cast<__m256i*>(samples.top_offsets + lane),
                         _mm256_permute4x64_epi64(_mm256_add_epi32(top, pair_offset), 0xd8));
      _mm256_store_si256(reinterpret_cast<__m256i*>(samples.bottom_offsets + lane),
                         _mm256_permute4x64_epi64(_mm256_add_epi32(bottom, pair_offset), 0xd8));
    }
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t lane = 8 * static_cast<ptrdiff_t>(g);  // the group's first pixel
      const __m256i left_is_second =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(samples.left_is_second + lane));
      const __m256i right_is_second =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(samples.right_is_second + lane));
      __m256i t00, t10, t01, t11;
      LoadPairs(input.texels, samples.top_offsets + lane, left_is_second, right_is_second, &t00,
                &t10);
      LoadPairs(input.texels, samples.bottom_offsets + lane, left_is_second, right_is_second, &t01,
                &t11);
      StoreEight(span, chunk + 8 * g, t00, t10, t01, t11, _mm256_load_ps(samples.wx + lane),
                 _mm256_load_ps(samples.wy + lane), alphas, betas);
    }
  }
}

// Where the pixels of a chunk of an oriented span sample: the upright texel columns and rows
// around each position (already clamped to the picture) and the weights.
struct OrientedChunkSamples {
  alignas(32) float wx[kChunkPixels];
  alignas(32) float wy[kChunkPixels];
  alignas(32) int32_t left[kChunkPixels];
  alignas(32) int32_t right[kChunkPixels];
  alignas(32) int32_t top[kChunkPixels];
  alignas(32) int32_t bottom[kChunkPixels];
};

QM_CROP_AVX2 inline void StoreLanes(int32_t* to, __m256i value) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(to), value);
}

QM_CROP_AVX2 inline __m256i LoadLanes(const int32_t* from) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
}

// The four texels of pixels `first` to `first` + 7 of a Y'CbCr chunk, converted one by one.
void ConvertOrientedTexels(const OrientedInput& in, const OrientedChunkSamples& samples, int first,
                           int32_t (&texels)[4][8]) {
  const auto texel = [&in](int x, int y) {
    return static_cast<int32_t>(
        pellumo::StoredTexelBgra(in.picture, in.map.SourceX(x, y), in.map.SourceY(x, y)));
  };
  for (int j = 0; j < 8; ++j) {
    const int i = first + j;
    texels[0][j] = texel(samples.left[i], samples.top[i]);
    texels[1][j] = texel(samples.right[i], samples.top[i]);
    texels[2][j] = texel(samples.left[i], samples.bottom[i]);
    texels[3][j] = texel(samples.right[i], samples.bottom[i]);
  }
}

// The chroma taps of eight luma positions `s` along a side of even length (chroma scale 0.5):
// what pellumo::internal::ChromaTaps gives there.
QM_CROP_AVX2 inline void EvenChromaTaps(__m256i s, __m256i last, __m256i* lo, __m256i* hi,
                                        __m256i* w) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i k = _mm256_srli_epi32(s, 1);
  const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(s, one), one);
  *lo = _mm256_blendv_epi8(_mm256_max_epi32(_mm256_sub_epi32(k, one), _mm256_setzero_si256()), k,
                           odd);
  *hi = _mm256_blendv_epi8(k, _mm256_min_epi32(_mm256_add_epi32(k, one), last), odd);
  *w = _mm256_blendv_epi8(_mm256_set1_epi32(192), _mm256_set1_epi32(64), odd);
}

// pellumo::internal::Lerp8 in each lane.
QM_CROP_AVX2 inline __m256i Lerp8(__m256i a, __m256i b, __m256i w) {
  const __m256i sum = _mm256_add_epi32(
      _mm256_mullo_epi32(a, _mm256_sub_epi32(_mm256_set1_epi32(256), w)), _mm256_mullo_epi32(b, w));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}

// pellumo::internal::UnormByte in each lane.
QM_CROP_AVX2 inline __m256i UnormBytes(__m256 value) {
  const __m256 clamped =
      _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

// i / 255 in each lane, as the division gives it.
QM_CROP_AVX2 inline __m256 ByteUnits(__m256i bytes) {
  return _mm256_div_ps(_mm256_cvtepi32_ps(bytes), _mm256_set1_ps(255.0f));
}

// Byte `c` of eight lanes.
QM_CROP_AVX2 inline __m256i TapByte(const int32_t* lanes, int c) {
  return _mm256_and_si256(_mm256_srli_epi32(LoadLanes(lanes), 8 * c), _mm256_set1_epi32(0xff));
}

// pellumo::StoredTexelBgra of eight upright texels of a Y'CbCr picture with even sides, lane for
// lane the same operations: the bytes are read one by one, the rest is done eight at a time.
QM_CROP_AVX2 __m256i ConvertEightEven(const OrientedInput& in, __m256i x, __m256i y) {
  const pellumo::TexelMap& map = in.map;
  const pellumo::StoredPicture& picture = in.picture;
  const __m256i sx =
      _mm256_add_epi32(_mm256_set1_epi32(map.x0),
                       _mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(map.xx)),
                                        _mm256_mullo_epi32(y, _mm256_set1_epi32(map.xy))));
  const __m256i sy =
      _mm256_add_epi32(_mm256_set1_epi32(map.y0),
                       _mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(map.yx)),
                                        _mm256_mullo_epi32(y, _mm256_set1_epi32(map.yy))));
  __m256i left, right, wx, top, bottom, wy;
  EvenChromaTaps(sx, _mm256_set1_epi32(picture.chroma_width - 1), &left, &right, &wx);
  EvenChromaTaps(sy, _mm256_set1_epi32(picture.chroma_height - 1), &top, &bottom, &wy);
  alignas(32) int32_t lanes[6][8];
  StoreLanes(lanes[0], sx);
  StoreLanes(lanes[1], sy);
  StoreLanes(lanes[2], left);
  StoreLanes(lanes[3], right);
  StoreLanes(lanes[4], top);
  StoreLanes(lanes[5], bottom);
  // Luma, then each tap's Cb Cr pair as Cb + 256 Cr.
  alignas(32) int32_t bytes[5][8];
  for (int j = 0; j < 8; ++j) {
    bytes[0][j] =
        picture.texels[static_cast<ptrdiff_t>(lanes[1][j]) * picture.bytes_per_row + lanes[0][j]];
    const uint8_t* upper =
        picture.chroma + static_cast<ptrdiff_t>(lanes[4][j]) * picture.chroma_bytes_per_row;
    const uint8_t* lower =
        picture.chroma + static_cast<ptrdiff_t>(lanes[5][j]) * picture.chroma_bytes_per_row;
    const auto pair = [](const uint8_t* p) { return static_cast<int32_t>(p[0] | (p[1] << 8)); };
    bytes[1][j] = pair(upper + 2 * static_cast<ptrdiff_t>(lanes[2][j]));
    bytes[2][j] = pair(upper + 2 * static_cast<ptrdiff_t>(lanes[3][j]));
    bytes[3][j] = pair(lower + 2 * static_cast<ptrdiff_t>(lanes[2][j]));
    bytes[4][j] = pair(lower + 2 * static_cast<ptrdiff_t>(lanes[3][j]));
  }
  __m256 cbcr[2];
  for (int c = 0; c < 2; ++c) {
    const __m256i up = Lerp8(TapByte(bytes[1], c), TapByte(bytes[2], c), wx);
    const __m256i down = Lerp8(TapByte(bytes[3], c), TapByte(bytes[4], c), wx);
    cbcr[c] = _mm256_sub_ps(ByteUnits(Lerp8(up, down, wy)), _mm256_set1_ps(0.5f));
  }
  const __m256 luma = ByteUnits(LoadLanes(bytes[0]));
  const __m256 u = cbcr[0], v = cbcr[1];
  const __m256i r = UnormBytes(_mm256_add_ps(luma, _mm256_mul_ps(_mm256_set1_ps(1.57481f), v)));
  const __m256i g =
      UnormBytes(_mm256_sub_ps(_mm256_sub_ps(luma, _mm256_mul_ps(_mm256_set1_ps(0.18732f), u)),
                               _mm256_mul_ps(_mm256_set1_ps(0.46813f), v)));
  const __m256i b = UnormBytes(_mm256_add_ps(luma, _mm256_mul_ps(_mm256_set1_ps(1.8556f), u)));
  return _mm256_or_si256(
      _mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
      _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_set1_epi32(static_cast<int>(0xff000000u))));
}

// The span of an oriented source: the same positions and blend as ShadeCropSpanAvx2, each texel
// read through the map, 'BGRA' texels gathered, Y'CbCr ones converted eight at a time (one by
// one at odd sizes).
QM_CROP_AVX2 void ShadeOrientedSpanAvx2(const FragmentSpan& span, const OrientedInput& in,
                                        float alpha, float beta) {
  SpanPositions positions(span, in.width, in.height);
  const __m256i last_column = _mm256_set1_epi32(static_cast<int>(in.last_column));
  const __m256i last_row = _mm256_set1_epi32(static_cast<int>(in.last_row));
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256 alphas = _mm256_set1_ps(alpha), betas = _mm256_set1_ps(beta);
  // A 'BGRA' texel's byte offset: origin + column · per_column + row · per_row (upright).
  const int bytes_per_row = static_cast<int>(in.picture.bytes_per_row);
  const __m256i origin = _mm256_set1_epi32(4 * in.map.x0 + bytes_per_row * in.map.y0);
  const __m256i per_column = _mm256_set1_epi32(4 * in.map.xx + bytes_per_row * in.map.yx);
  const __m256i per_row = _mm256_set1_epi32(4 * in.map.xy + bytes_per_row * in.map.yy);
  const auto* base = reinterpret_cast<const int*>(in.picture.texels);
  // Y'CbCr frames with even sides (as cameras deliver) convert eight texels at a time.
  const bool even = in.picture.chroma_scale_x == 0.5f && in.picture.chroma_scale_y == 0.5f;
  OrientedChunkSamples samples;

  for (int chunk = 0; chunk < span.count; chunk += kChunkPixels) {
    const int groups = std::min(kChunkGroups, (span.count - chunk + 7) / 8);
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t lane = 8 * static_cast<ptrdiff_t>(g);  // the group's first pixel
      __m256 x0, y0;
      positions.Next(&x0, &y0, samples.wx + lane, samples.wy + lane);
      const __m256i column = _mm256_cvttps_epi32(x0), row = _mm256_cvttps_epi32(y0);
      StoreLanes(samples.left + lane, _mm256_max_epi32(column, zero));
      StoreLanes(samples.right + lane,
                 _mm256_min_epi32(_mm256_add_epi32(column, one), last_column));
      StoreLanes(samples.top + lane, _mm256_max_epi32(row, zero));
      StoreLanes(samples.bottom + lane, _mm256_min_epi32(_mm256_add_epi32(row, one), last_row));
    }
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t lane = 8 * static_cast<ptrdiff_t>(g);  // the group's first pixel
      __m256i t00, t10, t01, t11;
      if (!in.picture.ycbcr) {
        const __m256i left = _mm256_add_epi32(
            origin, _mm256_mullo_epi32(LoadLanes(samples.left + lane), per_column));
        const __m256i right = _mm256_add_epi32(
            origin, _mm256_mullo_epi32(LoadLanes(samples.right + lane), per_column));
        const __m256i top = _mm256_mullo_epi32(LoadLanes(samples.top + lane), per_row);
        const __m256i bottom = _mm256_mullo_epi32(LoadLanes(samples.bottom + lane), per_row);
        t00 = _mm256_i32gather_epi32(base, _mm256_add_epi32(left, top), 1);
        t10 = _mm256_i32gather_epi32(base, _mm256_add_epi32(right, top), 1);
        t01 = _mm256_i32gather_epi32(base, _mm256_add_epi32(left, bottom), 1);
        t11 = _mm256_i32gather_epi32(base, _mm256_add_epi32(right, bottom), 1);
      } else if (even) {
        const __m256i left = LoadLanes(samples.left + lane),
                      right = LoadLanes(samples.right + lane);
        const __m256i top = LoadLanes(samples.top + lane),
                      bottom = LoadLanes(samples.bottom + lane);
        t00 = ConvertEightEven(in, left, top);
        t10 = ConvertEightEven(in, right, top);
        t01 = ConvertEightEven(in, left, bottom);
        t11 = ConvertEightEven(in, right, bottom);
      } else {
        alignas(32) int32_t texels[4][8];
        ConvertOrientedTexels(in, samples, 8 * g, texels);
        t00 = LoadLanes(texels[0]);
        t10 = LoadLanes(texels[1]);
        t01 = LoadLanes(texels[2]);
        t11 = LoadLanes(texels[3]);
      }
      StoreEight(span, chunk + 8 * g, t00, t10, t01, t11, _mm256_load_ps(samples.wx + lane),
                 _mm256_load_ps(samples.wy + lane), alphas, betas);
    }
  }
}

const bool kHasAvx2 = base::CpuHasAvx2FmaF16c();

// Shades the span in the vector form where it applies; false leaves it to the scalar form.
bool ShadeCropSpanVector(const FragmentSpan& span, const MTLTexture& texture, const MTLTexture* alpha_texture,
                         float alpha, float beta) {
  if (!kHasAvx2 || alpha_texture != nullptr || span.format->format != MTLPixelFormatRGBA16Float ||
      span.active_varyings < 2 || !EdgesExactInDoubles(span)) {
    return false;
  }
  CropInput input;
  if (!VectorFormInput(texture, &input)) return false;
  ShadeCropSpanAvx2(span, input, alpha, beta);
  return true;
}

// Shades an oriented span in the vector form where it applies; false leaves it to the scalar form.
bool ShadeOrientedSpanVector(const FragmentSpan& span, const OrientedInput& in, float alpha,
                             float beta) {
  if (!kHasAvx2 || span.format->format != MTLPixelFormatRGBA16Float || span.active_varyings < 2 ||
      !EdgesExactInDoubles(span)) {
    return false;
  }
  // Byte offsets of 'BGRA' texels must fit the gathers' 32-bit indices.
  if (in.picture.bytes_per_row * static_cast<size_t>(in.picture.height) >
      static_cast<size_t>(INT32_MAX))
    return false;
  ShadeOrientedSpanAvx2(span, in, alpha, beta);
  return true;
}
#else
bool ShadeCropSpanVector(const FragmentSpan&, const MTLTexture&, const MTLTexture*, float, float) { return false; }
bool ShadeOrientedSpanVector(const FragmentSpan&, const OrientedInput&, float, float) {
  return false;
}
#endif

void ShadeCropSpan(const FragmentSpan& span, const platform::metal::ArgumentTable& args) {
  namespace codec = platform::metal::texel_codec;
  using platform::metal::ChannelType;
  const float* parameters = static_cast<const float*>(args.buffer(1));
  const MTLTexture& texture = *args.texture(0);
  const MTLTexture* alpha_texture = args.texture(2);
  const float alpha = parameters[0], beta = parameters[1];
  if (ShadeCropSpanVector(span, texture, alpha_texture, alpha, beta)) return;
  // The common input formats get their blend as a lambda, which the compiler inlines.
  const auto run = [&](auto&& blend) {
    ShadeCropSpanWith(span, alpha_texture, alpha, beta,
                      [&](float u, float v) { return texture.sampleLinearClamp(u, v, blend); });
  };
  switch (texture.pixelFormat()) {
    case MTLPixelFormatBGRA8Unorm:
      return run([](const uint8_t* top, const uint8_t* bottom, int left, int right, float wx, float wy) {
        return codec::Bilinear<ChannelType::kUnorm8, 4, true>(top, bottom, left, right, wx, wy);
      });
    case MTLPixelFormatRGBA8Unorm:
      return run([](const uint8_t* top, const uint8_t* bottom, int left, int right, float wx, float wy) {
        return codec::Bilinear<ChannelType::kUnorm8, 4>(top, bottom, left, right, wx, wy);
      });
    case MTLPixelFormatRGBA16Float:
      return run([](const uint8_t* top, const uint8_t* bottom, int left, int right, float wx, float wy) {
        return codec::Bilinear<ChannelType::kFloat16, 4>(top, bottom, left, right, wx, wy);
      });
    default:
      return run(texture.formatInfo().bilinear);
  }
}

void ShadeOrientedSpan(const FragmentSpan& span, const platform::metal::ArgumentTable& args) {
  const float* parameters = static_cast<const float*>(args.buffer(1));
  const float alpha = parameters[0], beta = parameters[1];
  const OrientedInput in = ReadOrientedInput(args);
  if (ShadeOrientedSpanVector(span, in, alpha, beta)) return;
  ShadeCropSpanWith(span, nullptr, alpha, beta,
                    [&in](float u, float v) { return SampleOriented(in, u, v); });
}

// The C++ forms of the shader functions. The varyings carry uv.
const bool kShadersRegistered = platform::metal::RegisterShaderLibrary(
    kShaderLibrary,
    {
        platform::metal::VertexShader(
            "vertexShader",
            [](uint32_t vid, const platform::metal::ArgumentTable& args) {
              platform::metal::VertexOut out;
              const float* position = static_cast<const float*>(args.buffer(0)) + 4 * vid;
              const float* t = static_cast<const float*>(args.buffer(1)) + 4 * vid;
              // The 64 bytes are a column-major float4x4; the row vector t times it.
              const float* m = static_cast<const float*>(args.buffer(2));
              out.position = {position[0], position[1], position[2], position[3]};
              for (int c = 0; c < 2; ++c) {
                out.varyings[c] =
                    t[0] * m[4 * c] + t[1] * m[4 * c + 1] + t[2] * m[4 * c + 2] + t[3] * m[4 * c + 3];
              }
              return out;
            }),
        platform::metal::FragmentShader("fragmentShader", ShadeCropPixel, ShadeCropSpan),
        platform::metal::FragmentShader("orientedFragmentShader", ShadeOrientedPixel,
                                        ShadeOrientedSpan),
    });

// An RGBA half-float texture over the buffer: one PHWC4 pixel per texel.
std::shared_ptr<MTLTexture> MTLTextureWithBuffer(const tflite::gpu::HW& size,
                                                 const std::shared_ptr<MTLBuffer>& buffer) {
  if (buffer == nullptr || size.h <= 0 || size.w <= 0) return nullptr;
  auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
      MTLPixelFormatRGBA16Float, size.w, size.h, false);
  descriptor->setUsage(MTLTextureUsageRenderTarget);
  return buffer->newTextureWithDescriptor(descriptor, 0, static_cast<NSUInteger>(size.w) * 8);
}

class SubRectExtractorMetalImpl : public SubRectExtractorMetal {
 public:
  SubRectExtractorMetalImpl(std::shared_ptr<MTLBuffer> positions,
                            std::shared_ptr<MTLBuffer> tex_coords,
                            std::shared_ptr<MTLBuffer> transform, std::shared_ptr<MTLDevice> device,
                            std::shared_ptr<MTLRenderPipelineState> pipeline,
                            std::shared_ptr<MTLRenderPipelineState> oriented_pipeline)
      : positions_(std::move(positions)),
        tex_coords_(std::move(tex_coords)),
        transform_buffer_(std::move(transform)),
        device_(std::move(device)),
        pipeline_(std::move(pipeline)),
        oriented_pipeline_(std::move(oriented_pipeline)) {}

  absl::Status Execute(MetalCommandBuffer* command_buffer, const MetalTexture& input,
                       const tflite::gpu::HW& output_size, const utils::RotatedRect& rect,
                       bool flip, float alpha, float beta, MetalBuffer* output) override {
    return InternalExecute(command_buffer, CropSource{input.texture(), nullptr, {}}, nullptr,
                           MTLTextureWithBuffer(output_size, output ? output->buffer() : nullptr),
                           rect, flip, alpha, beta);
  }
  absl::Status Execute(MetalCommandBuffer* command_buffer, const CropSource& input,
                       const tflite::gpu::HW& output_size, const utils::RotatedRect& rect,
                       bool flip, float alpha, float beta, MetalBuffer* output) override {
    return InternalExecute(command_buffer, input, nullptr,
                           MTLTextureWithBuffer(output_size, output ? output->buffer() : nullptr),
                           rect, flip, alpha, beta);
  }
  absl::Status Execute(MetalCommandBuffer* command_buffer, const MetalTexture& input,
                       const tflite::gpu::HW& /*output_size*/, const utils::RotatedRect& rect,
                       bool flip, float alpha, float beta, MetalTexture* output) override {
    return InternalExecute(command_buffer, CropSource{input.texture(), nullptr, {}}, nullptr,
                           output != nullptr ? output->texture() : nullptr, rect, flip, alpha,
                           beta);
  }
  absl::Status Execute(MetalCommandBuffer* command_buffer, const MetalTexture& input,
                       const MetalTexture& alpha_input, const tflite::gpu::HW& output_size,
                       const utils::RotatedRect& rect, bool flip, float alpha, float beta,
                       MetalBuffer* output) override {
    return InternalExecute(command_buffer, CropSource{input.texture(), nullptr, {}},
                           alpha_input.texture(),
                           MTLTextureWithBuffer(output_size, output ? output->buffer() : nullptr),
                           rect, flip, alpha, beta);
  }

 private:
  absl::Status InternalExecute(MetalCommandBuffer* command_buffer, const CropSource& input,
                               const std::shared_ptr<MTLTexture>& alpha_texture,
                               const std::shared_ptr<MTLTexture>& output_texture,
                               const utils::RotatedRect& rect, bool flip, float alpha, float beta) {
    RET_CHECK(command_buffer != nullptr);
    RET_CHECK(output_texture != nil);
    RET_CHECK(input.texels != nil);
    // Drawing into another format would stop the device's validation.
    RET_CHECK(output_texture->pixelFormat() == MTLPixelFormatRGBA16Float);
    // A plain picture takes the texture's own sampler; any other reads through its map.
    const bool oriented = input.chroma != nullptr || !input.orientation.IsIdentity();
    RET_CHECK(!oriented || alpha_texture == nullptr) << "an oriented crop has no alpha input";

    GetRotatedSubRectToRectTransformMatrix(rect, input.width(), input.height(), flip, &transform_);
    std::memcpy(transform_buffer_->contents(), transform_.data(), sizeof(transform_));

    auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
    pass->colorAttachments()[0].setTexture(output_texture);
    pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
    pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
    auto encoder = command_buffer->command_buffer()->renderCommandEncoderWithDescriptor(pass);
    RET_CHECK(encoder != nullptr);
    encoder->setRenderPipelineState(oriented ? oriented_pipeline_ : pipeline_);
    encoder->setVertexBuffer(positions_, 0, 0);
    encoder->setVertexBuffer(tex_coords_, 0, 1);
    encoder->setVertexBuffer(transform_buffer_, 0, 2);
    encoder->setFragmentTexture(input.texels, 0);
    const float parameters[2] = {alpha, beta};
    encoder->setFragmentBytes(parameters, sizeof(parameters), 1);
    if (alpha_texture != nullptr) encoder->setFragmentTexture(alpha_texture, 2);
    if (oriented) {
      const OrientedParameters turn{
          pellumo::MakeTexelMap(input.orientation, static_cast<int>(input.texels->width()),
                                static_cast<int>(input.texels->height())),
          input.width(), input.height()};
      encoder->setFragmentTexture(input.chroma, 1);
      encoder->setFragmentBytes(&turn, sizeof(turn), 3);
    }
    encoder->drawPrimitives(MTLPrimitiveTypeTriangle, 0, 6);
    encoder->endEncoding();
    return absl::OkStatus();
  }

  std::shared_ptr<MTLBuffer> positions_;
  std::shared_ptr<MTLBuffer> tex_coords_;
  std::shared_ptr<MTLBuffer> transform_buffer_;
  std::shared_ptr<MTLDevice> device_;
  std::shared_ptr<MTLRenderPipelineState> pipeline_;
  std::shared_ptr<MTLRenderPipelineState> oriented_pipeline_;
  Matrix4 transform_{};
};

util::StatusOr<std::unique_ptr<SubRectExtractorMetal>> MakeExtractor(const std::shared_ptr<MTLDevice>& device,
                                                                     bool span_shading);

}  // namespace

util::StatusOr<CropSource> CropSource::Make(CVMetalTextureCacheRef cache, CVPixelBufferRef stored,
                                            const pellumo::FrameOrientation& orientation) {
  RET_CHECK(stored != nullptr);
  const int width = static_cast<int>(CVPixelBufferGetWidth(stored));
  const int height = static_cast<int>(CVPixelBufferGetHeight(stored));
  CropSource source;
  source.orientation = orientation;
  ASSIGN_OR_RETURN(MetalTexture texels, MetalTexture::Make(cache, stored, 0, width, height));
  source.texels = texels.texture();
  if (CVPixelBufferGetPlaneCount(stored) > 0) {
    RET_CHECK(source.texels->pixelFormat() == MTLPixelFormatR8Unorm)
        << "a crop reads 'BGRA' or 4:2:0 Y'CbCr frames";
    ASSIGN_OR_RETURN(MetalTexture chroma, MetalTexture::Make(cache, stored, 1, width, height));
    source.chroma = chroma.texture();
    RET_CHECK(source.chroma->pixelFormat() == MTLPixelFormatRG8Unorm)
        << "a crop reads 'BGRA' or 4:2:0 Y'CbCr frames";
    RET_CHECK(width >= 2 && height >= 2)
        << "a " << width << " x " << height << " Y'CbCr frame has no chroma texel";
  } else if (!orientation.IsIdentity()) {
    RET_CHECK(source.texels->pixelFormat() == MTLPixelFormatBGRA8Unorm)
        << "a crop reads 'BGRA' or 4:2:0 Y'CbCr frames";
  }
  return source;
}

int CropSource::width() const {
  return static_cast<int>(orientation.SwapsSides() ? texels->height() : texels->width());
}

int CropSource::height() const {
  return static_cast<int>(orientation.SwapsSides() ? texels->width() : texels->height());
}

util::StatusOr<std::unique_ptr<SubRectExtractorMetal>> SubRectExtractorMetal::Make(
    const std::shared_ptr<MTLDevice>& device) {
  return MakeExtractor(device, /*span_shading=*/true);
}

util::StatusOr<std::unique_ptr<SubRectExtractorMetal>> SubRectExtractorMetal::MakePerPixel(
    const std::shared_ptr<MTLDevice>& device) {
  return MakeExtractor(device, /*span_shading=*/false);
}

namespace {

util::StatusOr<std::unique_ptr<SubRectExtractorMetal>> MakeExtractor(const std::shared_ptr<MTLDevice>& device,
                                                                     bool span_shading) {
  (void)kShadersRegistered;
  RET_CHECK(device != nullptr);
  std::shared_ptr<NSError> error;
  auto library = device->newLibraryWithSource(kShaderLibrary, nullptr, &error);
  RET_CHECK(library != nil) << "Couldn't create a shader library"
                            << (error ? error->localizedDescription() : std::string());
  auto vertex_function = library->newFunctionWithName("vertexShader");
  RET_CHECK(vertex_function != nil) << "Failed creating a new vertex function!";
  const auto make_pipeline =
      [&](const char* fragment_name) -> util::StatusOr<std::shared_ptr<MTLRenderPipelineState>> {
    auto fragment_function = library->newFunctionWithName(fragment_name);
    RET_CHECK(fragment_function != nil) << "Failed creating a new fragment function!";
    if (!span_shading) {
      platform::metal::ShaderFunction per_pixel = fragment_function->implementation();
      per_pixel.fragment_span = nullptr;
      fragment_function = std::make_shared<MTLFunction>(std::move(per_pixel));
    }
    auto descriptor = std::make_shared<MTLRenderPipelineDescriptor>();
    descriptor->setVertexFunction(vertex_function);
    descriptor->setFragmentFunction(fragment_function);
    descriptor->colorAttachments()[0].setPixelFormat(MTLPixelFormatRGBA16Float);
    error = nullptr;
    auto pipeline = device->newRenderPipelineStateWithDescriptor(descriptor, &error);
    RET_CHECK(error == nil) << "Couldn't create a pipeline state" << error->localizedDescription();
    return pipeline;
  };
  ASSIGN_OR_RETURN(auto pipeline, make_pipeline("fragmentShader"));
  ASSIGN_OR_RETURN(auto oriented_pipeline, make_pipeline("orientedFragmentShader"));

  auto positions = device->newBufferWithBytes(kBasicSquareVertices, sizeof(kBasicSquareVertices),
                                              MTLResourceStorageModeShared);
  auto tex_coords = device->newBufferWithBytes(
      kBasicTextureVertices, sizeof(kBasicTextureVertices), MTLResourceStorageModeShared);
  auto transform = device->newBufferWithLength(sizeof(Matrix4), MTLResourceStorageModeShared);
  return std::unique_ptr<SubRectExtractorMetal>(new SubRectExtractorMetalImpl(
      std::move(positions), std::move(tex_coords), std::move(transform), device,
      std::move(pipeline), std::move(oriented_pipeline)));
}

}  // namespace

}  // namespace internal
}  // namespace api
}  // namespace sorvanti
}  // namespace research
