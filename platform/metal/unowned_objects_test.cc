// Metal objects no shared_ptr owns (kept by value or in a unique_ptr): every call that only uses
// the object works, and every call whose result would keep it throws before changing anything.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/metal/metal.h"
#include "platform/objc/shared_self.h"

namespace {

using platform::foundation::WaitWithin;
using platform::metal::ArgumentTable;

// The same text is registered below, passed to newLibraryWithSource and written to the file for
// newLibraryWithFile, so each library call sees the text the three shaders were registered under.
constexpr char kSource[] = "vertex float4 uv(); fragment float4 uf(); kernel void uk();";

// Registration runs during static initialisation, before any test; the flag exists only for that
// side effect. The shader bodies do nothing, because the test checks which calls work or throw,
// not what they compute.
[[maybe_unused]] const bool kRegistered = platform::metal::RegisterShaderLibrary(
    kSource,
    {
        platform::metal::VertexShader(
            "uv", [](uint32_t, const ArgumentTable&) { return platform::metal::VertexOut{}; }),
        platform::metal::FragmentShader(
            "uf", [](const platform::metal::FragmentIn&,
                     const ArgumentTable&) { return platform::metal::float4{}; }),
        platform::metal::KernelShader(
            "uk", [](const platform::metal::ComputeGrid&, const ArgumentTable&) {}),
    });

// MTLDevice::name is expected to return exactly this text.
constexpr char kDeviceName[] = "unowned device";
// The buffer's bytes: a 4 x 4 RGBA8 texture's worth, each its own index.
constexpr NSUInteger kBufferLength = 64;

// One of each object, none owned by a shared_ptr.
struct Objects {
  // References, so an Objects never owns or extends the life of what it names; the objects live in
  // the scopes of OnEachKindOfUnownedObjects.
  MTLDevice& device;
  MTLBuffer& buffer;
  MTLCommandBuffer& commands;
};

// 4 x 4 texels at 4 bytes each is 64 bytes, kBufferLength, so a texture over the whole buffer with
// 16 bytes a row fits it exactly.
std::shared_ptr<MTLTextureDescriptor> TextureDescriptor() {
  return MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA8Unorm, 4, 4,
                                                                  false);
}

// Lets the command buffer's waits return from another thread while it commits.
std::function<void(const Objects&)> WaitsForTheCommit(void (MTLCommandBuffer::*wait)()) {
  // The wait starts on its own thread before the commit, so it is the commit that has to release
  // it. The thread captures `o` and `wait` by reference and is joined, through WaitWithin, before
  // the lambda returns, so it never outlives them.
  return [wait](const Objects& o) {
    std::thread waiter([&] { (o.commands.*wait)(); });
    o.commands.commit();
    WaitWithin("the wait to return after the commit", [&] { waiter.join(); });
  };
}

struct Call {
  // The exception text must start with this name, which is why two variants of one call share a
  // name.
  std::string name;  // as NotOwnedBySharedPtr names it
  // True for calls whose result would keep the object: the command queue, a texture over the
  // buffer and the encoders.
  bool throws;
  std::function<void(const Objects&)> run;  // a call that works checks its own result here
};

std::vector<Call> Calls() {
  return {
      {"MTLDevice::name", false, [](const Objects& o) { EXPECT_EQ(o.device.name(), kDeviceName); }},
      {"MTLDevice::newCommandQueue", true, [](const Objects& o) { o.device.newCommandQueue(); }},
      {"MTLDevice::newBufferWithLength", false,
       [](const Objects& o) {
         auto buffer = o.device.newBufferWithLength(8, 0);
         ASSERT_NE(buffer, nullptr);
         EXPECT_EQ(buffer->length(), 8u);
       }},
      {"MTLDevice::newBufferWithBytes", false,
       [](const Objects& o) {
         auto buffer = o.device.newBufferWithBytes("abc", 3, 0);
         ASSERT_NE(buffer, nullptr);
         EXPECT_EQ(std::memcmp(buffer->contents(), "abc", 3), 0);
       }},
      {"MTLDevice::newBufferWithBytesNoCopy", false,
       [](const Objects& o) {
         // One page, aligned to a page, as the no-copy buffer is given; aligned_alloc needs the
         // size to be a multiple of the alignment, which one page is.
         const NSUInteger page = static_cast<NSUInteger>(getpagesize());
         void* memory = std::aligned_alloc(page, page);
         int deallocated = 0;
         auto buffer =
             o.device.newBufferWithBytesNoCopy(memory, page, 0, [&](void* pointer, NSUInteger) {
               ++deallocated;
               std::free(pointer);
             });
         ASSERT_NE(buffer, nullptr);
         EXPECT_EQ(buffer->contents(), memory);
         // The deallocator is expected to have run once by the time reset returns, so the unowned
         // device must not keep the new buffer alive.
         buffer.reset();
         EXPECT_EQ(deallocated, 1);
       }},
      {"MTLDevice::newTextureWithDescriptor", false,
       [](const Objects& o) {
         auto texture = o.device.newTextureWithDescriptor(TextureDescriptor());
         ASSERT_NE(texture, nullptr);
         EXPECT_EQ(texture->width(), 4u);
       }},
      {"MTLDevice::newSamplerStateWithDescriptor", false,
       [](const Objects& o) {
         EXPECT_NE(o.device.newSamplerStateWithDescriptor(std::make_shared<MTLSamplerDescriptor>()),
                   nullptr);
       }},
      {"MTLDevice::newLibraryWithSource", false,
       [](const Objects& o) {
         auto library = o.device.newLibraryWithSource(kSource, nullptr, nullptr);
         ASSERT_NE(library, nullptr);
         EXPECT_NE(library->newFunctionWithName("uk"), nullptr);
       }},
      {"MTLDevice::newLibraryWithFile", false,
       [](const Objects& o) {
         platform::foundation::ScopedTestFolder folder;
         // The file holds the plain source text, and newLibraryWithFile is expected to accept it.
         std::ofstream(folder.Path("shaders.metallib")) << kSource;
         EXPECT_NE(o.device.newLibraryWithFile(folder.Path("shaders.metallib"), nullptr), nullptr);
       }},
      {"MTLDevice::newRenderPipelineStateWithDescriptor", false,
       [](const Objects& o) {
         auto library = o.device.newLibraryWithSource(kSource, nullptr, nullptr);
         ASSERT_NE(library, nullptr);
         // Both functions are set because MTLRenderPipelineState refuses an empty vertex or
         // fragment function.
         auto descriptor = std::make_shared<MTLRenderPipelineDescriptor>();
         descriptor->setVertexFunction(library->newFunctionWithName("uv"));
         descriptor->setFragmentFunction(library->newFunctionWithName("uf"));
         descriptor->colorAttachments()[0].setPixelFormat(MTLPixelFormatRGBA8Unorm);
         EXPECT_NE(o.device.newRenderPipelineStateWithDescriptor(descriptor, nullptr), nullptr);
       }},
      {"MTLDevice::newComputePipelineStateWithFunction", false,
       [](const Objects& o) {
         auto library = o.device.newLibraryWithSource(kSource, nullptr, nullptr);
         ASSERT_NE(library, nullptr);
         EXPECT_NE(o.device.newComputePipelineStateWithFunction(library->newFunctionWithName("uk"),
                                                                nullptr),
                   nullptr);
       }},

      {"MTLBuffer::contents", false,
       [](const Objects& o) { EXPECT_EQ(static_cast<const uint8_t*>(o.buffer.contents())[9], 9); }},
      {"MTLBuffer::length", false,
       [](const Objects& o) { EXPECT_EQ(o.buffer.length(), kBufferLength); }},
      {"MTLBuffer::resourceOptions", false,
       [](const Objects& o) {
         EXPECT_EQ(o.buffer.resourceOptions(), MTLResourceStorageModeShared);
       }},
      {"MTLBuffer::newTextureWithDescriptor", true,
       [](const Objects& o) { o.buffer.newTextureWithDescriptor(TextureDescriptor(), 0, 16); }},
      {"MTLBuffer::newTextureWithDescriptor", true,  // also where an owned buffer returns null
       [](const Objects& o) { o.buffer.newTextureWithDescriptor(nullptr, 0, 16); }},

      {"MTLCommandBuffer::label and setLabel", false,
       [](const Objects& o) {
         o.commands.setLabel("frame");
         EXPECT_EQ(o.commands.label(), "frame");
       }},
      {"MTLCommandBuffer::renderCommandEncoderWithDescriptor", true,
       [](const Objects& o) {
         // With a colour texture the pass is complete, so only the ownership check can make this
         // throw.
         auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
         pass->colorAttachments()[0].setTexture(
             o.device.newTextureWithDescriptor(TextureDescriptor()));
         o.commands.renderCommandEncoderWithDescriptor(pass);
       }},
      {"MTLCommandBuffer::renderCommandEncoderWithDescriptor",
       true,  // also where an owned one returns null
       [](const Objects& o) {
         // With no colour texture an owned command buffer returns null, yet the unowned one must
         // still throw, so the ownership check has to come before the descriptor is examined.
         o.commands.renderCommandEncoderWithDescriptor(
             MTLRenderPassDescriptor::renderPassDescriptor());
       }},
      {"MTLCommandBuffer::computeCommandEncoder", true,
       [](const Objects& o) { o.commands.computeCommandEncoder(); }},
      {"MTLCommandBuffer::addCompletedHandler", false,
       [](const Objects& o) {
         // The handler receives a shared_ptr even though no shared_ptr owns the command buffer;
         // its get() must still be this object's address. It is read right after commit, so the
         // handler must have run by the time commit returns.
         const MTLCommandBuffer* handed = nullptr;
         o.commands.addCompletedHandler(
             [&](const std::shared_ptr<MTLCommandBuffer>& done) { handed = done.get(); });
         o.commands.commit();
         EXPECT_EQ(handed, &o.commands);
       }},
      {"MTLCommandBuffer::commit", false,
       [](const Objects& o) {
         // Completed directly after commit: on this device a commit has finished its work when it
         // returns.
         o.commands.commit();
         EXPECT_EQ(o.commands.status(), MTLCommandBufferStatusCompleted);
       }},
      {"MTLCommandBuffer::waitUntilScheduled", false,
       WaitsForTheCommit(&MTLCommandBuffer::waitUntilScheduled)},
      {"MTLCommandBuffer::waitUntilCompleted", false,
       WaitsForTheCommit(&MTLCommandBuffer::waitUntilCompleted)},
      {"MTLCommandBuffer::status", false,
       [](const Objects& o) { EXPECT_EQ(o.commands.status(), MTLCommandBufferStatusNotEnqueued); }},
      {"MTLCommandBuffer::error", false,
       [](const Objects& o) { EXPECT_EQ(o.commands.error(), nullptr); }},
  };
}

// Runs `call` on objects kept by value, then on objects kept in unique_ptrs. Either way the
// command buffer has a completed handler that logs what it is handed.
void OnEachKindOfUnownedObjects(
    const std::function<void(const Objects&, const std::vector<std::string>& log)>& call) {
  // Each byte holds its own index, so the checks read 9 at byte 9 and 63 at the last byte.
  // Declared before both scopes, it outlives the buffers built over it.
  std::vector<uint8_t> memory(kBufferLength);
  for (NSUInteger i = 0; i < kBufferLength; ++i) memory[i] = static_cast<uint8_t>(i);
  const auto run = [&](const Objects& o) {
    std::vector<std::string> log;
    // Added before the call, so a call that commits also runs this handler. `log` lives until run
    // returns, which is after the final commit in the test. Each entry records whether the handler
    // was handed this very object and the status it saw.
    o.commands.addCompletedHandler([&log, &o](const std::shared_ptr<MTLCommandBuffer>& done) {
      log.push_back(done.get() == &o.commands
                        ? "handed the buffer, status " + std::to_string(done->status())
                        : "handed another pointer");
    });
    call(o, log);
  };
  {
    SCOPED_TRACE("kept by value");
    MTLDevice device(kDeviceName);
    MTLBuffer buffer(memory.data(), kBufferLength, MTLResourceStorageModeShared, nullptr);
    // The command buffer is built directly on a queue state, since newCommandQueue on an unowned
    // device throws.
    MTLCommandBuffer commands(std::make_shared<platform::metal::internal::QueueState>());
    run({device, buffer, commands});
  }
  {
    SCOPED_TRACE("kept in a unique_ptr");
    auto device = std::make_unique<MTLDevice>(kDeviceName);
    auto buffer = std::make_unique<MTLBuffer>(memory.data(), kBufferLength,
                                              MTLResourceStorageModeShared, nullptr);
    auto commands = std::make_unique<MTLCommandBuffer>(
        std::make_shared<platform::metal::internal::QueueState>());
    // Same objects again, now on the heap behind unique_ptrs, which still leaves no shared_ptr
    // owning them.
    run({*device, *buffer, *commands});
  }
}

TEST(UnownedMetalObjectsTest, EachCallWorksOrThrowsNamingItselfAndLeavesTheObjectAsItWas) {
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    OnEachKindOfUnownedObjects([&](const Objects& o, const std::vector<std::string>& log) {
      if (!call.throws) {
        call.run(o);
      } else {
        // ADD_FAILURE is reached only when a call meant to throw returns normally.
        try {
          call.run(o);
          ADD_FAILURE() << "no exception";
        } catch (const std::bad_weak_ptr& e) {
          // Caught as what shared_from_this() throws, as a host's old catch does.
          EXPECT_NE(dynamic_cast<const platform::objc::NotOwnedBySharedPtr*>(&e), nullptr)
              << e.what();
          // rfind with position 0 is a starts-with test: the message must begin with the call's
          // name and the fixed phrase, and may go on after them.
          EXPECT_EQ(std::string(e.what()).rfind(
                        call.name + " needs an object owned by a std::shared_ptr", 0),
                    0u)
              << e.what();
        }
      }

      // Whatever the call did, the objects are as they were: the buffer holds its bytes and the
      // command buffer, if the call did not commit it, commits and tells its handler.
      ASSERT_EQ(o.buffer.length(), kBufferLength);
      EXPECT_EQ(static_cast<const uint8_t*>(o.buffer.contents())[kBufferLength - 1],
                kBufferLength - 1);
      // Commits only when the call did not, so each object is committed exactly once whatever the
      // call did.
      if (o.commands.status() == MTLCommandBufferStatusNotEnqueued) o.commands.commit();
      EXPECT_EQ(o.commands.status(), MTLCommandBufferStatusCompleted);
      // Exactly one entry: the handler ran once, was handed this command buffer, and saw it
      // already completed. A throwing call that had committed or left extra state behind would
      // change this.
      EXPECT_EQ(log, std::vector<std::string>{"handed the buffer, status " +
                                              std::to_string(MTLCommandBufferStatusCompleted)});
    });
  }
}

}  // namespace
