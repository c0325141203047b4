// The GPU layer's calls given a null pointer or an empty function: each refuses it at the call,
// naming the call and the parameter, or takes it with the meaning its header gives; and the
// object goes on working where the null would have been used (a frame through the graph, work
// on the GL thread, a texture of a buffer).
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/testing/null_argument_table.h"
#include "gpu/cf_holder.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_context.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_multi_pool.h"
#include "gpu/gpu_resources.h"
#include "gpu/image_frame.h"
#include "gpu/pellumo_graph.h"
#include "gpu/pellumo_graph_gpu_data.h"
#include "gpu/pellumo_metal_helper.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/wait_within.h"
#include "platform/foundation/xctest.h"

namespace {

using ::base::testing::Refusal;
using ::base::testing::RefusalOf;

using ::platform::foundation::WaitWithin;

// Makes a 4 by 2 'BGRA' buffer with default attributes. A failed create is flagged by the
// expectation, and the holder then adopts a null reference.
CFHolder<CVPixelBufferRef> BGRABuffer() {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(
      CVPixelBufferCreate(kCFAllocatorDefault, 4, 2, kCVPixelFormatType_32BGRA, nullptr, &raw),
      kCVReturnSuccess);
  return MakeCFHolderAdopting(raw);
}

// Records the timestamps of the packets of the observed streams.
class TimestampDelegate : public PellumoGraphDelegate {
 public:
  // Runs on a graph thread for each packet of a stream added as an any-packet output. The lock is
  // needed because the test thread reads the list through timestamps() while callbacks may still
  // append to it.
  void pellumoGraph(PellumoGraph* /*graph*/, const kaldren::Packet& packet,
                    const std::string& /*streamName*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamps_.push_back(packet.Timestamp());
  }
  // Returns a copy taken under the lock, so the caller's vector stays fixed while later callbacks
  // append.
  std::vector<kaldren::Timestamp> timestamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<kaldren::Timestamp> timestamps_;
};

// A started facade whose graph input "frames" goes straight to the delegate.
struct Facade {
  // The config has only the graph input "frames". addFrameOutputStream puts a callback node on
  // that same name, so each packet sent in reaches the delegate as an any-packet with no node
  // between. The output stream has to be added before startWithError, because the start
  // initializes the graph from the config that the call edits.
  Facade() {
    pellumo::CalculatorGraphConfig config;
    config.add_input_stream("frames");
    graph = PellumoGraph::initWithGraphConfig(config);
    graph->addFrameOutputStream("frames", KLDPacketTypeAnyPacket);
    graph->setDelegate(delegate);
    std::shared_ptr<NSError> error;
    // A failed start fails the test here. The error it fills in is not printed.
    EXPECT_TRUE(graph->startWithError(&error));
  }
  // Closes the inputs and waits for the run: what reached the delegate is then all there is.
  std::vector<kaldren::Timestamp> Finish() {
    // Closing every input lets the run end. Without it, waitUntilDoneWithError would block while
    // "frames" is still open, and WaitWithin reports that wait under its label.
    EXPECT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
    EXPECT_TRUE(WaitWithin("waitUntilDoneWithError to return",
                           [&] { return graph->waitUntilDoneWithError(nullptr); }));
    // Once the run is done no callback runs any more, so this copy holds every timestamp
    // delivered.
    return delegate->timestamps();
  }

  // Held here because the graph keeps only a weak reference to its delegate. Without this owner,
  // packets would reach no receiver.
  std::shared_ptr<TimestampDelegate> delegate = std::make_shared<TimestampDelegate>();
  // Built in the constructor, after the delegate member above it.
  std::shared_ptr<PellumoGraph> graph;
  // The valid buffer sent after a refusal, to show that the same call still works.
  CFHolder<CVPixelBufferRef> buffer = BGRABuffer();
};

// A context with a thread of its own and no shared context. When creation fails, the expectation
// prints the status and null comes back.
std::shared_ptr<pellumo::GlContext> ContextWithThread() {
  auto context = pellumo::GlContext::Create(nullptr, /*create_thread=*/true);
  EXPECT_TRUE(context.ok()) << context.status();
  return context.ok() ? *context : nullptr;
}

// Whether work still runs in `context`.
bool RunsWork(pellumo::GlContext& context) {
  // Set on the context's thread by the job. The status and the flag are both required: an OK
  // status alone would not show that the job ran.
  bool ran = false;
  const absl::Status status = context.Run([&ran] {
    ran = true;
    return absl::OkStatus();
  });
  return status.ok() && ran;
}

// Each row names a call, gives the refusal text it expects (empty when the null is allowed), and
// gives a run function that returns the text actually seen.
class GpuNullArgumentTest : public ::testing::TestWithParam<::base::testing::NullArgumentRow> {
 protected:
  // The facade's waits are for the main thread only under a test harness.
  void SetUp() override { platform::foundation::SetXCTestLoaded(true); }
  // Restores the flag so that later tests do not inherit the harness exception for main-thread
  // waits.
  void TearDown() override { platform::foundation::SetXCTestLoaded(false); }
};

TEST_P(GpuNullArgumentTest, RefusedAtTheCallOrAllowedAndTheObjectGoesOnWorking) {
  // A row passes only when the text its run returns matches its expected refusal exactly.
  EXPECT_EQ(GetParam().run(), GetParam().refusal);
}

const std::vector<::base::testing::NullArgumentRow>& Rows() {
  // Built once and never destroyed, so the rows stay valid at exit whatever the order of static
  // destruction.
  static const auto* rows = new std::vector<::base::testing::NullArgumentRow>{
      {"PellumoGraph::sendPixelBuffer",
       "PellumoGraph::sendPixelBuffer: imageBuffer must not be null",
       [] {
         // Each run builds its own started graph, so the rows do not share timestamps or
         // delegates.
         Facade facade;
         std::string refusal = RefusalOf([&] {
           facade.graph->sendPixelBuffer(nullptr, "frames", KLDPacketTypeGpuBuffer,
                                         kaldren::Timestamp(1));
         });
         // The same timestamp is still free: nothing went in.
         EXPECT_TRUE(facade.graph->sendPixelBuffer(*facade.buffer, "frames", KLDPacketTypeGpuBuffer,
                                                   kaldren::Timestamp(1)));
         // Only timestamp 1 reached the delegate, so the refused null produced no packet at all.
         EXPECT_EQ(facade.Finish(), std::vector<kaldren::Timestamp>{kaldren::Timestamp(1)});
         return refusal;
       }},
      {"PellumoGraph::sendPixelBuffer at the automatic timestamp",
       "PellumoGraph::sendPixelBuffer: imageBuffer must not be null",
       [] {
         Facade facade;
         std::string refusal = RefusalOf([&] {
           facade.graph->sendPixelBuffer(nullptr, "frames", KLDPacketTypeImageFrameRGBA);
         });
         // The automatic timestamp did not move on for the refused frame.
         EXPECT_TRUE(
             facade.graph->sendPixelBuffer(*facade.buffer, "frames", KLDPacketTypeImageFrameRGBA));
         // The first automatic timestamp is Min. Had the refused call advanced it, the frame
         // delivered here would carry Min plus one.
         EXPECT_EQ(facade.Finish(), std::vector<kaldren::Timestamp>{kaldren::Timestamp::Min()});
         return refusal;
       }},
      {"PellumoGraph::packetWithPixelBuffer",
       "PellumoGraph::packetWithPixelBuffer: imageBuffer must not be null",
       [] {
         Facade facade;
         // The 'BGRA' image-frame kind reads the buffer, so a null one is refused.
         std::string refusal = RefusalOf(
             [&] { facade.graph->packetWithPixelBuffer(nullptr, KLDPacketTypeImageFrameBGRA); });
         // A kind that does not read the buffer takes a null one.
         EXPECT_TRUE(
             facade.graph->packetWithPixelBuffer(nullptr, KLDPacketTypeAnyPacket).IsEmpty());
         // A real buffer as a GPU buffer gives a non-empty packet. Only the refused call failed.
         EXPECT_FALSE(
             facade.graph->packetWithPixelBuffer(*facade.buffer, KLDPacketTypeGpuBuffer).IsEmpty());
         // Called only to end the run before the facade goes. Nothing was sent, so its result is
         // not checked.
         facade.Finish();
         return refusal;
       }},
      {"GlContext::Run", "GlContext::Run: gl_func must not be empty",
       [] {
         std::shared_ptr<pellumo::GlContext> context = ContextWithThread();
         // Refusal is the form for calls that return a status. RefusalOf, used elsewhere, is for
         // calls that return nothing.
         std::string refusal = Refusal([&] { return context->Run(nullptr); });
         EXPECT_TRUE(RunsWork(*context));
         return refusal;
       }},
      {"GlContext::RunWithoutWaiting", "GlContext::RunWithoutWaiting: gl_func must not be empty",
       [] {
         std::shared_ptr<pellumo::GlContext> context = ContextWithThread();
         std::string refusal = RefusalOf([&] { context->RunWithoutWaiting(nullptr); });
         // The context's thread runs its jobs in order: a job behind a queued empty one would
         // never run.
         std::promise<void> ran;
         std::future<void> ran_future = ran.get_future();
         context->RunWithoutWaiting([&ran] { ran.set_value(); });
         // The promise is fulfilled on the context's thread. WaitWithin reports the wait under its
         // label if the job never ran.
         WaitWithin("the queued GL job", [&] { ran_future.wait(); });
         EXPECT_TRUE(RunsWork(*context));
         return refusal;
       }},
      {"GlContextExecutor::GlContextExecutor",
       "GlContextExecutor::GlContextExecutor: gl_context must not be null",
       [] { return RefusalOf([] { pellumo::GlContextExecutor executor(nullptr); }); }},
      {"GlContextExecutor::Schedule", "GlContextExecutor::Schedule: task must not be empty",
       [] {
         // A context with no thread of its own. The expectation below shows that Schedule has run
         // the task by the time it returns.
         auto context = pellumo::GlContext::Create(nullptr, /*create_thread=*/false);
         EXPECT_TRUE(context.ok());
         // The executor gets a raw pointer. The StatusOr that owns the context is a local that
         // outlives the executor.
         pellumo::GlContextExecutor executor(context->get());
         std::string refusal = RefusalOf([&] { executor.Schedule(nullptr); });
         bool ran = false;
         executor.Schedule([&ran] { ran = true; });
         EXPECT_TRUE(ran);
         return refusal;
       }},
      {"GlGpuResources::GlGpuResources",
       "GlGpuResources::GlGpuResources: gl_context must not be null",
       [] { return RefusalOf([] { pellumo::GlGpuResources resources(nullptr); }); }},
      {"GlCalculatorHelper::RunInGlContext",
       "GlCalculatorHelper::RunInGlContext: gl_func must not be empty",
       [] {
         // Declared before the helper, so the resources outlive the helper that uses them.
         std::shared_ptr<pellumo::GlGpuResources> resources =
             pellumo::GlGpuResources::CreateGpuResourcesOrDie();
         pellumo::GlCalculatorHelper helper;
         helper.InitializeForTest(resources.get());
         std::string refusal = Refusal([&] { return helper.RunInGlContext(nullptr); });
         // The form for a function without a status wraps it: an empty one is refused too.
         EXPECT_EQ(Refusal([&] { return helper.RunInGlContext(std::function<void()>()); }),
                   refusal);
         bool ran = false;
         EXPECT_TRUE(helper.RunInGlContext([&ran] { ran = true; }).ok());
         EXPECT_TRUE(ran);
         return refusal;
       }},
      {"PellumoGraphGPUData::initWithContext",
       "PellumoGraphGPUData::initWithContext: glContext must not be null",
       [] {
         // A valid pool, so the null context is the only argument that can be refused.
         pellumo::GpuBufferMultiPool pool;
         return RefusalOf([&] { PellumoGraphGPUData::initWithContext(nullptr, &pool); });
       }},
      {"PellumoGraphGPUData::PellumoGraphGPUData",
       "PellumoGraphGPUData::PellumoGraphGPUData: pool must not be null",
       [] {
         // A valid context, so the null pool is the only argument that can be refused.
         std::shared_ptr<pellumo::GlContext> context = ContextWithThread();
         return RefusalOf([&] { PellumoGraphGPUData data(context.get(), nullptr); });
       }},
      {"PellumoMetalHelper::PellumoMetalHelper",
       "PellumoMetalHelper::PellumoMetalHelper: gpu_shared must not be null",
       [] { return RefusalOf([] { PellumoMetalHelper helper(nullptr); }); }},
      {"PellumoMetalHelper::initWithGpuResources (allowed: no helper)", "",
       [] {
         // These factories take a null and return no helper rather than refusing. The row's empty
         // expected text matches the empty string returned.
         EXPECT_EQ(PellumoMetalHelper::initWithGpuResources(nullptr), nullptr);
         EXPECT_EQ(PellumoMetalHelper::initWithGpuSharedData(nullptr), nullptr);
         pellumo::GpuSharedData no_resources{std::shared_ptr<pellumo::GpuResources>()};
         // Shared data whose resources pointer is empty also yields no helper.
         EXPECT_EQ(PellumoMetalHelper::initWithGpuSharedData(&no_resources), nullptr);
         return std::string();
       }},
      {"PellumoMetalHelper::metalTextureWithGpuBuffer",
       "PellumoMetalHelper::metalTextureWithGpuBuffer: gpuBuffer must not be null",
       [] {
         std::shared_ptr<pellumo::GlGpuResources> resources =
             pellumo::GlGpuResources::CreateGpuResourcesOrDie();
         std::shared_ptr<PellumoMetalHelper> helper =
             PellumoMetalHelper::initWithGpuResources(resources.get());
         std::string refusal = RefusalOf([&] { helper->metalTextureWithGpuBuffer(nullptr); });
         // The copying method is refused under its own name, not under the name of the method
         // above.
         EXPECT_EQ(RefusalOf([&] { helper->copyCVMetalTextureWithGpuBuffer(nullptr); }),
                   "PellumoMetalHelper::copyCVMetalTextureWithGpuBuffer: gpuBuffer must not be "
                   "null");
         // A fresh 'BGRA' buffer, showing that the helper still makes textures after the refusal.
         const pellumo::GpuBuffer buffer(BGRABuffer());
         EXPECT_NE(helper->metalTextureWithGpuBuffer(&buffer), nullptr);
         return refusal;
       }},
      {"ImageFrame::AdoptPixelData", "ImageFrame::AdoptPixelData: deleter must not be empty",
       [] {
         kaldren::ImageFrame frame;
         // Static, so the storage outlives the frame. Eight bytes are exactly 2 RGBA pixels in 1
         // row with an 8-byte step.
         static uint8_t pixels[8];
         std::string refusal = RefusalOf(
             [&] { frame.AdoptPixelData(pellumo::ImageFormat::RGBA8, 2, 1, 8, pixels, nullptr); });
         // A refused adopt leaves the frame as it was: format UNKNOWN and width 0.
         EXPECT_EQ(frame.Format(), pellumo::ImageFormat::UNKNOWN);
         EXPECT_EQ(frame.Width(), 0);
         // With the kNone deleter the frame does not free the pixels, which suits a static array.
         frame.AdoptPixelData(pellumo::ImageFormat::RGBA8, 2, 1, 8, pixels,
                              kaldren::ImageFrame::PixelDataDeleter::kNone);
         // The frame points at the array itself rather than a copy of it.
         EXPECT_EQ(frame.PixelData(), pixels);
         return refusal;
       }},
      {"ImageFrame::ImageFrame", "ImageFrame::ImageFrame: deleter must not be empty",
       [] {
         // Static for the same reason as above: the pixels must outlive any frame built on them.
         static uint8_t pixels[8];
         return RefusalOf([] {
           kaldren::ImageFrame frame(pellumo::ImageFormat::RGBA8, 2, 1, 8, pixels, nullptr);
         });
       }},
  };
  // Returned by reference. ValuesIn copies the rows into the test parameters.
  return *rows;
}

// NullArgumentRowName gives each instance a test name built from its row.
INSTANTIATE_TEST_SUITE_P(Calls, GpuNullArgumentTest, ::testing::ValuesIn(Rows()),
                         ::base::testing::NullArgumentRowName);

}  // namespace
