// Command buffers and compute encoders of the CPU Metal device.

#include "platform/metal/command_buffer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"
#include "platform/metal/metal.h"

namespace {

using ::platform::foundation::WaitWithin;
using platform::metal::ArgumentTable;
using platform::metal::ComputeGrid;
using platform::metal::float4;

// The registered kernel is a captureless callback, so it can only reach the fixture's log through
// this pointer. SetUp points it at log_ and TearDown clears it, so the kernel may only run while a
// test is active.
std::vector<std::string>* g_log = nullptr;

// "logValues" appends "kernel <bytes 0> <first int of buffer 1> <grid>" to the log.
constexpr char kKernelSource[] = "kernel void logValues(constant int& a [[buffer(0)]], device int* b [[buffer(1)]]);";

// Registration runs during static initialisation, so the source text is already known when a test
// passes it to newLibraryWithSource. The kernel reads one int through buffer slot 0 and one
// through slot 1, then logs them with the grid's thread and threadgroup sizes.
[[maybe_unused]] const bool kRegistered = platform::metal::RegisterShaderLibrary(
    kKernelSource, {platform::metal::KernelShader("logValues", [](const ComputeGrid& grid, const ArgumentTable& args) {
      g_log->push_back("kernel " + std::to_string(*static_cast<const int*>(args.buffer(0))) + " " +
                       std::to_string(*static_cast<const int*>(args.buffer(1))) + " threads " +
                       std::to_string(grid.threads.width) + "x" + std::to_string(grid.threads.height) +
                       " groups " + std::to_string(grid.threadgroups.width) + "x" +
                       std::to_string(grid.threadgroups.height));
    })});

class CommandBufferTest : public testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }

  // Builds the pipeline the way a caller would: first the library for kKernelSource, then a
  // compute pipeline from its logValues function. The error is filled in but never inspected here.
  std::shared_ptr<MTLComputePipelineState> KernelPipeline() {
    std::shared_ptr<NSError> error;
    auto library = device_->newLibraryWithSource(kKernelSource, nullptr, &error);
    return device_->newComputePipelineStateWithFunction(library->newFunctionWithName("logValues"), &error);
  }

  std::vector<std::string> log_;
  // queue_ is made from device_, and members are initialised in declaration order, so device_ has
  // to stay declared above queue_.
  std::shared_ptr<MTLDevice> device_ = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue_ = device_->newCommandQueue();
};

TEST_F(CommandBufferTest, CommitRunsEncodersInOrderThenTheCompletedHandlers) {
  auto commands = queue_->commandBuffer();
  EXPECT_EQ(commands->status(), MTLCommandBufferStatusNotEnqueued);
  auto values = device_->newBufferWithLength(sizeof(int), 0);

  auto first = commands->computeCommandEncoder();
  first->dispatchTask([this] { log_.push_back("task a"); });
  first->setComputePipelineState(KernelPipeline());
  first->setBuffer(values, 0, 1);
  int inline_value = 1;
  first->setBytes(&inline_value, sizeof(int), 0);
  // Three by two groups of four by eight threads each log threads 12x16 (3*4 and 2*8) and groups
  // 3x2.
  first->dispatchThreadgroups(MTLSizeMake(3, 2, 1), MTLSizeMake(4, 8, 1));
  inline_value = 2;  // inline bytes are copied when set: this dispatch sees 2, the first one 1
  first->setBytes(&inline_value, sizeof(int), 0);
  // The expected log line is threads 10x3 groups 3x2. The group count is rounded up per axis: ten
  // threads in rows of four need three groups, and three threads in columns of two need two.
  first->dispatchThreads(MTLSizeMake(10, 3, 1), MTLSizeMake(4, 2, 1));
  first->dispatchThreads(MTLSizeMake(0, 3, 1), MTLSizeMake(4, 2, 1));  // empty grid: nothing runs
  first->endEncoding();

  // A render pass between two compute passes; its one pixel logs when it is drawn.
  auto target = device_->newTextureWithDescriptor(
      MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA8Unorm, 1, 1, false));
  auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
  pass->colorAttachments()[0].setTexture(target);
  pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
  auto render = commands->renderCommandEncoderWithDescriptor(pass);
  ASSERT_NE(render, nullptr);
  render->setRenderPipelineState(std::make_shared<MTLRenderPipelineState>(
      "logging",
      [](uint32_t vid, const ArgumentTable&) {
        // The triangle (-1,1), (3,1), (-1,-3) covers the whole clip square from -1 to 1. The one
        // pixel's centre is therefore inside it, and the fragment function runs once.
        const float4 corners[3] = {{-1, 1, 0, 1}, {3, 1, 0, 1}, {-1, -3, 0, 1}};
        platform::metal::VertexOut out;
        out.position = corners[vid];
        return out;
      },
      [this](const platform::metal::FragmentIn&, const ArgumentTable&) {
        log_.push_back("fragment");
        return float4{0, 1, 0, 1};
      },
      MTLPixelFormatRGBA8Unorm));
  render->drawPrimitives(MTLPrimitiveTypeTriangle, 0, 3);
  render->endEncoding();

  auto second = commands->computeCommandEncoder();
  // The task captures the shared_ptr, so it keeps the buffer alive. It logs the status seen while
  // the work is running, which the test expects to be Scheduled.
  second->dispatchTask([this, commands] {
    log_.push_back("task b while " + std::to_string(commands->status()));
  });
  second->endEncoding();

  // The test expects completed handlers to run after all encoded work, in the order they were
  // added, and to see the buffer already marked Completed.
  commands->addCompletedHandler([this](const std::shared_ptr<MTLCommandBuffer>& done) {
    log_.push_back("handler 1 status " + std::to_string(done->status()));
  });
  commands->addCompletedHandler([this](const std::shared_ptr<MTLCommandBuffer>&) { log_.push_back("handler 2"); });

  *static_cast<int*>(values->contents()) = 7;  // buffers are read when the work runs
  // Encoding only records work. Both kernel lines later report the 7 written above, not the value
  // the buffer held when setBuffer was called.
  EXPECT_TRUE(log_.empty()) << "encoding runs nothing";
  commands->commit();
  commands->waitUntilCompleted();

  // The expected order follows the encoding order across all three passes. The empty-grid dispatch
  // adds no line, then the handlers come last.
  const std::vector<std::string> expected = {
      "task a",
      "kernel 1 7 threads 12x16 groups 3x2",
      "kernel 2 7 threads 10x3 groups 3x2",
      "fragment",
      "task b while " + std::to_string(MTLCommandBufferStatusScheduled),
      "handler 1 status " + std::to_string(MTLCommandBufferStatusCompleted),
      "handler 2",
  };
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(commands->status(), MTLCommandBufferStatusCompleted);
  // The clear and the fragment's green output leave the single texel at (0, 1, 0, 1).
  EXPECT_EQ(target->readTexel(0, 0), (float4{0, 1, 0, 1}));
}

TEST_F(CommandBufferTest, WaitUntilCompletedReturnsOnAnotherThreadAfterTheHandlers) {
  auto commands = queue_->commandBuffer();
  int result = 0;
  bool handled = false;
  auto compute = commands->computeCommandEncoder();
  compute->dispatchTask([&result] { result = 42; });
  compute->endEncoding();
  commands->addCompletedHandler([&handled](const std::shared_ptr<MTLCommandBuffer>&) { handled = true; });

  int seen_result = 0;
  bool seen_handled = false;
  // The waiter may call waitUntilCompleted before commit has been called. It must still block
  // until the whole commit, handlers included, has finished.
  std::thread waiter([&] {
    commands->waitUntilCompleted();
    seen_result = result;
    seen_handled = handled;
  });
  commands->commit();
  // The join runs under WaitWithin, so the test expects it to finish rather than hang.
  WaitWithin("waitUntilCompleted to return", [&] { waiter.join(); });
  EXPECT_EQ(seen_result, 42);
  EXPECT_TRUE(seen_handled);
}

TEST_F(CommandBufferTest, CommandBuffersOfOneQueueCommittedFromManyThreadsRunOneAtATime) {
  int active = 0, most_active = 0, total = 0;  // plain ints: the queue must serialise the tasks
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto commands = queue_->commandBuffer();
        auto compute = commands->computeCommandEncoder();
        // The first task raises active and records its peak, and the second lowers it again. If
        // tasks from two buffers overlapped, most_active would go above 1.
        compute->dispatchTask([&] { most_active = std::max(most_active, ++active); });
        compute->dispatchTask([&] {
          ++total;
          --active;
        });
        compute->endEncoding();
        commands->commit();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads commit 25 buffers each, so 100 in total. No buffer is waited on, so this check
  // relies on every commit having run its work before the threads are joined.
  EXPECT_EQ(total, 100);
  EXPECT_EQ(most_active, 1);
}

// Encoded work or a completed handler may let go of the last reference to its command buffer;
// the commit still runs the rest of the work and every handler on a live buffer, which goes
// once commit returns.
TEST_F(CommandBufferTest, CommitOutlivesWorkOrAHandlerThatLetsGoOfTheBuffer) {
  for (const bool in_handler : {false, true}) {
    SCOPED_TRACE(in_handler ? "a completed handler lets go" : "a task lets go");
    log_.clear();
    auto commands = queue_->commandBuffer();
    std::weak_ptr<MTLCommandBuffer> weak = commands;
    // let_go resets the test's last owning pointer (the encoder's was dropped below). The log then
    // records whether the buffer was already destroyed at that moment. The expected "let go" shows
    // that commit keeps the buffer alive while it is still running.
    auto let_go = [&] {
      commands.reset();
      log_.push_back(weak.expired() ? "let go of a destroyed buffer" : "let go");
    };
    auto compute = commands->computeCommandEncoder();
    compute->dispatchTask([&] {
      if (!in_handler) let_go();
    });
    compute->dispatchTask([this] { log_.push_back("task 2"); });
    compute->endEncoding();
    compute.reset();  // an encoder holds its buffer too
    commands->addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>&) {
      if (in_handler) let_go();
    });
    commands->addCompletedHandler([this](const std::shared_ptr<MTLCommandBuffer>& done) {
      log_.push_back("handler 2 status " + std::to_string(done->status()));
    });

    // Calling commit through a plain reference means the call itself holds no owning pointer. The
    // buffer is kept alive only by what commit does internally.
    MTLCommandBuffer& buffer = *commands;
    buffer.commit();

    const std::string completed =
        "handler 2 status " + std::to_string(MTLCommandBufferStatusCompleted);
    // When the first task lets go, its line comes before task 2. When a handler lets go, its line
    // comes after task 2. In both cases handler 2 still sees Completed.
    EXPECT_EQ(log_, in_handler ? (std::vector<std::string>{"task 2", "let go", completed})
                               : (std::vector<std::string>{"let go", "task 2", completed}));
    EXPECT_TRUE(weak.expired()) << "the buffer outlived its commit";
  }
}

// Nothing can let go of a command buffer no shared_ptr owns (here one on the stack): its commit
// goes through all the same and hands each completed handler the buffer itself.
TEST_F(CommandBufferTest, ABufferNoSharedPtrOwnsCommitsAndTellsItsHandlers) {
  // The buffer is built directly from a fresh queue state, with no device or queue object behind
  // it.
  MTLCommandBuffer buffer(std::make_shared<platform::metal::internal::QueueState>());
  for (const std::string name : {"handler 1", "handler 2"}) {
    buffer.addCompletedHandler(
        [this, &buffer, name](const std::shared_ptr<MTLCommandBuffer>& done) {
          // Each handler checks that it was handed this very stack object, and logs its status
          // only in that case.
          log_.push_back(name + (done.get() == &buffer ? " status " + std::to_string(done->status())
                                                       : " handed another pointer"));
        });
  }

  buffer.commit();

  const std::string completed = " status " + std::to_string(MTLCommandBufferStatusCompleted);
  EXPECT_EQ(log_, (std::vector<std::string>{"handler 1" + completed, "handler 2" + completed}));
  EXPECT_EQ(buffer.status(), MTLCommandBufferStatusCompleted);
}

TEST_F(CommandBufferTest, MisuseStopsTheProcess) {
  // The threadsafe death-test style runs each death statement in a freshly started copy of the
  // test binary. That avoids forking a process that other threads may be using.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto commands = queue_->commandBuffer();
        commands->commit();
        commands->commit();
      },
      "commit called twice");
  EXPECT_DEATH(
      {
        auto commands = queue_->commandBuffer();
        auto open = commands->computeCommandEncoder();
        commands->commit();
      },
      "commit with a command encoder still open");
  EXPECT_DEATH(
      {
        auto commands = queue_->commandBuffer();
        auto open = commands->computeCommandEncoder();
        commands->computeCommandEncoder();
      },
      "a command encoder is still open");
  EXPECT_DEATH(
      {
        auto commands = queue_->commandBuffer();
        commands->commit();
        commands->addCompletedHandler([](const std::shared_ptr<MTLCommandBuffer>&) {});
      },
      "addCompletedHandler after commit");
  // The encoder is a temporary, and the dispatch happens before any setComputePipelineState call,
  // so the process dies at the dispatch.
  EXPECT_DEATH(
      {
        auto commands = queue_->commandBuffer();
        commands->computeCommandEncoder()->dispatchThreads(MTLSizeMake(1, 1, 1), MTLSizeMake(1, 1, 1));
      },
      "dispatch without a compute pipeline state");
}

}  // namespace
