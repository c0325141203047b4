// How a stored picture becomes the upright picture a frame stands for, texel by texel, without
// drawing it: the GL scaler's quarter turns and mirrors as an index map, and its Y'CbCr to RGB
// conversion for one pixel at a time. Readers that resample a frame anyway (the face nodes'
// crops) read the stored picture through these and never need the upright copy.
//
//   const pellumo::TexelMap map = pellumo::MakeTexelMap({.rotation = 270}, 1280, 720);
//   // upright pixel (x, y) of the 720 x 1280 picture is stored pixel
//   // (map.SourceX(x, y), map.SourceY(x, y))
//   const uint32_t bgra = pellumo::StoredTexelBgra(picture, map.SourceX(x, y), map.SourceY(x, y));
//
// The conventions are those of gl_scaler_calculator.h: a rotation of 90 turns the picture a
// quarter turn counter-clockwise (upright(x, y) = stored(W - 1 - y, x)), and the mirrors apply
// to the turned picture.

#ifndef GPU_FRAME_ORIENTATION_H_
#define GPU_FRAME_ORIENTATION_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pellumo {

struct FrameOrientation {
  int rotation = 0;              // counter-clockwise degrees: 0, 90, 180 or 270
  bool flip_horizontal = false;  // mirrors the turned picture's columns
  bool flip_vertical = false;    // and its rows

  bool IsIdentity() const { return rotation == 0 && !flip_horizontal && !flip_vertical; }
  bool SwapsSides() const { return rotation == 90 || rotation == 270; }
  friend bool operator==(const FrameOrientation&, const FrameOrientation&) = default;
};

// Where the upright picture's pixel (x, y) lies in the stored picture:
// (x0 + xx·x + xy·y, y0 + yx·x + yy·y), the coefficients -1, 0 or 1.
struct TexelMap {
  int x0 = 0, xx = 1, xy = 0;
  int y0 = 0, yx = 0, yy = 1;

  int SourceX(int x, int y) const { return x0 + xx * x + xy * y; }
  int SourceY(int x, int y) const { return y0 + yx * x + yy * y; }
};

// The map of `orientation` over a stored picture of `stored_width` x `stored_height`. A rotation
// other than 90, 180 or 270 counts as none.
TexelMap MakeTexelMap(const FrameOrientation& orientation, int stored_width, int stored_height);

// A stored picture in memory: 32-bit 'BGRA' texels, or the two planes of a 4:2:0 Y'CbCr frame
// (full-size luma bytes, half-size interleaved Cb Cr byte pairs).
struct StoredPicture {
  bool ycbcr = false;
  int width = 0, height = 0;
  const uint8_t* texels = nullptr;  // 'BGRA' texels or luma bytes
  size_t bytes_per_row = 0;
  const uint8_t* chroma = nullptr;
  size_t chroma_bytes_per_row = 0;
  int chroma_width = 0, chroma_height = 0;
  // Chroma texels per luma pixel along each axis: chroma size / luma size.
  float chroma_scale_x = 0.5f, chroma_scale_y = 0.5f;

  // Sets the chroma plane of a Y'CbCr picture whose luma size is set. GL maps the plane as a
  // texture of half the luma size rounded down (an odd side's last chroma texel is not in it),
  // so its samples are taken over that size.
  void SetChroma(const uint8_t* plane, size_t plane_bytes_per_row) {
    ycbcr = true;
    chroma = plane;
    chroma_bytes_per_row = plane_bytes_per_row;
    chroma_width = width / 2;
    chroma_height = height / 2;
    chroma_scale_x = static_cast<float>(chroma_width) / static_cast<float>(width);
    chroma_scale_y = static_cast<float>(chroma_height) / static_cast<float>(height);
  }
};

namespace internal {

// Where GL's bilinear sampler reads the chroma plane for the centre of luma pixel `s` along one
// axis (`scale` chroma texels a luma pixel): chroma texels `*lo` and `*hi` (clamped to
// [0, chroma_size - 1]) and the weight of the second in 256ths, `*w`.
inline void ChromaTaps(int s, float scale, int chroma_size, int* lo, int* hi, int* w) {
  if (scale == 0.5f) {
    // An even side, as cameras deliver: the centres fall a quarter of a chroma texel before
    // (even s) or after (odd s) the centre of chroma texel s / 2, which is what the general
    // form below computes too.
    const int k = s >> 1;
    if ((s & 1) != 0) {
      *lo = k;
      *hi = k + 1 < chroma_size ? k + 1 : chroma_size - 1;
      *w = 64;
    } else {
      *lo = k > 0 ? k - 1 : 0;
      *hi = k;
      *w = 192;
    }
    return;
  }
  const float t = (static_cast<float>(s) + 0.5f) * scale - 0.5f;
  const float t0 = std::floor(t);
  // x + 0.5 truncated, in float: the rounding whose weights match GL's drawing bit for bit.
  // lround rounds the exact value and differs where x + 0.5f rounds up (x = 0.49999997f).
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  *w = static_cast<int>((t - t0) * 256.0f + 0.5f);
  const int i = static_cast<int>(t0);
  *lo = i < 0 ? 0 : (i > chroma_size - 1 ? chroma_size - 1 : i);
  *hi = i + 1 > chroma_size - 1 ? chroma_size - 1 : (i + 1 < 0 ? 0 : i + 1);
}

// i / 255 for every byte, as the division gives it.
inline constexpr std::array<float, 256> kByteUnits = [] {
  std::array<float, 256> units{};
  for (int i = 0; i < 256; ++i) units[i] = static_cast<float>(i) / 255.0f;
  return units;
}();

// The blend of two bytes with weight `w` (in 256ths) on the second, rounded to a byte as the
// sampler's 8-bit filtering does.
inline int Lerp8(int a, int b, int w) { return (a * (256 - w) + b * w + 128) >> 8; }

// One channel of the shader's result stored as an unorm byte: clamped to [0, 1], times 255,
// rounded to nearest.
inline uint32_t UnormByte(float value) {
  // Written as min and max so that it compiles without branches, which random colours would
  // mispredict.
  const float clamped = std::min(std::max(value, 0.0f), 1.0f);
  // x + 0.5 truncated, in float: the rounding whose bytes match GL's drawing. lround rounds the
  // exact value and differs where x + 0.5f rounds up (x = 0.49999997f).
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  return static_cast<uint32_t>(static_cast<int32_t>(clamped * 255.0f + 0.5f));
}

}  // namespace internal

// The 'BGRA' texel (blue in the low byte) that the GL scaler's drawing gives for stored pixel
// (sx, sy), which must lie inside the picture: the texel itself for a 'BGRA' picture; for
// Y'CbCr, the luma byte and the bilinear chroma sample at the pixel's centre (8-bit weights and
// results, as GL's sampler filters bytes) converted by the scaler's matrix in float, alpha 255.
// GL's own drawing differs from this by at most one step of 255 in a channel.
inline uint32_t StoredTexelBgra(const StoredPicture& picture, int sx, int sy) {
  if (!picture.ycbcr) {
    const uint8_t* row = picture.texels + static_cast<ptrdiff_t>(sy) * picture.bytes_per_row;
    uint32_t texel;
    std::memcpy(&texel, row + 4 * static_cast<ptrdiff_t>(sx), 4);
    return texel;
  }
  const float y =
      internal::kByteUnits[picture.texels[static_cast<ptrdiff_t>(sy) * picture.bytes_per_row + sx]];
  int left, right, top, bottom, wx, wy;
  internal::ChromaTaps(sx, picture.chroma_scale_x, picture.chroma_width, &left, &right, &wx);
  internal::ChromaTaps(sy, picture.chroma_scale_y, picture.chroma_height, &top, &bottom, &wy);
  const uint8_t* upper =
      picture.chroma + static_cast<ptrdiff_t>(top) * picture.chroma_bytes_per_row;
  const uint8_t* lower =
      picture.chroma + static_cast<ptrdiff_t>(bottom) * picture.chroma_bytes_per_row;
  float cbcr[2];
  for (int c = 0; c < 2; ++c) {
    const int up = internal::Lerp8(upper[2 * left + c], upper[2 * right + c], wx);
    const int down = internal::Lerp8(lower[2 * left + c], lower[2 * right + c], wx);
    cbcr[c] = internal::kByteUnits[internal::Lerp8(up, down, wy)] - 0.5f;
  }
  const float u = cbcr[0], v = cbcr[1];
  const uint32_t r = internal::UnormByte(y + 1.57481f * v);
  const uint32_t g = internal::UnormByte(y - 0.18732f * u - 0.46813f * v);
  const uint32_t b = internal::UnormByte(y + 1.8556f * u);
  return b | (g << 8) | (r << 16) | 0xff000000u;
}

}  // namespace pellumo

#endif  // GPU_FRAME_ORIENTATION_H_
