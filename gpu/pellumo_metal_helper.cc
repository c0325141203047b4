/*
 * Wraps the GPU service of a calculator graph so that a calculator can reach Metal objects and
 * move pixel buffers into Metal textures. The contract methods declare the GPU service and the
 * shared-data side packet. The init methods then build a helper from a calculator context, side
 * packets, shared data or GPU resources, each narrowing to the next and returning null when its
 * input is null. Once built, the helper makes command buffers, wraps pool buffers as textures,
 * hands out new pool buffers and loads Metal libraries from this code's bundle.
 */
#include "gpu/pellumo_metal_helper.h"

#include "base/logging.h"
#include "base/status_macros.h"
#include "gpu/gpu_buffer_multi_pool.h"
#include "gpu/gpu_resources.h"
#include "gpu/metal_pixel_format.h"
#include "graph/calculator_state.h"
#include "graph/legacy_calculator_support.h"
#include "platform/corefoundation/object.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/objc/null_argument.h"

namespace {

using kaldren::CalculatorContext;
using kaldren::CalculatorContract;
using kaldren::LegacyCalculatorSupport;

// What stands for "the bundle that contains this class".
const char kBundleAnchor = 0;

}  // namespace

absl::Status PellumoMetalHelper::updateContract(CalculatorContract* cc) {
  cc->UseService(kaldren::kGpuService);
  // The side packet is optional here: its type is set only when the tag was declared.
  if (cc->InputSidePackets().HasTag(kaldren::kGpuSharedTagName)) {
    cc->InputSidePackets().Get(kaldren::kGpuSharedTagName, 0).Set<pellumo::GpuSharedData*>();
  }
  return absl::OkStatus();
}

absl::Status PellumoMetalHelper::setupInputSidePackets(kaldren::PacketTypeSet* inputSidePackets) {
  // Looks up the contract that the legacy support layer has in scope, if there is one, so the full
  // contract path can be used.
  CalculatorContract* cc = LegacyCalculatorSupport::Scoped<CalculatorContract>::current();
  if (cc != nullptr) {
    // The packet set passed in must belong to the scoped contract; any other set aborts.
    CHECK(inputSidePackets == &cc->InputSidePackets());
    return updateContract(cc);
  }
  LOG(WARNING) << "CalculatorContract not available. If you're calling this from a "
                  "GetContract method, call updateContract instead.";
  // Without a scoped contract, only the side packets can be typed, and unlike updateContract the
  // shared-data tag is mandatory here.
  auto id = inputSidePackets->GetId(kaldren::kGpuSharedTagName, 0);
  RET_CHECK(id.IsValid()) << "A " << kaldren::kGpuSharedTagName
                          << " input side packet is required here.";
  inputSidePackets->Get(id).Set<pellumo::GpuSharedData*>();
  return absl::OkStatus();
}

std::shared_ptr<PellumoMetalHelper> PellumoMetalHelper::initWithGpuResources(
    pellumo::GpuResources* gpuResources) {
  // Null input yields a null helper, and the other init methods rely on this to pass null through.
  if (gpuResources == nullptr) return nullptr;
  return std::make_shared<PellumoMetalHelper>(
      pellumo::GlGpuResources::From(gpuResources)->ios_gpu_data());
}

std::shared_ptr<PellumoMetalHelper> PellumoMetalHelper::initWithGpuSharedData(
    pellumo::GpuSharedData* gpuShared) {
  if (gpuShared == nullptr) return nullptr;
  return initWithGpuResources(gpuShared->physical_gpu_resources.get());
}

std::shared_ptr<PellumoMetalHelper> PellumoMetalHelper::initWithCalculatorContext(
    CalculatorContext* cc) {
  if (cc == nullptr) return nullptr;
  return initWithGpuResources(cc->Service(kaldren::kGpuService).get());
}

std::shared_ptr<PellumoMetalHelper> PellumoMetalHelper::initWithSidePackets(
    const kaldren::PacketSet& inputSidePackets) {
  // Same scoped lookup as in setupInputSidePackets, but for the runtime context.
  CalculatorContext* cc = LegacyCalculatorSupport::Scoped<CalculatorContext>::current();
  if (cc != nullptr) {
    // The side packets must be the scoped context's own set, or the process aborts.
    CHECK(&inputSidePackets == &cc->InputSidePackets());
    return initWithCalculatorContext(cc);
  }
  LOG(WARNING) << "CalculatorContext not available. If this calculator uses CalculatorBase, "
                  "call initWithCalculatorContext instead.";
  // Fallback path: the shared data is read directly from the side packet with the shared-data tag.
  return initWithGpuSharedData(
      inputSidePackets.Get(kaldren::kGpuSharedTagName, 0).Get<pellumo::GpuSharedData*>());
}

std::shared_ptr<MTLCommandBuffer> PellumoMetalHelper::commandBuffer() const {
  // Each call makes a new command buffer from the helper's queue.
  return mtlCommandQueue()->commandBuffer();
}

CVMetalTextureRef PellumoMetalHelper::copyCVMetalTextureWithGpuBuffer(
    const pellumo::GpuBuffer* gpuBuffer, size_t plane) const {
  platform::objc::RequireArgument(gpuBuffer, "PellumoMetalHelper::copyCVMetalTextureWithGpuBuffer",
                                  "gpuBuffer");
  CVPixelBufferRef pixel_buffer = gpuBuffer->pixel_buffer();
  const OSType pixel_format = CVPixelBufferGetPixelFormatType(pixel_buffer);
  // Stays invalid unless the plane lookup fills it in.
  MTLPixelFormat metal_format = MTLPixelFormatInvalid;
  const pellumo::PlaneMapping mapping =
      pellumo::MetalPixelFormatForPlane(pixel_format, plane, &metal_format);
  NSAssert(mapping != pellumo::PlaneMapping::kInvalidPlane, "Invalid plane number");
  NSAssert(mapping != pellumo::PlaneMapping::kInvalidFormat, "Invalid pixel buffer format");
  // A handler that returns lets the caller go on without a texture.
  if (mapping != pellumo::PlaneMapping::kMapped) return nullptr;

  // A pixel buffer with no planes is sized as a whole; for planar formats each plane has its own
  // size, for example a chroma plane that is half the luma plane's size.
  const bool planar = CVPixelBufferGetPlaneCount(pixel_buffer) > 0;
  const int width = static_cast<int>(planar ? CVPixelBufferGetWidthOfPlane(pixel_buffer, plane)
                                            : CVPixelBufferGetWidth(pixel_buffer));
  const int height = static_cast<int>(planar ? CVPixelBufferGetHeightOfPlane(pixel_buffer, plane)
                                             : CVPixelBufferGetHeight(pixel_buffer));
  CVMetalTextureRef texture = nullptr;
  CVReturn err = CVMetalTextureCacheCreateTextureFromImage(
      kCFAllocatorDefault, mtlTextureCache(), pixel_buffer, nullptr, metal_format, width, height,
      plane, &texture);
  // A failed texture creation aborts rather than returning null.
  CHECK(err == kCVReturnSuccess);
  // The caller owns this texture reference and must release it.
  return texture;
}

std::shared_ptr<MTLTexture> PellumoMetalHelper::metalTextureWithGpuBuffer(
    const pellumo::GpuBuffer* gpuBuffer, size_t plane) const {
  platform::objc::RequireArgument(gpuBuffer, "PellumoMetalHelper::metalTextureWithGpuBuffer",
                                  "gpuBuffer");
  CVMetalTextureRef cv_texture = copyCVMetalTextureWithGpuBuffer(gpuBuffer, plane);
  // Null means the plane or format could not be mapped.
  if (cv_texture == nullptr) return nullptr;
  std::shared_ptr<MTLTexture> texture = CVMetalTextureGetTexture(cv_texture);
  // This method owns the reference from copyCVMetalTextureWithGpuBuffer, so it releases it after
  // reading the Metal texture.
  CFRelease(cv_texture);
  return texture;
}

pellumo::GpuBuffer PellumoMetalHelper::pellumoGpuBufferWithWidth(
    int width, int height, pellumo::GpuBufferFormat format) const {
  // New buffers come from the shared buffer pool, not from a direct allocation.
  return gpu_shared_->gpuBufferPool()->GetBuffer(width, height, format);
}

std::shared_ptr<MTLLibrary> PellumoMetalHelper::newLibraryWithResourceName(
    const std::string& name, std::shared_ptr<NSError>* error) const {
  std::shared_ptr<MTLDevice> device = mtlDevice();
  // The address of a local constant picks out the bundle that holds this code.
  std::shared_ptr<NSBundle> bundle = NSBundle::bundleForAddress(&kBundleAnchor);
  std::optional<std::string> path;
  // Only a found bundle is searched for a compiled library of the given name.
  if (bundle != nullptr) path = bundle->pathForResource(name, "metallib");
  return device->newLibraryWithFile(path.value_or(""), error);
}
