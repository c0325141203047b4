/*
 * A scripted motion device shared by every manager. A process-wide Device holds sensor
 * availability and weak references to started managers, under its own mutex. PushDeviceMotion
 * copies the live managers out under that lock, then calls Deliver on each active one without it.
 * Each manager guards its state with mutex_; Deliver records the sample and copies the queue and
 * handler under it, then queues the handler call after releasing it.
 */
#include "platform/coremotion/motion_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/objc/null_argument.h"

namespace platform::coremotion {
namespace {

// Weak references, so the registry never keeps a manager alive; expired ones are pruned on the
// next Register.
struct Device {
  std::mutex mutex;
  MotionAvailability availability;
  std::vector<std::weak_ptr<CMMotionManager>> active;
};

Device& TheDevice() {
  // Allocated once and never destroyed, so it stays usable even while statics are being torn down.
  static Device* device = new Device;
  return *device;
}

void Register(const std::shared_ptr<CMMotionManager>& manager) {
  Device& device = TheDevice();
  std::lock_guard<std::mutex> lock(device.mutex);
  // Drops expired entries and any earlier entry for this manager, so a manager started, stopped
  // and started again is listed once.
  std::erase_if(device.active, [&](const std::weak_ptr<CMMotionManager>& m) {
    return m.expired() || m.lock() == manager;
  });
  device.active.push_back(manager);
}

}  // namespace

void SetMotionAvailability(const MotionAvailability& availability) {
  Device& device = TheDevice();
  std::lock_guard<std::mutex> lock(device.mutex);
  device.availability = availability;
}

MotionAvailability GetMotionAvailability() {
  Device& device = TheDevice();
  std::lock_guard<std::mutex> lock(device.mutex);
  return device.availability;
}

int PushDeviceMotion(CMAcceleration gravity, double timestamp) {
  std::vector<std::shared_ptr<CMMotionManager>> targets;
  {
    Device& device = TheDevice();
    std::lock_guard<std::mutex> lock(device.mutex);
    // Snapshot under the lock; Deliver runs afterwards so no manager's mutex or queue work happens
    // while the device mutex is held.
    for (const auto& weak : device.active) {
      if (auto manager = weak.lock()) targets.push_back(std::move(manager));
    }
  }
  // One sample object is shared by every manager that receives it.
  auto sample = std::make_shared<CMDeviceMotion>(gravity, timestamp);
  int delivered = 0;
  for (const auto& manager : targets) {
    // Stopped managers stay registered and are skipped here, not counted.
    if (!manager->isDeviceMotionActive()) continue;
    manager->Deliver(sample);
    ++delivered;
  }
  return delivered;
}

}  // namespace platform::coremotion

std::shared_ptr<CMMotionManager> CMMotionManager::init() {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<CMMotionManager>(new CMMotionManager);
}

CMMotionManager::~CMMotionManager() = default;

bool CMMotionManager::isDeviceMotionAvailable() const {
  return platform::coremotion::GetMotionAvailability().deviceMotion;
}

bool CMMotionManager::isAccelerometerAvailable() const {
  return platform::coremotion::GetMotionAvailability().accelerometer;
}

bool CMMotionManager::isGyroAvailable() const {
  return platform::coremotion::GetMotionAvailability().gyro;
}

double CMMotionManager::deviceMotionUpdateInterval() const {
  base::MutexLock lock(&mutex_);
  return interval_;
}

void CMMotionManager::setDeviceMotionUpdateInterval(double seconds) {
  base::MutexLock lock(&mutex_);
  interval_ = seconds;
}

bool CMMotionManager::isDeviceMotionActive() const {
  base::MutexLock lock(&mutex_);
  return active_;
}

void CMMotionManager::startDeviceMotionUpdates() { startDeviceMotionUpdatesToQueue(nullptr, {}); }

void CMMotionManager::startDeviceMotionUpdatesToQueue(std::shared_ptr<NSOperationQueue> queue,
                                                      CMDeviceMotionHandler handler) {
  // While unavailable, a start leaves every field, including active_, unchanged.
  if (!isDeviceMotionAvailable()) return;
  {
    base::MutexLock lock(&mutex_);
    const bool was_active = active_;
    active_ = true;
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    // A start while already active only swaps the queue and handler; latest_ is kept and the
    // manager is not registered again. A fresh start clears latest_, so deviceMotion() is null
    // until the next push.
    if (was_active) return;
    latest_ = nullptr;
  }
  // Outside mutex_ so the device lock is never taken inside a manager lock. shared_from_this needs
  // shared ownership, which init provides.
  platform::coremotion::Register(shared_from_this());
}

void CMMotionManager::stopDeviceMotionUpdates() {
  base::MutexLock lock(&mutex_);
  active_ = false;
  // latest_ is left alone, so deviceMotion() still returns the last sample after stopping.
  queue_ = nullptr;
  handler_ = nullptr;
}

std::shared_ptr<CMDeviceMotion> CMMotionManager::deviceMotion() const {
  base::MutexLock lock(&mutex_);
  return latest_;
}

void CMMotionManager::Deliver(const std::shared_ptr<CMDeviceMotion>& sample) {
  // Checked before any state is touched, so a refused call leaves latest_ as it was.
  platform::objc::RequireArgument(sample, "CMMotionManager::Deliver", "sample");
  std::shared_ptr<NSOperationQueue> queue;
  CMDeviceMotionHandler handler;
  {
    base::MutexLock lock(&mutex_);
    if (!active_) return;
    latest_ = sample;
    queue = queue_;
    handler = handler_;
  }
  if (queue && handler) {
    // The handler and sample are captured by copy, so a queued call still runs after stop clears
    // handler_. Its error argument is always null.
    queue->addOperationWithBlock([handler, sample] { handler(sample, nullptr); });
  }
}
