/*
 * Keeps named counters in a map guarded by a shared mutex and creates each one on its first
 * request. It hands out raw pointers that stay valid until PublishCounters swaps the map out and
 * deletes the counters, which the destructor also does.
 */
#include "graph/counter_factory.h"

#include <utility>

#include "base/logging.h"

namespace kaldren {
namespace {

// Each counter has its own shared mutex: Get only reads under it, while increments take it
// exclusively.
class BasicCounter : public Counter {
 public:
  void Increment() override {
    base::WriterMutexLock lock(&mu_);
    ++value_;
  }
  void IncrementBy(int amount) override {
    base::WriterMutexLock lock(&mu_);
    value_ += amount;
  }
  int64_t Get() override {
    base::ReaderMutexLock lock(&mu_);
    return value_;
  }

 private:
  base::SharedMutex mu_;
  int64_t value_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

CounterSet::~CounterSet() { PublishCounters(); }

Counter* CounterSet::Emplace(const std::string& name) {
  base::WriterMutexLock lock(&mu_);
  // operator[] inserts an empty slot for a new name, so two callers that ask for the same name get
  // the same counter.
  std::unique_ptr<Counter>& counter = counters_[name];
  if (counter == nullptr) counter = std::make_unique<BasicCounter>();
  return counter.get();
}

Counter* CounterSet::Get(const std::string& name) {
  base::ReaderMutexLock lock(&mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

std::map<std::string, int64_t> CounterSet::GetCountersValues() {
  base::ReaderMutexLock lock(&mu_);
  std::map<std::string, int64_t> values;
  for (const auto& [name, counter] : counters_) values[name] = counter->Get();
  return values;
}

void CounterSet::PrintCounters() {
  base::ReaderMutexLock lock(&mu_);
  if (counters_.empty()) return;
  LOG(INFO) << "Pellumo Counters:";
  for (const auto& [name, counter] : counters_) {
    LOG(INFO) << name << ": " << counter->Get();
  }
}

void CounterSet::PublishCounters() {
  std::map<std::string, std::unique_ptr<Counter>> counters;
  {
    base::WriterMutexLock lock(&mu_);
    // The swap happens under the lock, and the local map is destroyed after the lock is released,
    // so the counters are deleted without holding mu_.
    counters.swap(counters_);
  }
}

}  // namespace kaldren
