/*
 * Tests for the syncer, driven through a local HTTP server that stands in for the service's host,
 * a manual clock and a temporary store folder. `SyncerTest` points the fetcher and the shared
 * app-group container at these before each test and resets them after, so no test's settings reach
 * the next. Runs are started on the test's serial queue, which is also the callback queue, and
 * awaited through a promise. The last two tests fork separate processes running a sync-child
 * program over the same folders, paced through pipes, to check the cross-process lock and what it
 * leaves behind.
 */
#include "experiment_flags/dunsfell_syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <string>

#include "experiment_flags/marovic_error.h"
#include "experiment_flags/store_test_util.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/utility/gzip.h"
#include "usage_base/app_groups.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_base/wire_test_util.h"

namespace {

using ::platform::foundation::WaitWithin;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kNowSeconds = 1700000000;  // the manual clock's default time

class Account : public ZQLMarovicAccount {
 public:
  explicit Account(std::string id, bool authorized = true)
      : id_(std::move(id)), authorized_(authorized) {}
  // Returns no authorizer for an unauthorized account, which the syncer records as
  // AuthTokenInvalid without making that account's request.
  std::shared_ptr<platform::fetcher::Authorizer> authorization(std::shared_ptr<NSError>*) override {
    return authorized_ ? std::make_shared<Signer>() : nullptr;
  }
  std::string obfuscatedHollinID() const override { return id_; }
  std::string email() const override { return id_ + "@example.com"; }

 private:
  class Signer : public platform::fetcher::Authorizer {
    bool authorizeRequest(NSMutableURLRequest& request, std::shared_ptr<NSError>*) override {
      // A fixed header, so a test can tell a signed-in request from the logged-out one, which
      // carries no authorization header.
      request.setValue("Bearer x", "Authorization");
      return true;
    }
  };
  std::string id_;
  bool authorized_;
};

// What the sync callback was given, copied out of the callback queue.
struct RunResult {
  bool attempted = false;
  std::shared_ptr<NSError> error;
  bool aborted = false;
  std::shared_ptr<ZQLDunsfellSyncInfo> info;
};

// Builds an integer-typed parameter, used both in server answers and in the merge test.
YRXParam IntParam(const std::string& name, int64_t value) {
  YRXParam param;
  param.set_name(name);
  param.set_value_type(YRXParam::IntValue);
  param.set_int_value(value);
  return param;
}

class SyncerTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    // Requests to the service's host are sent to the local server, so the syncer's fixed endpoint
    // needs no override.
    platform::fetcher::SetHostMap({{kZQLDunsfellServiceHost, server_.Base()}});
    // The shared files (registrations, metadata, lock, snapshots) then live under the test
    // folder's "group" directory.
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(),
                                               folder_.Path("group"));
    clock_ = std::make_shared<ManualClock>();
    // One serial queue serves as the syncer's callback queue and as the queue runs are started on.
    queue_ = dispatch_queue_create("ZQLFlatFileMarovic", DISPATCH_QUEUE_SERIAL);
  }
  void TearDown() override {
    // Host map, scripted errors and container are process-wide, so they are cleared here for later
    // tests.
    platform::fetcher::SetHostMap({});
    platform::fetcher::ScriptErrors({});
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), "");
    StoreFolderTest::TearDown();
  }

  void Register(const std::string& package, int64_t version) {
    XVNRegistrationData registration;
    registration.set_config_package(package);
    registration.set_version_code(version);
    // A registration file per package; the syncer names every registered package in its request.
    Write(Shared("registration/" + package + ".pb"), registration.SerializeAsString());
  }
  void WriteMetadata(const XVNSyncMetadata& metadata) {
    Write(Shared("uncommitted/sync_metadata.pb"), metadata.SerializeAsString());
  }
  std::shared_ptr<ZQLDunsfellSyncer> Syncer(
      std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts = {},
      std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> after = nullptr) {
    // No override URL and a fresh identifier store; the optional sync-after configuration lets
    // tests add a serving-version reason.
    return ZQLDunsfellSyncer::initWithAccounts(std::move(accounts), nullptr, false, clock_,
                                               ZRBPseudonymousIDStore::init(), std::move(after),
                                               false, queue_);
  }
  RunResult Run(const std::shared_ptr<ZQLDunsfellSyncer>& syncer) {
    std::promise<RunResult> done;
    // The sync is started on the callback queue itself, as the store does when it passes its work
    // queue.
    dispatch_async(queue_, [&] {
      syncer->syncWithCallback([&](bool attempted, auto error, bool aborted, auto info) {
        // The callback runs exactly once per run, so the promise is set once; a second call would
        // throw.
        done.set_value({attempted, error, aborted, info});
      });
    });
    // Bounds the wait, so a callback that is never called fails the test instead of hanging it.
    return WaitWithin("the sync's callback", [&] { return done.get_future().get(); });
  }
  // The request bodies, gunzipped.
  std::vector<YRXExperimentsAndConfigsRequest> Requests() {
    std::vector<YRXExperimentsAndConfigsRequest> requests;
    for (const auto& request : server_.Requests()) {
      auto body = platform::utility::GunzipData(
          std::vector<uint8_t>(request.body.begin(), request.body.end()), nullptr);
      EXPECT_TRUE(body.has_value());
      requests.emplace_back();
      EXPECT_TRUE(requests.back().ParseFromArray(body->data(), static_cast<int>(body->size())));
    }
    return requests;
  }
  static std::string ServerAnswer(const YRXExperimentsAndConfigsResponse& response) {
    return response.SerializeAsString();
  }

  platform::foundation::LocalHttpServer server_;
  std::shared_ptr<ManualClock> clock_;
  dispatch_queue_t queue_;
};

TEST_F(SyncerTest, RequestCarriesWhatTheClientHoldsAndTheAnswerBecomesSnapshots) {
  Register("com.a#app", 3);
  // The store's own committed logged-out snapshot supplies the server token.
  XVNConfigurationSnapshot own;
  // The token from the store's own committed logged-out snapshot is sent as the x-server-token
  // header, checked below.
  own.mutable_dunsfell_response()->set_server_trigger_token("srv-tok");
  Write(Local("committed/" + ZQLMarovicUtil::marovicPackageName() + ".pb"),
        own.SerializeAsString());

  YRXExperimentsAndConfigsResponse response;
  response.set_server_configuration_version(12);
  response.set_pseudonymous_cookie("cookie-1");
  YRXApplicationResponse* app = response.add_application_response();
  app->mutable_scope()->set_config_package("com.a#app");
  app->mutable_scope()->set_version_code(3);
  app->set_experiment_token("ET");
  app->set_tokens_tag("TT");
  YRXParamPartition* partition = app->add_param_partition();
  partition->mutable_param_partition_tag()->set_id(1);
  partition->mutable_param_partition_tag()->set_tag("v1");
  *partition->add_param() = IntParam("n", 5);
  YRXCrossAppDescriptor* cross = app->add_cross_app_descriptor();
  cross->mutable_from_scope()->set_config_package("com.a#app");
  cross->set_experiment_token("X");
  cross->set_provenance(YRXCrossAppDescriptor::Other);
  server_.Script(kZQLDunsfellServicePath, {200, ServerAnswer(response)});

  // No accounts and no metadata file: one logged-out request, for a first sync.
  RunResult run = Run(Syncer());
  EXPECT_TRUE(run.attempted);
  EXPECT_EQ(run.error, nullptr);
  EXPECT_FALSE(run.aborted);
  ASSERT_NE(run.info, nullptr);
  EXPECT_EQ(run.info->fetch_reason(), YRXExperimentsAndConfigsRequest::NewApplication);
  ASSERT_EQ(run.info->single_sync_size(), 1);
  EXPECT_EQ(run.info->single_sync(0).request_type(), ZQLDunsfellSingleSync::LoggedOut);

  auto raw = server_.Requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].method, "POST");
  EXPECT_EQ(raw[0].path, kZQLDunsfellServicePath);
  EXPECT_EQ(raw[0].headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(raw[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(raw[0].headers["x-server-token"], "srv-tok");
  // The logged-out request goes out without credentials.
  EXPECT_EQ(raw[0].headers.count("authorization"), 0u);
  auto body = platform::utility::GunzipData(
      std::vector<uint8_t>(raw[0].body.begin(), raw[0].body.end()), nullptr);
  const std::string bytes(body->begin(), body->end());
  // The raw gunzipped bytes are compared as hex, as well as through the field-numbered text below.
  EXPECT_THAT(qm_wire_test::Hex(bytes), HasSubstr("20 06 28 41"));
  // DecodeRaw prints the body by field number, so these checks hold without the request's message
  // type.
  const std::string decoded = qm_wire_test::DecodeRaw(bytes);
  EXPECT_THAT(decoded, HasSubstr("1 {\n  2: 0\n"));  // user id 0
  EXPECT_THAT(decoded, HasSubstr("  4 {\n"));        // client info
  EXPECT_THAT(decoded, HasSubstr("2 {\n  1 {\n    1: \"com.a#app\"\n    2: 3\n  }\n}\n"));
  EXPECT_THAT(decoded, Not(HasSubstr("\n6:")));

  // The answer is the package's uncommitted snapshot of the logged-out account.
  std::shared_ptr<NSError> error;
  auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage("com.a#app", "", &error);
  ASSERT_NE(snapshot, nullptr);
  // Each merge writes a new snapshot token of this length.
  EXPECT_EQ(snapshot->snapshot_token().size(), 36u);
  EXPECT_EQ(snapshot->server_configuration_version(), 12);
  // The sync time is the manual clock's, in seconds.
  EXPECT_EQ(snapshot->sync_time_seconds(), kNowSeconds);
  EXPECT_EQ(snapshot->dunsfell_response().experiment_token(), "ET");
  ASSERT_EQ(snapshot->cross_tokens().count("com.a#app"), 1u);
  EXPECT_EQ(snapshot->cross_tokens().at("com.a#app").token(0).experiment_token(), "X");
  // The partition's parameter becomes the configuration's flag, showing the snapshot can be read
  // back as a configuration.
  auto configuration = ZQLSnapshot::snapshotToConfiguration(*snapshot);
  EXPECT_EQ(std::get<int64_t>(configuration->flags()->at("n")->value()), 5);

  // The next request names the partitions and tokens the client holds; the run is recorded.
  clock_->advance(14401 * 1000);
  Run(Syncer());
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].fetch_reason(), YRXExperimentsAndConfigsRequest::Periodic);
  ASSERT_EQ(requests[1].application_request_size(), 1);
  // The tokens tag and partition tag come from the snapshot the first run wrote, and the cookie
  // from that run's answer.
  EXPECT_EQ(requests[1].application_request(0).tokens_tag(), "TT");
  EXPECT_EQ(requests[1].application_request(0).param_partition_tag(0).tag(), "v1");
  EXPECT_EQ(requests[1].client_properties().pseudonymous_cookie(), "cookie-1");
}

TEST_F(SyncerTest, FetchReasons) {
  const int64_t now = kNowSeconds;
  // One row per fetch-reason rule. `logged_out_time` is written as both the logged-out and the
  // full sync time; `synced_version` is the version recorded for package "p", which is registered
  // as version 3.
  struct Case {
    const char* name;
    std::optional<int64_t> logged_out_time;  // none: no metadata file
    int64_t synced_version;
    std::vector<std::string> accounts;
    int64_t serving_version;  // 0: no sync-after configuration
    int64_t last_requested;
    int64_t reason;
  } cases[] = {
      {"first sync", std::nullopt, 0, {}, 0, 0, 6},
      {"14,400 s after the last", now - 14400, 3, {}, 0, 0, 0},
      {"14,401 s after the last", now - 14401, 3, {}, 0, 0, 1},
      {"last sync in the future", now + 5, 3, {}, 0, 0, 1},
      // Another application may have stored any time.
      {"lowest stored time", std::numeric_limits<int64_t>::min(), 3, {}, 0, 0, 1},
      {"highest stored time", std::numeric_limits<int64_t>::max(), 3, {}, 0, 0, 1},
      {"stored time 0", 0, 3, {}, 0, 0, 1},
      {"negative stored time", -14400, 3, {}, 0, 0, 1},
      {"registered version changed", now, 2, {}, 0, 0, 7},
      {"new signed-in account", now, 3, {"acct"}, 0, 0, 5},
      {"serving version newer than snapshots", now, 3, {}, 9, 0, 4},
      {"serving version requested before", now - 99999, 3, {"acct"}, 9, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no metadata file; the case then writes its own, if any.
    unlink(Shared("uncommitted/sync_metadata.pb").c_str());
    Register("p", 3);
    if (c.logged_out_time) {
      XVNSyncMetadata metadata;
      metadata.set_logged_out_sync_time_seconds(*c.logged_out_time);
      metadata.set_full_sync_time_seconds(*c.logged_out_time);
      YRXScope* scope = metadata.add_synced_scope();
      scope->set_config_package("p");
      scope->set_version_code(c.synced_version);
      metadata.set_last_requested_serving_version(c.last_requested);
      WriteMetadata(metadata);
    }
    std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts;
    for (const auto& id : c.accounts) accounts.push_back(std::make_shared<Account>(id));
    std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> after;
    if (c.serving_version > 0) {
      after = std::make_shared<ZQLMarovicSyncAfterConfiguration>("p", c.serving_version);
    }
    std::shared_ptr<NSError> error;
    EXPECT_EQ(Syncer(accounts, after)->fetchReason(&error), c.reason);
    EXPECT_EQ(error, nullptr);
  }
  // No reason, no request.
  RunResult run = Run(Syncer({}, std::make_shared<ZQLMarovicSyncAfterConfiguration>("p", 9)));
  EXPECT_FALSE(run.attempted);
  EXPECT_TRUE(server_.Requests().empty());
}

// A syncer no shared_ptr owns (by value, in a unique_ptr) refuses to sync before it reads or
// locks anything, whether or not a sync is due: nothing is sent, locked or written and the
// callback is not called. Its other calls work.
TEST_F(SyncerTest, ASyncerNoSharedPtrOwnsRefusesToSyncBeforeItLocks) {
  struct Case {
    std::string name;
    bool due;
    std::function<void(ZQLDunsfellSyncer&, int& called)> call;
    std::string outcome;
  };
  // Counts callback calls, which must stay at zero when the syncer refuses.
  const auto sync = [](ZQLDunsfellSyncer& syncer, int& called) {
    syncer.syncWithCallback([&called](bool, auto, bool, auto) { ++called; });
  };
  const std::vector<Case> cases = {
      {"a sync due", true, sync, "ZQLDunsfellSyncer::syncWithCallback"},
      {"no sync due", false, sync, "ZQLDunsfellSyncer::syncWithCallback"},
      {"the readers", true,
       [](ZQLDunsfellSyncer& syncer, int&) {
         std::shared_ptr<NSError> error;
         // The read-only calls need no owning shared_ptr; with no metadata file the reason is
         // NewApplication.
         EXPECT_EQ(syncer.fetchReason(&error), YRXExperimentsAndConfigsRequest::NewApplication);
         syncer.syncMetadataWithError(&error);
         EXPECT_EQ(syncer.createClientProperties(ZQLMarovicLoggedOutAccount()).user_id(), 0);
       },
       "works"},
  };
  Register("p", 3);
  XVNSyncMetadata current;
  current.set_logged_out_sync_time_seconds(kNowSeconds);
  current.add_synced_scope()->set_config_package("p");
  current.mutable_synced_scope(0)->set_version_code(3);
  for (const Case& c : cases) {
    unlink(Shared("uncommitted/sync_metadata.pb").c_str());
    // "Due" means no metadata file; otherwise the metadata records "p" at its registered version
    // and a sync at the clock's time.
    if (!c.due) WriteMetadata(current);
    // Taken before the call so that an unchanged file, or a still-missing one, can be checked
    // afterwards.
    const std::string metadata = Read(Shared("uncommitted/sync_metadata.pb"));
    const std::vector<std::shared_ptr<ZQLMarovicAccount>> none;
    const auto ids = ZRBPseudonymousIDStore::init();
    // The same syncer built by value and in a unique_ptr, so neither is owned by a shared_ptr.
    ZQLDunsfellSyncer by_value(none, false, clock_, ids, nullptr, false, queue_);
    auto in_unique_ptr =
        std::make_unique<ZQLDunsfellSyncer>(none, false, clock_, ids, nullptr, false, queue_);
    for (ZQLDunsfellSyncer* syncer : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (syncer == &by_value ? ", by value" : ", in a unique_ptr"));
      int called = 0;
      // NotOwnedOutcome gives the name carried by the refusal, or "works" when the call returned
      // normally.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*syncer, called); }), c.outcome);
      EXPECT_EQ(called, 0);
      // No lock file shows that the refusal came before the lock was taken.
      EXPECT_FALSE(Exists(Shared("global/lock.pb")));
      EXPECT_EQ(Read(Shared("uncommitted/sync_metadata.pb")), metadata);
      EXPECT_TRUE(server_.Requests().empty());
    }
  }
}

TEST_F(SyncerTest, FailedRequestsAreRecordedAndAMissingNetworkAbortsTheRun) {
  Register("p", 1);
  // Every request is answered with a 500 status.
  server_.Script(kZQLDunsfellServicePath, {500, "broken"});
  RunResult run =
      Run(Syncer({std::make_shared<Account>("a"), std::make_shared<Account>("b", false)}));
  EXPECT_TRUE(run.attempted);
  EXPECT_FALSE(run.aborted);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->code(), 500);
  // Three single syncs: logged-out, "a" and "b", in that order; the run's error carries the 500
  // status.
  ASSERT_EQ(run.info->single_sync_size(), 3);
  EXPECT_EQ(run.info->single_sync(0).server_status_code(), 500);
  EXPECT_EQ(run.info->single_sync(0).single_sync_error_type(), ZQLDunsfellSingleSync::UnknownError);
  EXPECT_EQ(run.info->single_sync(1).request_type(), ZQLDunsfellSingleSync::LoggedIn);
  // Without credentials the account's request is not made.
  EXPECT_EQ(run.info->single_sync(2).single_sync_error_type(),
            ZQLDunsfellSingleSync::AuthTokenInvalid);
  // Only two requests reach the server, because "b" supplied no credentials; the second is "a"'s,
  // signed.
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].headers["authorization"], "Bearer x");
  // Not aborted: the run is recorded.
  EXPECT_TRUE(Exists(Shared("uncommitted/sync_metadata.pb")));

  unlink(Shared("uncommitted/sync_metadata.pb").c_str());
  // The fetcher now fails every request as if no network were connected, before anything reaches
  // the server.
  platform::fetcher::ScriptErrors({NSURLErrorNotConnectedToInternet});
  run = Run(Syncer({std::make_shared<Account>("a")}));
  EXPECT_TRUE(run.attempted);
  // A missing network aborts the run after the first account, so one single sync is recorded and
  // no metadata is written.
  EXPECT_TRUE(run.aborted);
  EXPECT_EQ(run.error->code(), NSURLErrorNotConnectedToInternet);
  ASSERT_EQ(run.info->single_sync_size(), 1);
  EXPECT_EQ(run.info->single_sync(0).single_sync_error_type(), ZQLDunsfellSingleSync::Network);
  EXPECT_FALSE(Exists(Shared("uncommitted/sync_metadata.pb")));
  EXPECT_FALSE(Exists(Shared("global/lock.pb")));  // released
}

TEST_F(SyncerTest, ALockBrokenDuringTheRunAbortsIt) {
  Register("p", 1);
  XVNBreakableLockData other;
  // A lock record of another holder, differing from the run's own by its uptime stamp.
  other.set_lock_uptime_milliseconds(123456);
  const std::string lock = Shared("global/lock.pb");
  server_.Script(kZQLDunsfellServicePath,
                 {.status = 200,
                  .body = YRXExperimentsAndConfigsResponse().SerializeAsString(),
                  .before_answer = [&] { Write(lock, other.SerializeAsString()); }});
  RunResult run = Run(Syncer());
  EXPECT_TRUE(run.attempted);
  EXPECT_TRUE(run.aborted);
  EXPECT_EQ(run.error->code(), ZQLMarovicErrorCodeLockHeldElsewhere);
  // The aborted run writes neither the metadata nor the package's snapshot, although the server
  // answered with 200.
  EXPECT_FALSE(Exists(Shared("uncommitted/sync_metadata.pb")));
  EXPECT_FALSE(Exists(Shared("uncommitted/logged_out/p.pb")));
  EXPECT_EQ(Read(lock), other.SerializeAsString());  // the new holder's file stays
}

TEST_F(SyncerTest, ALockStampedByAnotherProgramHoldsTheSyncOff) {
  Register("p", 1);
  // Creates the lock's folder so the external program can write the lock file into it.
  Write(Shared("global/.keep"), "");
  // A current stamp (the manual clock's uptime is 7), written as raw bytes 08 07.
  const std::string command =
      "python3 -c \"open('" + Shared("global/lock.pb") + "', 'wb').write(bytes([0x08, 0x07]))\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  RunResult run = Run(Syncer());
  // A lock held elsewhere stops the run before any request: not attempted, with the lock error.
  EXPECT_FALSE(run.attempted);
  EXPECT_EQ(run.error->code(), ZQLMarovicErrorCodeLockHeldElsewhere);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SyncerTest, ServerAnswersOnlySomePackages) {
  Register("p", 1);
  Register("q", 1);
  Register("r", 1);
  // q and r hold an earlier answer and cross tokens from it.
  for (const std::string package : {"q", "r"}) {
    XVNConfigurationSnapshot old;
    old.set_snapshot_token("old-token");
    old.set_server_configuration_version(3);
    old.mutable_dunsfell_response()->set_experiment_token("old-" + package);
    XVNCrossExperimentTokens& stale = (*old.mutable_cross_tokens())["stale"];
    stale.set_from_config_package(package);
    stale.add_token()->set_experiment_token("STALE");
    Write(Shared("uncommitted/logged_out/" + package + ".pb"), old.SerializeAsString());
  }
  // The answer covers p only; one of its descriptors hands a token from q to p.
  YRXExperimentsAndConfigsResponse response;
  response.set_server_configuration_version(12);
  YRXApplicationResponse* app = response.add_application_response();
  app->mutable_scope()->set_config_package("p");
  app->mutable_scope()->set_version_code(1);
  YRXCrossAppDescriptor* cross = app->add_cross_app_descriptor();
  cross->mutable_from_scope()->set_config_package("q");
  cross->set_experiment_token("Q2P");
  cross->set_provenance(YRXCrossAppDescriptor::AlwaysCross);
  server_.Script(kZQLDunsfellServicePath, {200, response.SerializeAsString()});

  // p gets this answer; q and r are requested but not answered.
  RunResult run = Run(Syncer());
  EXPECT_TRUE(run.attempted);
  EXPECT_EQ(run.error, nullptr);
  for (const std::string package : {"q", "r"}) {
    SCOPED_TRACE(package);
    std::shared_ptr<NSError> error;
    auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage(package, "", &error);
    ASSERT_NE(snapshot, nullptr);
    // The earlier answer stays; the rest of the snapshot is this run's.
    EXPECT_EQ(snapshot->dunsfell_response().experiment_token(), "old-" + package);
    // Even the unanswered packages get a new snapshot token, the answer's configuration version
    // and this run's time.
    EXPECT_NE(snapshot->snapshot_token(), "old-token");
    EXPECT_EQ(snapshot->server_configuration_version(), 12);
    EXPECT_EQ(snapshot->sync_time_seconds(), kNowSeconds);
    // Cross tokens are this answer's: q's token for p, nothing for r.
    EXPECT_EQ(snapshot->cross_tokens().count("stale"), 0u);
    if (package == "q") {
      // The descriptor in p's answer naming q as its source lands in q's snapshot, keyed by p, the
      // package whose answer carried it.
      ASSERT_EQ(snapshot->cross_tokens().size(), 1u);
      ASSERT_EQ(snapshot->cross_tokens().at("p").token_size(), 1);
      EXPECT_EQ(snapshot->cross_tokens().at("p").token(0).experiment_token(), "Q2P");
    } else {
      EXPECT_TRUE(snapshot->cross_tokens().empty());
    }
  }
}

TEST_F(SyncerTest, AnswersForPackagesThatAreNotFilesWriteNothing) {
  Register("p", 1);
  // A registration written by another program with a name that would leave the folder.
  XVNRegistrationData bad;
  bad.set_config_package("../escape");
  bad.set_version_code(1);
  // A registration whose package name is a relative path out of the registration folder.
  Write(Shared("registration/bad.pb"), bad.SerializeAsString());
  YRXExperimentsAndConfigsResponse response;
  // Answers for names that are not plain file names: parent paths, a slash, "..", empty, and one
  // with an embedded NUL.
  const std::string packages[] = {"../escape", "a/b", "..", "", std::string("n\0l", 3)};
  for (const std::string& package : packages) {
    YRXApplicationResponse* app = response.add_application_response();
    app->mutable_scope()->set_config_package(package);
    app->mutable_scope()->set_version_code(1);
  }
  server_.Script(kZQLDunsfellServicePath, {200, response.SerializeAsString()});
  RunResult run = Run(Syncer());
  EXPECT_TRUE(run.attempted);
  ASSERT_NE(run.error, nullptr);
  // Those answers fail with a file error while the valid package p is still written.
  EXPECT_EQ(run.error->code(), ZQLMarovicErrorCodeFileError);
  EXPECT_TRUE(Exists(Shared("uncommitted/logged_out/p.pb")));
  EXPECT_FALSE(Exists(Shared("uncommitted/escape.pb")));
  // Nothing was written outside the logged-out folder and the metadata file.
  EXPECT_EQ(
      *NSFileManager::defaultManager()->contentsOfDirectoryAtPath(Shared("uncommitted"), nullptr),
      (std::vector<std::string>{"logged_out", "sync_metadata.pb"}));
}

TEST(SyncMergeTest, PartitionsAreReplacedPatchedOrDeleted) {
  // Builds a partition with the given id, update type and parameters.
  auto partition = [](int64_t id, YRXParamPartition::UpdateType type,
                      std::vector<YRXParam> params) {
    YRXParamPartition result;
    result.mutable_param_partition_tag()->set_id(id);
    result.set_update_type(type);
    for (auto& param : params) *result.add_param() = param;
    return result;
  };
  // A deleted parameter in a Patch removes that name from the old partition.
  YRXParam gone = IntParam("b", 0);
  gone.set_deleted(true);
  YRXApplicationResponse old;
  old.set_tokens_tag("T");
  old.set_experiment_token("old-token");
  *old.add_param_partition() =
      partition(1, YRXParamPartition::Replace, {IntParam("a", 1), IntParam("b", 2)});
  *old.add_param_partition() = partition(2, YRXParamPartition::Replace, {IntParam("c", 3)});
  *old.add_param_partition() = partition(3, YRXParamPartition::Replace, {IntParam("d", 4)});
  YRXApplicationResponse update;
  *update.add_param_partition() = partition(1, YRXParamPartition::Patch, {gone, IntParam("a", 9)});
  *update.add_param_partition() = partition(2, YRXParamPartition::Delete, {});
  *update.add_param_partition() = partition(3, YRXParamPartition::Replace, {IntParam("e", 5)});

  // Worked example: partition 1 patched drops "b" and changes "a" from 1 to 9; partition 2 is
  // deleted; partition 3 replaced holds only "e", so "d" is gone. Two partitions remain.
  YRXApplicationResponse merged = ZQLDunsfellSyncer::mergeResponse(old, update);
  // Without a tokens tag in the answer the old response's tokens stay.
  EXPECT_EQ(merged.experiment_token(), "old-token");
  ASSERT_EQ(merged.param_partition_size(), 2);
  EXPECT_EQ(merged.param_partition(0).param_size(), 1);
  EXPECT_EQ(merged.param_partition(0).param(0).name(), "a");
  EXPECT_EQ(merged.param_partition(0).param(0).int_value(), 9);
  // The merged partition carries no update type.
  EXPECT_FALSE(merged.param_partition(0).has_update_type());
  EXPECT_EQ(merged.param_partition(1).param(0).name(), "e");

  update.set_tokens_tag("U");
  // With a tokens tag the update's tokens are taken, and the update has no experiment token, so
  // the merged one is empty.
  EXPECT_EQ(ZQLDunsfellSyncer::mergeResponse(old, update).experiment_token(), "");
}

// Starts the sync child over the test's folders. It syncs once it has read a byte of the pipe
// `barrier` (or its end); with `end_mid_sync` it returns from main at the next byte.
pid_t StartSyncChild(const SyncerTest& test, const std::string& base, const int barrier[2],
                     bool end_mid_sync = false) {
  // The sync child's path comes from the build.
  const std::string program = QM_SYNC_CHILD;
  const std::string root = test.folder_.Path("default");
  const std::string sandbox = test.folder_.Path("sandbox");
  const std::string fd = std::to_string(barrier[0]);
  const char* end = end_mid_sync ? "end" : nullptr;
  // Buffered output is flushed so the forked child does not write it a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The child keeps only the read end, so it sees the pipe's end once the parent closes the
    // write end.
    close(barrier[1]);
    // Without `end_mid_sync` the null `end` ends the argument list early, so the child gets four
    // arguments.
    execl(program.c_str(), program.c_str(), root.c_str(), sandbox.c_str(), base.c_str(), fd.c_str(),
          end, static_cast<char*>(nullptr));
    // Reached only when exec fails; exit status 9 marks that case, which TwoProcessesOneRequest
    // rejects.
    _exit(9);
  }
  // The parent keeps only the write end.
  close(barrier[0]);
  return child;
}

// The wait status of `child` once it has ended.
int WaitForChild(pid_t child) {
  int status = 0;
  // waitpid blocks, so it runs under WaitWithin to bound a child that never ends.
  EXPECT_EQ(WaitWithin("the sync child to end", [&] { return waitpid(child, &status, 0); }), child);
  return status;
}

TEST_F(SyncerTest, TwoProcessesOneRequest) {
  Register("p", 1);
  server_.Script(kZQLDunsfellServicePath,
                 {200, YRXExperimentsAndConfigsResponse().SerializeAsString()});
  int barrier[2];
  ASSERT_EQ(pipe(barrier), 0);
  const int read_end = barrier[0];
  // Each child gets its own duplicate of the read end, because StartSyncChild closes the
  // descriptor it is given.
  pid_t children[2];
  for (pid_t& child : children) {
    barrier[0] = dup(read_end);
    child = StartSyncChild(*this, server_.Base(), barrier);
    ASSERT_GE(child, 0);
  }
  close(read_end);
  // Closing the one write end releases both children at once, each seeing the pipe's end, so they
  // race for the lock.
  close(barrier[1]);
  std::vector<int> codes;
  for (pid_t child : children) {
    const int status = WaitForChild(child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // One process made the request; the other found the lock held, or (when it came later) no
  // sync due any more.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes[0], 0);
  EXPECT_NE(codes[1], 0);
  // Status 9 would mean the child never started its sync.
  EXPECT_NE(codes[1], 9);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A process ends while its sync waits for the service's answer; the next start over the same
// folders syncs at once after a normal end, and finds the lock held (-11) after a kill, or when
// another process had taken the lock over by the end.
TEST_F(SyncerTest, TheNextStartAfterAnEndInTheMiddleOfASync) {
  enum class End { kReturnFromMain, kKill, kReturnFromMainAfterAnotherTookTheLock };
  struct Case {
    const char* name;
    End end;
    int next_start;  // the second child's exit status
  } cases[] = {
      {"return from main", End::kReturnFromMain, 0},
      {"killed", End::kKill, 1},
      {"return from main, the lock taken over", End::kReturnFromMainAfterAnotherTookTheLock, 1},
  };
  Register("p", 1);
  const std::string lock = Shared("global/lock.pb");
  const std::string answer = YRXExperimentsAndConfigsResponse().SerializeAsString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(lock.c_str());
    // Without metadata a sync is due for the first child.
    unlink(Shared("uncommitted/sync_metadata.pb").c_str());  // a sync is due
    // The first request is read and held unanswered until the first child has ended.
    auto asked = std::make_shared<std::promise<void>>();
    auto answered = std::make_shared<std::promise<void>>();
    // Releases the held request when the iteration ends, even when an ASSERT returns early, so the
    // server is not left waiting.
    struct Answer {
      std::shared_ptr<std::promise<void>> promise;
      ~Answer() { promise->set_value(); }
    } answer_at_the_end{answered};
    server_.Script(kZQLDunsfellServicePath,
                   {.body = answer,
                    .before_answer =
                        [asked, held = answered->get_future().share()] {
                          asked->set_value();
                          held.wait_for(platform::foundation::kTestWaitDeadline);
                        },
                    .delay = std::chrono::milliseconds(1)});

    int first_barrier[2];
    ASSERT_EQ(pipe(first_barrier), 0);
    const pid_t first = StartSyncChild(*this, server_.Base(), first_barrier, true);
    ASSERT_GT(first, 0);
    // The first byte starts the first child's sync; with `end_mid_sync` a second byte makes it
    // return from main.
    ASSERT_EQ(write(first_barrier[1], "s", 1), 1);
    WaitWithin("the first child's request", [&] { asked->get_future().get(); });
    // From here on requests are answered at once, so the second child's sync can finish.
    server_.Script(kZQLDunsfellServicePath, {200, answer});
    // The first child's lock record, written while its request is held.
    const std::string own_record = Read(lock);
    ASSERT_NE(own_record, "<missing>");
    std::string left = own_record;
    if (c.end == End::kKill) {
      kill(first, SIGKILL);
    } else {
      if (c.end == End::kReturnFromMainAfterAnotherTookTheLock) {
        XVNBreakableLockData other;
        ASSERT_TRUE(other.ParseFromString(own_record));
        // A record differing only by its uptime stamp, standing for another holder that took the
        // lock over.
        other.set_lock_uptime_milliseconds(other.lock_uptime_milliseconds() - 1);
        left = other.SerializeAsString();
        Write(lock, left);
      }
      ASSERT_EQ(write(first_barrier[1], "e", 1), 1);
    }
    const int status = WaitForChild(first);
    close(first_barrier[1]);
    if (c.end == End::kKill) {
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      // Both ways of returning from main in the middle of the sync end with status 4; after a
      // plain return the lock file is gone, and a taken-over lock keeps the other holder's record.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
      EXPECT_EQ(Read(lock), c.end == End::kReturnFromMain ? "<missing>" : left);
    }

    int second_barrier[2];
    ASSERT_EQ(pipe(second_barrier), 0);
    const pid_t second = StartSyncChild(*this, server_.Base(), second_barrier);
    ASSERT_GT(second, 0);
    // The write end is closed at once, so the second child syncs as soon as it reads the pipe's
    // end.
    close(second_barrier[1]);
    const int second_status = WaitForChild(second);
    ASSERT_TRUE(WIFEXITED(second_status)) << second_status;
    EXPECT_EQ(WEXITSTATUS(second_status), c.next_start);
    // Whoever held the lock still does; a sync that ran gave up its own.
    EXPECT_EQ(Read(lock), c.next_start == 0 ? "<missing>" : left);
  }
}

}  // namespace
