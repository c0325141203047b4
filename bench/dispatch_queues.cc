// The queue runtime's hot paths: syncs onto serial queues, alone, through a serial target and
// from several threads at once, and batches of asyncs onto one serial queue or several that
// share a serial target. Items are blocks run.
#include "benchmark/benchmark.h"
#include "platform/dispatch/dispatch.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kSpreadQueues = 4;

// A sync onto an idle serial queue: the caller takes the queue and runs the block itself.
void BM_SyncIdleSerial(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.idle", DISPATCH_QUEUE_SERIAL);
  for (auto _ : state) dispatch_sync(queue, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncIdleSerial);

// A sync onto a serial queue that targets another serial queue: the caller waits for its turn.
void BM_SyncThroughSerialTarget(benchmark::State& state) {
  dispatch_queue_t target = dispatch_queue_create("bench.target", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t queue = dispatch_queue_create("bench.inner", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(queue, target);
  for (auto _ : state) dispatch_sync(queue, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncThroughSerialTarget)->UseRealTime();

// Asyncs of a batch of empty blocks onto one serial queue, waited for with a group (per block).
void BM_AsyncBatchSerial(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.batch", DISPATCH_QUEUE_SERIAL);
  dispatch_group_t group = dispatch_group_create();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) dispatch_group_async(group, queue, [] {});
    dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncBatchSerial)->UseRealTime();

// Asyncs of a batch spread over four serial queues that share one serial target (per block).
void BM_AsyncBatchSharedTarget(benchmark::State& state) {
  dispatch_queue_t target = dispatch_queue_create("bench.target", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t queues[kSpreadQueues];
  for (auto& queue : queues) {
    queue = dispatch_queue_create("bench.spread", DISPATCH_QUEUE_SERIAL);
    dispatch_set_target_queue(queue, target);
  }
  dispatch_group_t group = dispatch_group_create();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) dispatch_group_async(group, queues[i % kSpreadQueues], [] {});
    dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncBatchSharedTarget)->UseRealTime();

// Syncs from four threads onto one serial queue (contended), per block over all threads.
void BM_SyncContendedSerial(benchmark::State& state) {
  static const dispatch_queue_t queue =
      dispatch_queue_create("bench.contended", DISPATCH_QUEUE_SERIAL);
  for (auto _ : state) dispatch_sync(queue, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncContendedSerial)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
