// Null pointers and empty functions given to the Metal device and its objects, and to the Core
// Foundation collections under them: refused at the call, or meaning what the headers say, and
// the command buffer being encoded goes on working.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/corefoundation/array.h"
#include "platform/corefoundation/dictionary.h"
#include "platform/foundation/null_argument_testing.h"
#include "platform/metal/metal.h"

namespace {

using platform::metal::ArgumentTable;
using platform::metal::ComputeGrid;

// Only attachment 0 gets a texture; the render encoder constructor refuses a pass without one (see
// RenderEncoderNoTarget).
std::shared_ptr<MTLRenderPassDescriptor> PassInto(const std::shared_ptr<MTLTexture>& texture) {
  auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
  pass->colorAttachments()[0].setTexture(texture);
  return pass;
}

// What each row is given: a command buffer with an open compute encoder that holds a task, and
// a texture.
struct Fixture {
  // Queuing "before" at construction lets ExpectStillWorking show that a refused call neither
  // dropped nor reordered work already encoded.
  Fixture() {
    encoder->dispatchTask([this] { ran.push_back("before"); });
  }

  // The encoder takes another task; the buffer commits, runs both and calls its handler.
  void ExpectStillWorking() {
    encoder->dispatchTask([this] { ran.push_back("after"); });
    encoder->endEncoding();
    commands->addCompletedHandler([this](const auto&) { ran.push_back("completed"); });
    commands->commit();
    // Checking right after commit shows the tasks ran in encoding order and the completed handler
    // ran after them, all before commit returned.
    EXPECT_EQ(ran, (std::vector<std::string>{"before", "after", "completed"}));
  }

  // Members initialise in declaration order, and each of these is made from the one above it, so
  // their order must stay.
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
  std::shared_ptr<MTLCommandBuffer> commands = queue->commandBuffer();
  std::shared_ptr<MTLComputeCommandEncoder> encoder = commands->computeCommandEncoder();
  std::shared_ptr<MTLTexture> texture =
      device->newTextureWithDescriptor(MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
          MTLPixelFormatRGBA8Unorm, 2, 2, false));
  std::vector<std::string> ran;
};

using NullCase = platform::foundation::NullArgumentCase<Fixture>;

class MetalNullArgumentTest : public ::testing::TestWithParam<NullCase> {};

TEST_P(MetalNullArgumentTest, RefusedAtTheCallAndTheBufferGoesOn) {
  Fixture f;
  // RefusalOf runs the row's call and gives the refusal message, compared with the row's expected
  // text. The buffer must then still work, even for rows that never touch the fixture.
  EXPECT_EQ(platform::foundation::RefusalOf([&] { GetParam().call(f); }), GetParam().error);
  f.ExpectStillWorking();
}

// A render encoder of a command buffer of its own, drawing into the fixture's texture.
std::shared_ptr<MTLRenderCommandEncoder> RenderEncoder(Fixture& f) {
  // Each call makes a render encoder on a command buffer of its own, with no queue, so the
  // fixture's buffer keeps only its open compute encoder.
  return std::make_shared<MTLRenderCommandEncoder>(std::make_shared<MTLCommandBuffer>(nullptr),
                                                   *PassInto(f.texture));
}

// The format entry is dereferenced without a check, for the MTLTexture constructor row.
const platform::metal::PixelFormatInfo& Rgba8() {
  return *platform::metal::FindPixelFormatInfo(MTLPixelFormatRGBA8Unorm);
}

// Each row gives one constructor, factory or setter a null pointer or an empty function where the
// header refuses it. The expected message names the method and the argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetalNullArgumentTest,
    ::testing::Values(
        NullCase{"DispatchEmptyTask", [](Fixture& f) { f.encoder->dispatchTask({}); },
                 "MTLComputeCommandEncoder::dispatchTask: task must not be empty"},
        NullCase{"EmptyCompletedHandler", [](Fixture& f) { f.commands->addCompletedHandler({}); },
                 "MTLCommandBuffer::addCompletedHandler: handler must not be empty"},
        NullCase{"ComputeNullBytes", [](Fixture& f) { f.encoder->setBytes(nullptr, 4, 0); },
                 "MTLComputeCommandEncoder::setBytes: bytes must not be null"},
        NullCase{"VertexNullBytes",
                 [](Fixture& f) { RenderEncoder(f)->setVertexBytes(nullptr, 4, 0); },
                 "MTLRenderCommandEncoder::setVertexBytes: bytes must not be null"},
        NullCase{"FragmentNullBytes",
                 [](Fixture& f) { RenderEncoder(f)->setFragmentBytes(nullptr, 4, 0); },
                 "MTLRenderCommandEncoder::setFragmentBytes: bytes must not be null"},
        NullCase{"ArgumentTableNullBytes",
                 [](Fixture&) { ArgumentTable().setBytes(nullptr, 4, 0); },
                 "ArgumentTable::setBytes: bytes must not be null"},
        NullCase{
            "ComputeEncoderNullBuffer", [](Fixture&) { MTLComputeCommandEncoder encoder(nullptr); },
            "MTLComputeCommandEncoder::MTLComputeCommandEncoder: command_buffer must not be null"},
        NullCase{
            "RenderEncoderNullBuffer",
            [](Fixture& f) { MTLRenderCommandEncoder encoder(nullptr, *PassInto(f.texture)); },
            "MTLRenderCommandEncoder::MTLRenderCommandEncoder: command_buffer must not be null"},
        NullCase{"RenderEncoderNoTarget",
                 [](Fixture&) {
                   // A default pass descriptor has no texture on attachment 0.
                   MTLRenderCommandEncoder encoder(std::make_shared<MTLCommandBuffer>(nullptr),
                                                   MTLRenderPassDescriptor());
                 },
                 "MTLRenderCommandEncoder::MTLRenderCommandEncoder: "
                 "pass.colorAttachments()[0].texture must not be null"},
        NullCase{"NewBufferWithNullBytes",
                 [](Fixture& f) { f.device->newBufferWithBytes(nullptr, 16, 0); },
                 "MTLDevice::newBufferWithBytes: pointer must not be null"},
        NullCase{"BufferOverNullMemory",
                 [](Fixture&) { MTLBuffer buffer(nullptr, 16, 0, nullptr); },
                 "MTLBuffer::MTLBuffer: memory must not be null"},
        NullCase{"TextureOverNullMemory",
                 [](Fixture&) { MTLTexture texture(Rgba8(), 2, 2, MTLTextureUsageShaderRead, {}); },
                 "MTLTexture::MTLTexture: storage.data must not be null"},
        NullCase{"ReplaceRegionNullBytes",
                 [](Fixture& f) {
                   // The 2x2 region with 8 bytes per row (2 RGBA8 pixels of 4 bytes) is valid, so
                   // only the null pointer is at fault.
                   f.texture->replaceRegion(MTLRegionMake2D(0, 0, 2, 2), 0, nullptr, 8);
                 },
                 "MTLTexture::replaceRegion: bytes must not be null"},
        NullCase{
            "GetBytesNullBytes",
            [](Fixture& f) { f.texture->getBytes(nullptr, 8, MTLRegionMake2D(0, 0, 2, 2), 0); },
            "MTLTexture::getBytes: bytes must not be null"},
        NullCase{"EmptyKernelShader", [](Fixture&) { platform::metal::KernelShader("k", {}); },
                 "KernelShader: impl must not be empty"},
        NullCase{"EmptyVertexShader", [](Fixture&) { platform::metal::VertexShader("v", {}); },
                 "VertexShader: impl must not be empty"},
        NullCase{"EmptyFragmentShader", [](Fixture&) { platform::metal::FragmentShader("f", {}); },
                 "FragmentShader: impl must not be empty"},
        NullCase{"EmptyKernelPipeline", [](Fixture&) { MTLComputePipelineState state({}); },
                 "MTLComputePipelineState::MTLComputePipelineState: kernel must not be empty"},
        NullCase{"EmptyVertexPipeline",
                 [](Fixture&) {
                   // The empty first argument is the name; the empty braces are the vertex
                   // implementation being refused.
                   MTLRenderPipelineState state(
                       "", {}, [](const auto&, const auto&) { return platform::metal::float4{}; },
                       MTLPixelFormatRGBA8Unorm);
                 },
                 "MTLRenderPipelineState::MTLRenderPipelineState: vertex must not be empty"},
        NullCase{"EmptyFragmentPipeline",
                 [](Fixture&) {
                   MTLRenderPipelineState state(
                       "", [](const auto&, const auto&) { return platform::metal::VertexOut{}; },
                       {}, MTLPixelFormatRGBA8Unorm);
                 },
                 "MTLRenderPipelineState::MTLRenderPipelineState: fragment must not be empty"},
        NullCase{"CFArrayNullValues",
                 [](Fixture&) { CFArrayCreate(kCFAllocatorDefault, nullptr, 2, nullptr); },
                 "CFArrayCreate: values must not be null"},
        NullCase{"CFDictionaryNullKeys",
                 [](Fixture&) {
                   // A count of 1 with null keys is refused, while a count of 0 is allowed (see
                   // the test below).
                   CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 1, nullptr, nullptr);
                 },
                 "CFDictionaryCreate: keys must not be null"}),
    platform::foundation::NullArgumentCaseName());

// The nulls the headers give a meaning: no object (and an error where the call has one), an
// unbound argument, and objects made on their own that work.
TEST(MetalNullArgumentTest, AllowedNullsMeanWhatTheHeadersSay) {
  Fixture f;
  std::shared_ptr<NSError> error;
  // Null bytes of length 0 give no buffer and no refusal, unlike NewBufferWithNullBytes with
  // length 16.
  EXPECT_EQ(f.device->newBufferWithBytes(nullptr, 0, 0), nullptr);
  // A null pointer for a page-sized no-copy buffer gives no buffer rather than a refusal.
  EXPECT_EQ(f.device->newBufferWithBytesNoCopy(nullptr, static_cast<NSUInteger>(getpagesize()), 0,
                                               nullptr),
            nullptr);
  EXPECT_EQ(f.device->newTextureWithDescriptor(nullptr), nullptr);
  EXPECT_EQ(f.device->newSamplerStateWithDescriptor(nullptr), nullptr);
  // A null descriptor gives no pipeline and sets the error.
  EXPECT_EQ(f.device->newRenderPipelineStateWithDescriptor(nullptr, &error), nullptr);
  EXPECT_NE(error, nullptr);
  error = nullptr;
  EXPECT_EQ(f.device->newComputePipelineStateWithFunction(nullptr, &error), nullptr);
  EXPECT_NE(error, nullptr);
  // A function put together without its implementation makes no pipeline.
  error = nullptr;
  auto bare = std::make_shared<MTLFunction>(
      platform::metal::ShaderFunction{"k", MTLFunctionTypeKernel, {}, {}, {}, {}});
  EXPECT_EQ(f.device->newComputePipelineStateWithFunction(bare, &error), nullptr);
  EXPECT_NE(error, nullptr);
  // A null pass descriptor gives no encoder, and the open compute encoder is left as it was.
  EXPECT_EQ(f.commands->renderCommandEncoderWithDescriptor(nullptr), nullptr);
  // A buffer of length 0 needs no memory.
  bool deallocated = false;
  // A buffer of length 0 accepts null memory, and its deallocator still runs, with null and 0,
  // when the last reference goes.
  auto empty = std::make_shared<MTLBuffer>(nullptr, 0, 0, [&](void* pointer, NSUInteger length) {
    deallocated = pointer == nullptr && length == 0;
  });
  EXPECT_EQ(empty->contents(), nullptr);
  EXPECT_EQ(empty->length(), 0u);
  // Dropping the only reference destroys the buffer, which calls the deallocator.
  empty.reset();
  EXPECT_TRUE(deallocated);

  // Null bindings unbind; null bytes of length 0 bind nothing.
  f.encoder->setBuffer(nullptr, 0, 0);
  f.encoder->setTexture(nullptr, 0);
  f.encoder->setSamplerState(nullptr, 0);
  // Index 1 with null bytes and length 0 binds an empty copy.
  f.encoder->setBytes(nullptr, 0, 1);
  ArgumentTable table;
  table.setBuffer(nullptr, 0, 0);
  EXPECT_EQ(table.buffer(0), nullptr);
  // The unbinding calls went to the open encoder, so this shows they left it able to take work.
  f.ExpectStillWorking();

  // A command buffer made without a queue, and a queue without a device, still commit.
  auto alone = std::make_shared<MTLCommandBuffer>(nullptr);
  bool ran = false;
  auto encoder = alone->computeCommandEncoder();
  // With no queue, the buffer still runs its tasks when committed.
  encoder->dispatchTask([&] { ran = true; });
  encoder->endEncoding();
  alone->commit();
  EXPECT_TRUE(ran);
  // A queue made with a null device answers null for device() but still makes command buffers.
  MTLCommandQueue orphan(nullptr);
  EXPECT_EQ(orphan.device(), nullptr);
  auto orphan_commands = orphan.commandBuffer();
  orphan_commands->commit();
  // An orphan buffer with no encoders still reaches the completed status on commit.
  EXPECT_EQ(orphan_commands->status(), MTLCommandBufferStatusCompleted);

  // Empty Core Foundation collections may come without arrays.
  CFArrayRef empty_array = CFArrayCreate(kCFAllocatorDefault, nullptr, 0, nullptr);
  // A count of 0 reads no values, so the null values pointer is allowed.
  EXPECT_EQ(CFArrayGetCount(empty_array), 0);
  CFRelease(empty_array);
  CFDictionaryRef empty_dictionary =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(empty_dictionary), 0);
  CFRelease(empty_dictionary);
}

}  // namespace
