// The rotated crop alone, as the model runners use it: a 300x300 rectangle turned by 0.3 rad
// out of a 640x480 BGRA camera frame, resampled into a half-float tensor buffer of the
// detector's (128x128) and the face mesh's (192x192) input size. Besides the time per crop it
// reports the time per output pixel. BM_OrientedCrop crops the same upright picture from a
// frame stored on its side (rotation 270) or as 420f, read through the frame's orientation.

#include <memory>
#include <optional>

#include "benchmark/benchmark.h"
#include "face_ml/metal_resources.h"
#include "face_ml/sub_rect_extractor_metal.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/corevideo/pixel_format.h"

namespace {

using research::sorvanti::api::internal::CropSource;
using research::sorvanti::api::internal::MetalCommandBuffer;
using research::sorvanti::api::internal::MetalTextureCache;
using research::sorvanti::api::internal::SubRectExtractorMetal;
using research::sorvanti::flow::metal::MetalBuffer;
using research::sorvanti::flow::metal::MetalTexture;

// Times crops of `size` x `size` from a random 640x480 picture stored turned by `rotation`, as
// 32BGRA or 420f; `plain` crops a 32BGRA frame as a plain texture, else through CropSource.
void TimeCrops(benchmark::State& state, int size, int rotation, bool ycbcr, bool plain) {
  const std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  const auto queue = device->newCommandQueue();
  const auto extractor = std::move(SubRectExtractorMetal::Make(device).value());
  std::optional<MetalTextureCache> cache;
  cache.emplace(std::move(MetalTextureCache::Make(device).value()));
  const bool swap = rotation == 90 || rotation == 270;
  const int width = swap ? 480 : 640, height = swap ? 640 : 480;
  CVPixelBufferRef frame = nullptr;
  CVPixelBufferCreate(
      kCFAllocatorDefault, width, height,
      ycbcr ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_32BGRA, nullptr,
      &frame);
  CVPixelBufferLockBaseAddress(frame, 0);
  for (size_t plane = 0; plane < (ycbcr ? 2u : 1u); ++plane) {
    auto* pixels = static_cast<uint8_t*>(ycbcr ? CVPixelBufferGetBaseAddressOfPlane(frame, plane)
                                               : CVPixelBufferGetBaseAddress(frame));
    const size_t bytes = ycbcr ? CVPixelBufferGetBytesPerRowOfPlane(frame, plane) *
                                     CVPixelBufferGetHeightOfPlane(frame, plane)
                               : CVPixelBufferGetDataSize(frame);
    for (size_t i = 0; i < bytes; ++i) pixels[i] = uint8_t(i * 2654435761u >> 24);
  }
  CVPixelBufferUnlockBaseAddress(frame, 0);
  MetalBuffer output = MetalBuffer::Make(device, static_cast<size_t>(size) * size * 8).value();
  const research::sorvanti::api::utils::RotatedRect roi{320, 240, 300, 300, 0.3f};
  const tflite::gpu::HW output_size(size, size);
  for (auto _ : state) {
    auto commands = MetalCommandBuffer::Make(queue).value();
    if (plain) {
      auto texture = MetalTexture::Make(cache->cache(), frame, 0, width, height).value();
      extractor->Execute(&commands, texture, output_size, roi, false, 2.0f, -1.0f, &output)
          .IgnoreError();
    } else {
      auto source = CropSource::Make(cache->cache(), frame, {.rotation = rotation}).value();
      extractor->Execute(&commands, source, output_size, roi, false, 2.0f, -1.0f, &output)
          .IgnoreError();
    }
    commands.CommitAndWait(MetalCommandBuffer::kWaitUntilCompleted);
  }
  benchmark::DoNotOptimize(output.buffer()->contents());
  CVPixelBufferRelease(frame);
  state.counters["ns_per_pixel"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * size * size,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RotatedCrop(benchmark::State& state) {
  TimeCrops(state, static_cast<int>(state.range(0)), 0, false, /*plain=*/true);
}

BENCHMARK(BM_RotatedCrop)->Arg(128)->Arg(192)->Unit(benchmark::kMicrosecond);

// Arguments: output size, rotation, 420f (1) or 32BGRA (0).
void BM_OrientedCrop(benchmark::State& state) {
  TimeCrops(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            state.range(2) != 0, /*plain=*/false);
}

BENCHMARK(BM_OrientedCrop)
    ->ArgNames({"size", "rotation", "ycbcr"})
    ->Args({192, 270, 0})
    ->Args({192, 0, 1})
    ->Args({192, 270, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
