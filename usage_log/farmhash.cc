/*
 * Computes a 64-bit fingerprint of a byte string by choosing a mixing routine by length. Inputs of
 * up to 16, 17 to 32, and 33 to 64 bytes are mixed directly. Longer input runs 64-byte rounds over
 * a state of seven words, then one last round over its final 64 bytes. Every routine loads words
 * with memcpy and folds them through HashLen16, so the result depends only on the bytes and their
 * count.
 */
#include "usage_log/farmhash.h"

#include <cstring>
#include <utility>

#include "platform/objc/null_argument.h"

namespace util {
namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

// Little-endian loads, as the fingerprint is defined on every machine.
uint64_t Fetch64(const char* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;  // x86-64 and arm64 are little-endian
}
uint32_t Fetch32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint64_t Rotate(uint64_t value, int shift) {
  // A shift of 0 is handled separately because value << 64 is undefined in C++.
  return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}
uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

// Folds two words into one; each multiply is followed by folding the top 17 bits down, so high
// input bits reach the low bits.
uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

uint64_t HashLen0to16(const char* s, size_t len) {
  if (len >= 8) {
    // The two loads overlap when len < 16: for len 12 they cover bytes 0–7 and 4–11, and nothing
    // past the end is read.
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch64(s) + k2;
    uint64_t b = Fetch64(s + len - 8);
    uint64_t c = Rotate(b, 37) * mul + a;
    uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch32(s);
    // The two 32-bit loads overlap the same way for 4 to 7 bytes, and len is mixed into the first
    // word.
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    uint8_t a = static_cast<uint8_t>(s[0]);
    // For 1 to 3 bytes, the first, middle and last bytes are used; for len 2, len >> 1 is 1, so
    // the middle byte is also the last.
    uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    uint8_t c = static_cast<uint8_t>(s[len - 1]);
    uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  // Length 0 reads nothing, which is why a null s with len 0 is accepted.
  return k2;
}

// Reads the first 16 and last 16 bytes, which overlap for len under 32 (bytes 4–15 for len 20).
uint64_t HashLen17to32(const char* s, size_t len) {
  uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + len - 8) * mul;
  uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y,
                                                     uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a,
                                b);
}

// Mixes the first and last 16 bytes much as HashLen17to32 does, then folds in bytes 16–31 and the
// 16 bytes before the last 16.
uint64_t HashLen33to64(const char* s, size_t len) {
  uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + len - 8) * mul;
  uint64_t d = Fetch64(s + len - 16) * k2;
  uint64_t y = Rotate(a + b, 43) + Rotate(c, 30) + d;
  uint64_t z = HashLen16(y, a + Rotate(b + k2, 18) + c, mul);
  uint64_t e = Fetch64(s + 16) * mul;
  uint64_t f = Fetch64(s + 24);
  uint64_t g = (y + Fetch64(s + len - 32)) * mul;
  uint64_t h = (z + Fetch64(s + len - 24)) * mul;
  return HashLen16(Rotate(e + f, 43) + Rotate(g, 30) + h, e + Rotate(f + a, 18) + g, mul);
}

}  // namespace

uint64_t Fingerprint64(const char* s, size_t len) {
  // A null s is refused only for a nonzero length.
  if (s == nullptr && len != 0) platform::objc::ThrowNullArgument("util::Fingerprint64", "s");
  constexpr uint64_t seed = 81;
  if (len <= 32) return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  if (len <= 64) return HashLen33to64(s, len);

  // Longer inputs: 64 bytes per round into 56 bytes of state.
  uint64_t x = seed;
  uint64_t y = seed * k1 + 113;
  uint64_t z = ShiftMix(y * k2 + 113) * k2;
  std::pair<uint64_t, uint64_t> v = {0, 0};
  std::pair<uint64_t, uint64_t> w = {0, 0};
  x = x * k2 + Fetch64(s);

  // For len 100, end is s + 64 and last64 is s + 36: the loop hashes bytes 0–63, and the tail
  // hashes bytes 36–99. For len 128, last64 equals end.
  const char* end = s + ((len - 1) / 64) * 64;
  const char* last64 = end + ((len - 1) & 63) - 63;
  // Runs at least once because len > 64 puts end at least 64 bytes past s.
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
  } while (s != end);
  // The tail multiplier depends on z's low byte, ranging from k1 to k1 + 510.
  uint64_t mul = k1 + ((z & 0xff) << 1);
  s = last64;
  // The tail byte count ((len - 1) & 63, which is 35 for len 100) is folded in, so inputs that
  // share their last 64 bytes still differ.
  w.first += ((len - 1) & 63);
  v.first += w.first;
  w.first += v.first;
  x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * mul;
  y = Rotate(y + v.second + Fetch64(s + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first * 9 + Fetch64(s + 40);
  z = Rotate(z + w.first, 33) * mul;
  v = WeakHashLen32WithSeeds(s, v.second * mul, x + w.first);
  w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
  std::swap(z, x);
  return HashLen16(HashLen16(v.first, w.first, mul) + ShiftMix(y) * k0 + z,
                   HashLen16(v.second, w.second, mul) + x, mul);
}

}  // namespace util
