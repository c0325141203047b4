/*
 * The CPU Metal device records commands and runs them when a command buffer is committed. Each
 * encoder turns its calls into closures that capture their state by value, and appends them to its
 * command buffer's single work list. The buffer allows only one open encoder at a time, from
 * OpenEncoder until endEncoding. commit swaps the work list out and runs it under its queue's
 * execution mutex. It then marks the buffer Completed and calls the completed handlers. The status
 * moves from NotEnqueued through Committed and Scheduled to Completed, and waiters wake on the
 * changed_ condition.
 */
#include "platform/metal/command_buffer.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "platform/metal/buffer.h"
#include "platform/metal/rasterizer.h"
#include "platform/metal/texture.h"
#include "platform/objc/shared_self.h"

using platform::metal::ArgumentTable;
using platform::metal::ComputeGrid;
using platform::metal::FragmentIn;
using platform::metal::VertexOut;

MTLRenderPassColorAttachmentDescriptor& MTLRenderPassColorAttachmentDescriptorArray::operator[](size_t index) {
  // Aborts on an index of 8 or more instead of reading past the array.
  CHECK(index < kCount) << "colour attachment " << index << " beyond " << kCount - 1;
  return attachments_[index];
}

const MTLRenderPassColorAttachmentDescriptor& MTLRenderPassColorAttachmentDescriptorArray::operator[](
    size_t index) const {
  CHECK(index < kCount) << "colour attachment " << index << " beyond " << kCount - 1;
  return attachments_[index];
}

// ---- Encoders ----

MTLCommandEncoder::MTLCommandEncoder(std::shared_ptr<MTLCommandBuffer> command_buffer,
                                     const char* call)
    : command_buffer_(std::move(command_buffer)) {
  // Checked after the move into command_buffer_, so the check sees the pointer the encoder keeps.
  platform::objc::RequireArgument(command_buffer_, call, "command_buffer");
}

void MTLCommandEncoder::endEncoding() {
  CHECK(!ended_) << "endEncoding called twice";
  ended_ = true;
  // Clears the buffer's open flag, which both the next OpenEncoder and commit require.
  command_buffer_->CloseEncoder();
}

void MTLCommandEncoder::Append(std::function<void()> work) {
  CHECK(!ended_) << "encoding after endEncoding";
  // Every encoder of one buffer feeds the same list, so render and compute passes run in the order
  // they were encoded.
  command_buffer_->Append(std::move(work));
}

MTLRenderCommandEncoder::MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> command_buffer,
                                                 const MTLRenderPassDescriptor& pass)
    : MTLCommandEncoder(std::move(command_buffer),
                        "MTLRenderCommandEncoder::MTLRenderCommandEncoder"),
      target_(platform::objc::RequireArgument(pass.colorAttachments()[0].texture(),
                                              "MTLRenderCommandEncoder::MTLRenderCommandEncoder",
                                              "pass.colorAttachments()[0].texture")) {
  // Each attachment with a texture and load action Clear gets a clear recorded now, ahead of any
  // draw on this encoder, so it runs first at commit.
  for (size_t i = 0; i < MTLRenderPassColorAttachmentDescriptorArray::kCount; ++i) {
    const MTLRenderPassColorAttachmentDescriptor& attachment = pass.colorAttachments()[i];
    if (attachment.texture() == nullptr || attachment.loadAction() != MTLLoadActionClear) continue;
    const MTLClearColor c = attachment.clearColor();
    // The texture is captured by shared_ptr, so it stays alive until the work runs; the double
    // clear colour is narrowed to float here.
    Append([texture = attachment.texture(),
            color = platform::metal::float4{static_cast<float>(c.red), static_cast<float>(c.green),
                                            static_cast<float>(c.blue), static_cast<float>(c.alpha)}] {
      // The colour is encoded once into a row of texels, which is copied to every row.
      const int bytes_per_pixel = texture->formatInfo().bytes_per_pixel;
      std::vector<uint8_t> row(texture->width() * bytes_per_pixel);
      platform::metal::EncodeTexel(texture->formatInfo(), color, row.data());
      // Copies the first encoded texel into every later slot; a width of 3 at 4 bytes per pixel
      // fills offsets 4 and 8 of a 12-byte row.
      for (size_t offset = bytes_per_pixel; offset < row.size(); offset += bytes_per_pixel) {
        std::memcpy(row.data() + offset, row.data(), bytes_per_pixel);
      }
      for (NSUInteger y = 0; y < texture->height(); ++y) {
        // Rows are addressed one by one through texelAddress, so any padding between rows
        // (bytesPerRow beyond the row's bytes) is left untouched.
        std::memcpy(texture->texelAddress(0, y), row.data(), row.size());
      }
    });
  }
}

void MTLRenderCommandEncoder::drawPrimitives(MTLPrimitiveType primitiveType, NSUInteger vertexStart,
                                             NSUInteger vertexCount) {
  // These checks run at encode time, so a bad draw aborts at the call instead of at commit.
  CHECK(primitiveType == MTLPrimitiveTypeTriangle) << "only triangle lists are drawn, not type " << primitiveType;
  CHECK(pipeline_ != nullptr) << "drawPrimitives without a render pipeline state";
  CHECK(pipeline_->colorPixelFormat() == target_->pixelFormat())
      << "pipeline colour format " << pipeline_->colorPixelFormat() << " differs from the attachment's "
      << target_->pixelFormat();
  // The pipeline, target and argument tables are copied as they are now, so set calls made after
  // this draw do not change it.
  Append([pipeline = pipeline_, target = target_, vertex_arguments = vertex_arguments_,
          fragment_arguments = fragment_arguments_, vertexStart, vertexCount] {
    std::vector<VertexOut> vertices(vertexCount);
    for (NSUInteger i = 0; i < vertexCount; ++i) {
      // Vertex ids count from vertexStart: a start of 6 with 3 vertices calls the vertex function
      // with 6, 7 and 8.
      vertices[i] = pipeline->vertexFunction()(static_cast<uint32_t>(vertexStart + i), vertex_arguments);
    }
    // The rasteriser only hands out pixels inside the target, so colours are stored straight to
    // their texels, without writeTexel's bounds check.
    const platform::metal::FragmentFunctionImpl& fragment = pipeline->fragmentFunction();
    const auto encode = target->formatInfo().encode;
    uint8_t* const texels = target->texelAddress(0, 0);
    const NSUInteger bytes_per_row = target->bytesPerRow();
    const int bytes_per_pixel = target->formatInfo().bytes_per_pixel;
    const auto shade = [&](int x, int y, const FragmentIn& in) {
      // A pixel's address is y * bytes_per_row + x * bytes_per_pixel; x 2, y 1 at 4 bytes per
      // pixel with 256-byte rows writes at byte 264.
      encode(fragment(in, fragment_arguments), texels + y * bytes_per_row + x * bytes_per_pixel);
    };
    // A fragment function with a span form shades a row's run of pixels per call.
    const platform::metal::FragmentSpanImpl& fragment_span = pipeline->fragmentSpanFunction();
    const auto shade_span = [&](platform::metal::FragmentSpan& span) {
      span.texels = texels + span.y * bytes_per_row + span.x * bytes_per_pixel;
      span.format = &target->formatInfo();
      fragment_span(span, fragment_arguments);
    };
    const int width = static_cast<int>(target->width()), height = static_cast<int>(target->height());
    // Whole triangles only: 7 vertices give triangles starting at 0 and 3, and vertex 6 is
    // dropped.
    for (NSUInteger i = 0; i + 3 <= vertexCount; i += 3) {
      // The span path is chosen whenever the pipeline has a span function; otherwise each pixel is
      // shaded on its own.
      if (fragment_span) {
        platform::metal::internal::RasterizeTriangleSpans(vertices[i], vertices[i + 1], vertices[i + 2], width,
                                                          height, shade_span);
      } else {
        platform::metal::internal::RasterizeTriangle(vertices[i], vertices[i + 1], vertices[i + 2], width, height,
                                                     shade);
      }
    }
  });
}

void MTLComputeCommandEncoder::dispatchThreadgroups(MTLSize threadgroupsPerGrid, MTLSize threadsPerThreadgroup) {
  // The grid's thread count is the product per dimension: 4×2×1 groups of 8×8×1 threads give
  // 32×16×1 threads.
  DispatchGrid(ComputeGrid{threadgroupsPerGrid, threadsPerThreadgroup,
                           MTLSize{threadgroupsPerGrid.width * threadsPerThreadgroup.width,
                                   threadgroupsPerGrid.height * threadsPerThreadgroup.height,
                                   threadgroupsPerGrid.depth * threadsPerThreadgroup.depth}});
}

void MTLComputeCommandEncoder::dispatchThreads(MTLSize threadsPerGrid, MTLSize threadsPerThreadgroup) {
  const auto groups = [](NSUInteger threads, NSUInteger per_group) {
    // Rounds up, so 100 threads in groups of 32 need 4 groups; a group size of 0 gives 0 groups
    // instead of dividing by zero.
    return per_group == 0 ? 0 : (threads + per_group - 1) / per_group;
  };
  DispatchGrid(ComputeGrid{MTLSize{groups(threadsPerGrid.width, threadsPerThreadgroup.width),
                                   groups(threadsPerGrid.height, threadsPerThreadgroup.height),
                                   groups(threadsPerGrid.depth, threadsPerThreadgroup.depth)},
                           threadsPerThreadgroup, threadsPerGrid});
}

void MTLComputeCommandEncoder::DispatchGrid(const ComputeGrid& grid) {
  CHECK(pipeline_ != nullptr) << "dispatch without a compute pipeline state";
  // The pipeline check comes first, so a grid with a zero dimension still aborts without a
  // pipeline; otherwise it appends nothing.
  if (grid.threads.width == 0 || grid.threads.height == 0 || grid.threads.depth == 0) return;
  // The kernel is called once with the whole grid and the argument table copied at dispatch time.
  Append([pipeline = pipeline_, arguments = arguments_, grid] { pipeline->kernel()(grid, arguments); });
}

void MTLComputeCommandEncoder::dispatchTask(std::function<void()> task) {
  platform::objc::RequireArgument(task, "MTLComputeCommandEncoder::dispatchTask", "task");
  Append(std::move(task));
}

// ---- Command buffer ----

std::shared_ptr<MTLRenderCommandEncoder> MTLCommandBuffer::renderCommandEncoderWithDescriptor(
    const std::shared_ptr<MTLRenderPassDescriptor>& descriptor) {
  // The encoder keeps its buffer; an unowned buffer throws before an encoder is marked open.
  std::shared_ptr<MTLCommandBuffer> self =
      platform::objc::OwnedSelf(this, "MTLCommandBuffer::renderCommandEncoderWithDescriptor");
  // A null pass returns before OpenEncoder, so the buffer stays free for another encoder.
  if (descriptor == nullptr || descriptor->colorAttachments()[0].texture() == nullptr) return nullptr;
  // Marked open before the encoder exists; a second open, or an open on a committed buffer, aborts
  // here.
  OpenEncoder();
  return std::make_shared<MTLRenderCommandEncoder>(std::move(self), *descriptor);
}

std::shared_ptr<MTLComputeCommandEncoder> MTLCommandBuffer::computeCommandEncoder() {
  std::shared_ptr<MTLCommandBuffer> self =
      platform::objc::OwnedSelf(this, "MTLCommandBuffer::computeCommandEncoder");
  OpenEncoder();
  return std::make_shared<MTLComputeCommandEncoder>(std::move(self));
}

void MTLCommandBuffer::OpenEncoder() {
  base::MutexLock lock(&mutex_);
  CHECK(status_ == MTLCommandBufferStatusNotEnqueued) << "encoding into a committed command buffer";
  CHECK(!encoder_open_) << "a command encoder is still open in this command buffer (call endEncoding)";
  encoder_open_ = true;
}

void MTLCommandBuffer::CloseEncoder() {
  base::MutexLock lock(&mutex_);
  encoder_open_ = false;
}

// Also refuses encoding after commit, from an encoder that has not ended.
void MTLCommandBuffer::Append(std::function<void()> work) {
  base::MutexLock lock(&mutex_);
  CHECK(status_ == MTLCommandBufferStatusNotEnqueued) << "encoding into a committed command buffer";
  work_.push_back(std::move(work));
}

void MTLCommandBuffer::addCompletedHandler(Handler handler) {
  platform::objc::RequireArgument(handler, "MTLCommandBuffer::addCompletedHandler", "handler");
  base::MutexLock lock(&mutex_);
  // Handlers can only be added before commit; after it, the handler list has already been taken.
  CHECK(status_ == MTLCommandBufferStatusNotEnqueued) << "addCompletedHandler after commit";
  handlers_.push_back(std::move(handler));
}

// self keeps the buffer alive to the end of commit, even if the work or a handler drops the last
// other reference.
void MTLCommandBuffer::commit() {
  // Encoded work and completed handlers may let go of the last reference to this buffer; it
  // still has to mark itself completed after them. Nothing can let go of a buffer no shared_ptr
  // owns: its handlers get a pointer that owns nothing.
  const std::shared_ptr<MTLCommandBuffer> self = platform::objc::LentSelf(this);
  std::vector<std::function<void()>> work;
  {
    base::MutexLock lock(&mutex_);
    // Setting Committed and taking the work under the mutex makes every later Append,
    // addCompletedHandler, OpenEncoder or commit fail its check.
    CHECK(status_ == MTLCommandBufferStatusNotEnqueued) << "commit called twice";
    CHECK(!encoder_open_) << "commit with a command encoder still open (call endEncoding)";
    status_ = MTLCommandBufferStatusCommitted;
    work.swap(work_);
  }
  {
    // Holding the queue's mutex runs the buffers of one queue one at a time; work that commits to
    // the same queue would block on this non-recursive mutex.
    std::lock_guard<std::mutex> queue_lock(queue_->execution_mutex);
    {
      base::MutexLock lock(&mutex_);
      // Scheduled is set and signalled before the work runs, so waitUntilScheduled returns while
      // the work may still be running.
      status_ = MTLCommandBufferStatusScheduled;
    }
    changed_.SignalAll();
    for (std::function<void()>& step : work) step();
  }
  // Release what the work held (textures, buffers, arguments) before anyone is told it is done.
  work.clear();
  std::vector<Handler> handlers;
  {
    base::MutexLock lock(&mutex_);
    status_ = MTLCommandBufferStatusCompleted;
    // Status becomes Completed and the handlers are taken before any is called, so handlers run
    // without the mutex and may call status() or waitUntilScheduled.
    handlers.swap(handlers_);
  }
  for (Handler& handler : handlers) handler(self);
  {
    base::MutexLock lock(&mutex_);
    // Kept apart from Completed, so waitUntilCompleted returns only after every handler has
    // finished, not merely after the work.
    handlers_done_ = true;
  }
  changed_.SignalAll();
}

void MTLCommandBuffer::waitUntilScheduled() {
  base::MutexLock lock(&mutex_);
  while (status_ < MTLCommandBufferStatusScheduled) changed_.Wait(&mutex_);
}

void MTLCommandBuffer::waitUntilCompleted() {
  base::MutexLock lock(&mutex_);
  while (!handlers_done_) changed_.Wait(&mutex_);
}

// mutex_ is mutable, so this const reader can still lock it.
MTLCommandBufferStatus MTLCommandBuffer::status() const {
  base::MutexLock lock(&mutex_);
  return status_;
}
