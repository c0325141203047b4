/*
 * Builds CoreVideo pixel buffer pools whose buffers carry the GPU layer's GL-compatible,
 * surface-backed attributes, and takes buffers from them under an allocation threshold.
 * CreateCVPixelBufferPool merges the shared attributes with a format and size.
 * PreallocateCVPixelBufferPoolBuffers fills a pool ahead of use. The dictionary from
 * CreateCVPixelBufferPoolAuxiliaryAttributesForThreshold is what CreateCVPixelBufferWithPool
 * passes on each request; when the threshold is reached, that call flushes a texture cache and
 * then lets the pool grow. CreateCVPixelBufferWithoutPool makes a single buffer with the same
 * shared attributes.
 */
#include "gpu/pixel_buffer_pool_util.h"

#include <vector>

#include "gpu/cf_holder.h"
#include "gpu/pixel_buffer_conversions.h"
#include "platform/corefoundation/number.h"

namespace pellumo {
namespace {

// CFNumberCreate returns an owned reference, which the holder adopts and releases; a dictionary
// that stores the number keeps its own retained reference through the kCFType callbacks.
CFHolder<CFNumberRef> Int32Number(int32_t value) {
  return MakeCFHolderAdopting(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
}

// Capacity 0 means the dictionary has no size limit; the kCFType callbacks make it retain its keys
// and values and release them when it goes.
CFHolder<CFMutableDictionaryRef> MutableDictionary() {
  return MakeCFHolderAdopting(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// A mutable copy of the attributes every buffer of the GPU layer is made with (usable by GL,
// surface-backed), for a pool to add its own.
CFHolder<CFMutableDictionaryRef> MutableGlCompatibleAttributes() {
  // Obtained under the Get rule: the dictionary is not owned here and is never released here.
  CFDictionaryRef shared = GetCVPixelBufferAttributesForGlCompatibility();
  const CFIndex count = CFDictionaryGetCount(shared);
  std::vector<const void*> keys(count), values(count);
  CFDictionaryGetKeysAndValues(shared, keys.data(), values.data());
  CFHolder<CFMutableDictionaryRef> attributes = MutableDictionary();
  // Keys and values are retained by the new dictionary, so the copy holds its own references and
  // the shared dictionary is left unchanged.
  for (CFIndex i = 0; i < count; ++i) CFDictionarySetValue(*attributes, keys[i], values[i]);
  return attributes;
}

}  // namespace

// The caller owns the returned pool. `pool` starts null, so it is still null if the creation call
// writes no pool.
CVPixelBufferPoolRef CreateCVPixelBufferPool(int width, int height, OSType pixel_format,
                                             int keep_count, double max_age) {
  CFHolder<CFMutableDictionaryRef> buffer_attributes = MutableGlCompatibleAttributes();
  // The code as an unsigned 32-bit value; a 64-bit number holds it without a sign change.
  const int64_t format_value = pixel_format;
  CFHolder<CFNumberRef> format_number = MakeCFHolderAdopting(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &format_value));
  CFDictionarySetValue(*buffer_attributes, kCVPixelBufferPixelFormatTypeKey, *format_number);
  CFDictionarySetValue(*buffer_attributes, kCVPixelBufferWidthKey, *Int32Number(width));
  CFDictionarySetValue(*buffer_attributes, kCVPixelBufferHeightKey, *Int32Number(height));

  CFHolder<CFMutableDictionaryRef> pool_attributes = MutableDictionary();
  // Keep_count is the number of buffers the pool keeps allocated even when they are idle.
  CFDictionarySetValue(*pool_attributes, kCVPixelBufferPoolMinimumBufferCountKey,
                       *Int32Number(keep_count));
  // A positive max_age becomes the pool's maximum buffer age; 0 or a negative value adds no key,
  // so the pool's own default applies.
  if (max_age > 0) {
    CFHolder<CFNumberRef> age = MakeCFHolderAdopting(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &max_age));
    CFDictionarySetValue(*pool_attributes, kCVPixelBufferPoolMaximumBufferAgeKey, *age);
  }

  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(kCFAllocatorDefault, *pool_attributes, *buffer_attributes, &pool);
  return pool;
}

// Every buffer is held until the loop ends, so the pool must allocate `count` distinct buffers
// instead of handing back the same one. The first failure stops the loop and its code is returned;
// for example, count 3 with a failure on the second request leaves one buffer made and returns
// that failure. A count of 0 or less returns success.
CVReturn PreallocateCVPixelBufferPoolBuffers(CVPixelBufferPoolRef pool, int count,
                                             CFDictionaryRef auxiliary_attributes) {
  std::vector<CFHolder<CVPixelBufferRef>> buffers;
  CVReturn err = kCVReturnSuccess;
  for (int i = 0; i < count; ++i) {
    CVPixelBufferRef buffer = nullptr;
    err = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                              auxiliary_attributes, &buffer);
    if (err != kCVReturnSuccess) break;
    buffers.push_back(MakeCFHolderAdopting(buffer));
  }
  return err;  // `buffers` goes now, all back into the pool
}

// The caller owns the returned dictionary. A threshold below 1 gives null, which the pooled calls
// treat as no auxiliary attributes; 4 gives a one-entry dictionary with the threshold key set to
// 4.
CFDictionaryRef CreateCVPixelBufferPoolAuxiliaryAttributesForThreshold(int allocation_threshold) {
  if (allocation_threshold < 1) return nullptr;
  const void* keys[] = {kCVPixelBufferPoolAllocationThresholdKey};
  CFHolder<CFNumberRef> threshold = Int32Number(allocation_threshold);
  // The dictionary retains the number, so the holder may release its own reference when the
  // function returns.
  const void* values[] = {*threshold};
  return CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// Makes up to three attempts. The first uses the threshold. If that would exceed it and a flush is
// given, the flush runs and the threshold is tried again. The last attempt omits the auxiliary
// attributes. Any result other than kCVReturnWouldExceedAllocationThreshold, whether success or an
// error, is returned at once.
CVReturn CreateCVPixelBufferWithPool(CVPixelBufferPoolRef pool, CFDictionaryRef auxiliary_attributes,
                                     const std::function<void()>& flush, CVPixelBufferRef* out) {
  CVReturn err = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                                     auxiliary_attributes, out);
  if (err != kCVReturnWouldExceedAllocationThreshold) return err;
  if (flush) {
    // Textures of a texture cache may be what keeps the pool's buffers in use.
    flush();
    err = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                              auxiliary_attributes, out);
    if (err != kCVReturnWouldExceedAllocationThreshold) return err;
  }
  // Past the threshold: let the pool grow.
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool, nullptr,
                                                             out);
}

// The OpenGL ES form: the flush empties `cache` with option flags 0, which lets go of the buffers
// its textures still hold.
CVReturn CreateCVPixelBufferWithPool(CVPixelBufferPoolRef pool, CFDictionaryRef auxiliary_attributes,
                                     CVOpenGLESTextureCacheRef cache, CVPixelBufferRef* out) {
  return CreateCVPixelBufferWithPool(
      pool, auxiliary_attributes, [cache] { CVOpenGLESTextureCacheFlush(cache, 0); }, out);
}

// Outside any pool; it uses the same shared attributes, so the buffer matches pooled ones apart
// from pool reuse.
CVReturn CreateCVPixelBufferWithoutPool(int width, int height, OSType pixel_format,
                                        CVPixelBufferRef* out) {
  return CVPixelBufferCreate(kCFAllocatorDefault, width, height, pixel_format,
                             GetCVPixelBufferAttributesForGlCompatibility(), out);
}

}  // namespace pellumo
