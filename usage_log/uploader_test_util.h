// A fixture for uploader tests: a log directory in a fresh folder, a recording local server for
// both endpoints, settings the test sets, a manual clock standing at the real time (log files
// carry real creation times), a recording flag store and a fake meta-counter logger.
#ifndef USAGE_LOG_UPLOADER_TEST_UTIL_H_
#define USAGE_LOG_UPLOADER_TEST_UTIL_H_

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/marovic_stub_test_util.h"
#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/utility/gzip.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_uploader.h"

// Settings with a server token and a count of updates.
class UploaderTestFlags : public FakeMarovicFlags {
 public:
  // The token is read and written under the mutex, so a read made while a test calls
  // setServerToken sees the old or the new value whole. Until a test sets one it is std::nullopt.
  std::optional<std::string> serverToken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
  }
  void setServerToken(std::optional<std::string> token) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = std::move(token);
  }
  // Nothing is refreshed here; each call only adds one to updates, so a test can check how many
  // refreshes the uploader asked for.
  void update() override { ++updates; }
  std::atomic<int> updates{0};

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

// An empty store, recording registrations and syncs; a registration may be made to fail.
class RecordingMarovic : public ZQLMarovicStub {
 public:
  using ZQLMarovicStub::registerPackage;
  using ZQLMarovicStub::syncExperimentsWithServer;
  // Each sync adds one to syncs and reports success with no error at once, on the calling thread.
  void syncExperimentsWithServer(std::shared_ptr<ZQLMarovicAccountService>,
                                 SyncCallback callback) override {
    ++syncs;
    callback(true, nullptr);
  }
  // Each call appends one entry to packages and one to versions, in call order, while sources
  // holds only the latest call's list.
  void registerPackage(const std::string& packageName, int64_t version,
                       const std::vector<int64_t>& logSources, const std::optional<std::string>&,
                       ErrorCallback callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      packages.push_back(packageName);
      versions.push_back(version);
      sources = logSources;
    }
    // The callback runs after the lock is released, so a callback that registers again does not
    // deadlock on mutex. It gets registration_error, which stays null unless a test sets it.
    callback(registration_error);
  }
  std::mutex mutex;
  std::vector<std::string> packages;
  std::vector<int64_t> versions;
  std::vector<int64_t> sources;
  std::shared_ptr<NSError> registration_error;
  std::atomic<int> syncs{0};
};

// What the uploader's completion handler reported, carried back to the test by Upload.
struct UploadOutcome {
  bool success = false;
  std::shared_ptr<NSError> error;
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seconds become whole milliseconds by truncation, e.g. 1000.5 s sets the clock to 1000500.
    clock_->set(static_cast<int64_t>(NSDate::date()->timeIntervalSince1970() * 1000));
    flags_ = JQXTrassenFlags::initWithMarovicFlags(fake_);
    LogResponse empty;
    // Both endpoints answer 200 with an empty serialized LogResponse, so uploads succeed unless a
    // test scripts other answers.
    server_.Script("/log", {200, empty.SerializeAsString()});
    server_.Script("/log/batch", {200, empty.SerializeAsString()});
  }

  // Each call builds a new uploader over the same directory, clock, flags, store, meta logger and
  // id store. An empty base means this fixture's server, and both endpoint URLs are formed from
  // the base.
  std::shared_ptr<JQXTrassenUploader> Make(
      std::shared_ptr<JQXUploaderLockProvider> lockProvider = std::make_shared<JQXNoOpLockProvider>(),
      std::shared_ptr<JQXLogRequestFilter> filter = nullptr,
      std::shared_ptr<JQXTrassenAuthorizer> authorizer = nullptr, std::string base = "") {
    if (base.empty()) base = server_.Base();
    return JQXTrassenUploader::initWithAuthorizer(
        std::move(authorizer), std::nullopt, dir_, NSURL::URLWithString(base + "/log"),
        NSURL::URLWithString(base + "/log/batch"), std::move(filter), ids_, clock_,
        std::move(lockProvider), flags_, marovic_, meta_);
  }

  static JQXLogContext Context(int64_t logSource, std::optional<int32_t> tier = std::nullopt) {
    JQXLogContext context;
    context.set_log_source(static_cast<LogRequest_LogSource>(logSource));
    // The tier is set only when one is given, so a context made without it carries no tier field.
    if (tier.has_value()) context.set_qos_tier(*tier);
    return context;
  }

  // D/tier/name with its "context" file; the folder's path.
  std::string ContextFolder(const std::string& tier, const std::string& name,
                            const JQXLogContext& context) {
    std::string folder = dir_->path() + "/" + tier + "/" + name;
    // The true argument makes missing parent folders too, so D and D/tier appear as needed.
    NSFileManager::defaultManager()->createDirectoryAtPath(folder, true, {}, nullptr);
    std::ofstream(folder + "/context", std::ios::binary) << context.SerializeAsString();
    return folder;
  }

  // The name the log writer gives a log file, made from a short label: the label's bytes in hex
  // stand for the random digits, so names sort as their labels do; a label's ".tmp" stays.
  static std::string LogName(std::string label) {
    const bool open = label.ends_with(".tmp");
    if (open) label.resize(label.size() - 4);
    // Sixteen bytes fill all 32 digits. A longer label fails this expectation, and resize would
    // then cut its digits off.
    EXPECT_LE(label.size(), 16u) << label;
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : label) {
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
    name.resize(32, '0');
    return name + "-" + std::to_string(getpid()) + "-1" + (open ? ".tmp" : "");
  }

  // A log file named after `label` (LogName); files written one after another get distinct
  // creation milliseconds.
  static std::string WriteLog(const std::string& folder, const std::string& label,
                              const std::string& bytes) {
    // Sleeping before the write puts this file's creation time at least 2 ms after a file written
    // by the previous call.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string path = folder + "/" + LogName(label);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static bool Exists(const std::string& path) {
    return NSFileManager::defaultManager()->fileExistsAtPath(path);
  }

  static int64_t CreationMs(const std::string& path) {
    // Reads the creation time the way the uploader's log-file type sees it, with no context
    // attached.
    return JQXLogFile::initWithContext(nullptr, NSURL::fileURLWithPath(path))
        ->creationTimeMilliseconds();
  }

  static UploadOutcome Upload(const std::shared_ptr<JQXTrassenUploader>& uploader,
                              bool foreground = false) {
    std::promise<UploadOutcome> done;
    // The promise is captured by reference, which holds only because this function waits below
    // until the handler has run.
    uploader->uploadWithCompletionHandler(
        [&done](bool success, std::shared_ptr<NSError> error) {
          done.set_value({success, std::move(error)});
        },
        foreground);
    // WaitWithin bounds the wait and names what was awaited, so a handler that never runs fails
    // the test instead of hanging it.
    return ::platform::foundation::WaitWithin("the upload's completion",
                                              [&] { return done.get_future().get(); });
  }

  std::unique_ptr<JQXUploaderState> State() const {
    return JQXTrassenFileUtility::uploaderStateInLogDirectory(*dir_);
  }

  void WriteState(const JQXUploaderState& state) {
    // The directory is created first, so a state can be written before any uploader has run.
    JQXTrassenFileUtility::ensureLogDirectory(dir_);
    std::ofstream(dir_->path() + "/state", std::ios::binary) << state.SerializeAsString();
  }

  // The request bodies `server` (by default the fixture's) received at `path`, gunzipped.
  std::vector<std::string> Bodies(
      const std::string& path,
      const platform::foundation::LocalHttpServer* server = nullptr) const {
    std::vector<std::string> bodies;
    for (const auto& request : (server ? server : &server_)->Requests()) {
      // Requests to any other path are skipped.
      if (request.path != path) continue;
      auto plain = platform::utility::GunzipData(
          std::vector<uint8_t>(request.body.begin(), request.body.end()), nullptr);
      // A body that fails to gunzip is kept as "<not gzip>", so the list still has one entry per
      // matching request.
      bodies.push_back(plain ? std::string(plain->begin(), plain->end()) : "<not gzip>");
    }
    return bodies;
  }

  platform::foundation::ScopedTestFolder folder_;
  // Members initialise in declaration order, so folder_ already exists when dir_ is formed. The
  // true marks the URL as a directory.
  std::shared_ptr<NSURL> dir_ = NSURL::fileURLWithPath(folder_.Path("D"), true);
  platform::foundation::LocalHttpServer server_;
  std::shared_ptr<UploaderTestFlags> fake_ = std::make_shared<UploaderTestFlags>();
  // Set in SetUp by wrapping fake_, so it is null until SetUp runs.
  std::shared_ptr<JQXTrassenFlags> flags_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingMarovic> marovic_ = std::make_shared<RecordingMarovic>();
  std::shared_ptr<JQXFakeTrassenLogger> meta_ =
      JQXFakeTrassenLogger::initWithLogSource(103, "", NSURL::fileURLWithPath(folder_.Path("meta")));
  std::shared_ptr<ZRBPseudonymousIDStore> ids_ = ZRBPseudonymousIDStore::init();
};

#endif  // USAGE_LOG_UPLOADER_TEST_UTIL_H_
