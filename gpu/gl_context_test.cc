/*
 * Exercises GlContext end to end: creating a context (logging its GL version and falling back to
 * OpenGL ES 2 when ES 3 is refused), running work with the context made current and restoring
 * whatever was current before, share groups, nested and cross-thread runs, logging of leftover GL
 * errors, failure to make a context current, the dedicated GL thread, and fence, finish and multi
 * sync tokens. GlLogSink captures only the lines that gl_context.cc logs, each prefixed with a
 * severity letter, so tests can compare exact log output. NewContext wraps GlContext::Create with
 * no share context. GlContextTestPeer gives the tests access to the private version-string
 * parsers.
 */
#include "gpu/gl_context.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/eagl/gl_test_util.h"
#include "platform/foundation/wait_within.h"

namespace pellumo {

// Forwards to GlContext's private static version parsers so the parsing test can call them
// directly without creating a context.
class GlContextTestPeer {
 public:
  static bool ParseGlVersion(absl::string_view text, GLint* major, GLint* minor) {
    return GlContext::ParseGlVersion(text, major, minor);
  }
  static void GlVersionFromString(absl::string_view text, GLint* major, GLint* minor) {
    GlContext::GlVersionFromString(text, major, minor);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the lines our GL context code logs.
class GlLogSink : public absl::LogSink {
 public:
  // Registration lasts for the sink's lifetime, so a sink only sees lines logged while it is in
  // scope; several tests build a fresh sink just before the calls they check.
  GlLogSink() { absl::AddLogSink(this); }
  ~GlLogSink() override { absl::RemoveLogSink(this); }
  void Send(const absl::LogEntry& entry) override {
    // Lines from every other source are dropped, which keeps the exact counts and ElementsAre
    // checks independent of logging elsewhere.
    if (entry.source_basename() != "gl_context.cc") return;
    // Send can be called from the dedicated GL thread or from worker threads, so appends and reads
    // share this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // Info maps to "I ", warning to "W ", and every other severity, including error, to "E ", so a
    // warning is recorded as "W invalid GL_VERSION format: ...".
    const char* severity = entry.log_severity() == absl::LogSeverity::kInfo      ? "I "
                           : entry.log_severity() == absl::LogSeverity::kWarning ? "W "
                                                                                 : "E ";
    lines_.push_back(severity + std::string(entry.text_message()));
  }
  // Returns a copy taken under the lock, so callers can index it while other threads keep logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Passes nullptr as the share context, so every call starts a separate share group; CHECK aborts
// the whole test binary, not just one test, when creation fails.
std::shared_ptr<GlContext> NewContext(bool create_thread = false) {
  auto context = GlContext::Create(nullptr, create_thread);
  CHECK(context.ok()) << context.status();
  return *std::move(context);
}

using platform::eagl::testing::NewClearedTexture;
using platform::eagl::testing::ReadTexel;

TEST(GlContextTest, RunsWorkWithTheContextCurrentAndRestoresNothingCurrent) {
  GlLogSink sink;
  std::shared_ptr<GlContext> context = NewContext();
  ASSERT_TRUE(context->HasContext());
  EXPECT_EQ(context->platform_context()->API(), kEAGLRenderingAPIOpenGLES3);
  EXPECT_NE(context->texture_cache(), nullptr);
  // Creation logs exactly one info line carrying the version; the count at the end shows that a
  // clean Run adds nothing.
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0], HasSubstr("I GL version: 3."));
  EXPECT_THAT(sink.lines()[0], HasSubstr("(OpenGL ES 3."));

  std::array<uint8_t, 4> texel{};
  ASSERT_TRUE(context
                  ->Run([&] {
                    EXPECT_TRUE(context->IsCurrent());
                    EXPECT_EQ(GlContext::GetCurrent(), context);
                    // Clearing to {0, 1, 0, 1} reads back as bytes {0, 255, 0, 255}, because each
                    // channel of 1.0 becomes 255.
                    GLuint texture = NewClearedTexture({0, 1, 0, 1});
                    texel = ReadTexel(texture);
                    glDeleteTextures(1, &texture);
                    return absl::OkStatus();
                  })
                  .ok());
  EXPECT_EQ(texel, (std::array<uint8_t, 4>{0, 255, 0, 255}));
  // Once Run returns, neither the GlContext nor the platform EAGL context is current on this
  // thread.
  EXPECT_FALSE(context->IsCurrent());
  EXPECT_EQ(GlContext::GetCurrent(), nullptr);
  EXPECT_EQ(EAGLContext::currentContext(), nullptr);
  EXPECT_EQ(sink.lines().size(), 1u);  // clean work logs nothing
}

TEST(GlContextTest, RestoresABareEaglContextItFound) {
  // A plain EAGL context made current before the GlContext exists, to check that Run puts it back
  // afterwards.
  std::shared_ptr<EAGLContext> bare = EAGLContext::initWithAPI(kEAGLRenderingAPIOpenGLES2);
  ASSERT_TRUE(EAGLContext::setCurrentContext(bare));
  std::shared_ptr<GlContext> context = NewContext();
  // The work's own error comes back from Run unchanged, and the bare context is restored even on
  // that error path.
  EXPECT_TRUE(context->Run([] { return absl::NotFoundError("kept"); }).code() ==
              absl::StatusCode::kNotFound);
  EXPECT_EQ(EAGLContext::currentContext(), bare);
  // Cleared so that later tests start on a thread with nothing current.
  EAGLContext::setCurrentContext(nullptr);
}

TEST(GlContextTest, ShareGroups) {
  std::shared_ptr<GlContext> a = NewContext();
  // Both ways of naming a share source, a GlContext or its platform context, must put the new
  // context into a's share group.
  auto b = GlContext::Create(*a, false);
  auto c = GlContext::Create(a->platform_context(), false);
  std::shared_ptr<GlContext> other = NewContext();
  ASSERT_TRUE(b.ok() && c.ok());
  EXPECT_EQ((*b)->platform_context()->sharegroup(), a->platform_context()->sharegroup());
  EXPECT_EQ((*c)->platform_context()->sharegroup(), a->platform_context()->sharegroup());
  EXPECT_NE(other->platform_context()->sharegroup(), a->platform_context()->sharegroup());

  GLuint texture = 0;
  ASSERT_TRUE(a->Run([&] {
                 texture = NewClearedTexture({1, 0, 1, 1});
                 // Finishes the clear before b reads the texture, since the two contexts do not
                 // order each other's commands.
                 glFinish();
                 return absl::OkStatus();
               }).ok());
  std::array<uint8_t, 4> seen{};
  ASSERT_TRUE((*b)->Run([&] {
                   seen = ReadTexel(texture);
                   return absl::OkStatus();
                 }).ok());
  EXPECT_EQ(seen, (std::array<uint8_t, 4>{255, 0, 255, 255}));
  bool visible_elsewhere = true;
  ASSERT_TRUE(other->Run([&] {
                       // `other` is in its own share group and never made a texture, so a's
                       // texture name must be unknown there.
                       visible_elsewhere = glIsTexture(texture);
                       return absl::OkStatus();
                     }).ok());
  EXPECT_FALSE(visible_elsewhere);
}

TEST(GlContextTest, FallsBackToOpenGLES2WhenThePlatformRefusesES3) {
  // Stays in force only while `refuse` is in scope, so later tests get ES 3 again.
  platform::eagl::ScopedRefuseOpenGLES3 refuse;
  std::shared_ptr<GlContext> context = NewContext();
  EXPECT_EQ(context->platform_context()->API(), kEAGLRenderingAPIOpenGLES2);
}

TEST(GlContextTest, NestedRunOfTheSameContextSwitchesNothing) {
  std::shared_ptr<GlContext> context = NewContext();
  std::shared_ptr<EAGLContext> inner_current;
  ASSERT_TRUE(context
                  ->Run([&] {
                    // Would deadlock if the nested call took the context-use mutex again.
                    EXPECT_TRUE(context
                                    ->Run([&] {
                                      // Captured inside so the outer check can show the nested Run
                                      // left the same platform context current.
                                      inner_current = EAGLContext::currentContext();
                                      return absl::OkStatus();
                                    })
                                    .ok());
                    EXPECT_TRUE(context->IsCurrent());
                    EXPECT_EQ(GlContext::GetCurrent(), context);
                    return absl::OkStatus();
                  })
                  .ok());
  EXPECT_EQ(inner_current, context->platform_context());
}

// Running b inside a's work must release a, so a is free while b runs and is current again once b
// returns.
TEST(GlContextTest, RunOfAnotherContextInsideRunReleasesTheOuterOne) {
  std::shared_ptr<GlContext> a = NewContext();
  std::shared_ptr<GlContext> b = NewContext();
  bool b_current_inside = false;
  ASSERT_TRUE(a->Run([&] {
                 EXPECT_TRUE(b->Run([&] {
                                b_current_inside = b->IsCurrent() && !a->IsCurrent();
                                // A is free while B runs: another thread can use it now.
                                std::thread([&] {
                                  EXPECT_TRUE(a->Run([] { return absl::OkStatus(); }).ok());
                                }).join();
                                return absl::OkStatus();
                              }).ok());
                 EXPECT_TRUE(a->IsCurrent());
                 EXPECT_EQ(GlContext::GetCurrent(), a);
                 return absl::OkStatus();
               }).ok());
  EXPECT_TRUE(b_current_inside);
}

TEST(GlContextTest, ThreadsSharingOneContextRunOneAfterTheOther) {
  std::shared_ptr<GlContext> context = NewContext();
  // `inside` counts the bodies that are running at once, and `most_inside` keeps the largest value
  // seen, which stays 1 only if Run serialises the threads.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(context
                        ->Run([&] {
                          const int now = ++inside;
                          most_inside = std::max(most_inside.load(), now);
                          EXPECT_TRUE(context->IsCurrent());
                          GLuint texture = NewClearedTexture({0, 0, 1, 1});
                          glDeleteTextures(1, &texture);
                          // Yielding inside the body widens the window in which a second thread
                          // could enter if Run did not exclude it.
                          std::this_thread::yield();
                          --inside;
                          ++runs;
                          return absl::OkStatus();
                        })
                        .ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads of 20 runs each make 80.
  EXPECT_EQ(runs, 80);
  EXPECT_EQ(most_inside, 1);
}

// A version needs a digit run, a dot and another digit run: a leading dot, a missing minor number
// or a letter glued to the digits all fail, while a bare "10.25" yields 10 and 25.
TEST(GlContextTest, ParsesVersionStrings) {
  struct Case {
    const char* text;
    bool ok;
    GLint major, minor;
  } cases[] = {
      {"OpenGL ES 3.0 Apple A12 GPU - 75.9.8", true, 3, 0},
      {"OpenGL ES 2.0 Apple A7 GPU - 130.1", true, 2, 0},
      {"OpenGL ES 3.2 Mesa 22.3.6", true, 3, 2},
      {"10.25", true, 10, 25},
      {"no version", false, 0, 0},
      {".5 leading dot", false, 0, 0},
      {"OpenGL ES 3.", false, 0, 0},
      {"OpenGL ESx.1", false, 0, 0},
  };
  for (const Case& c : cases) {
    GLint major = 0, minor = 0;
    EXPECT_EQ(GlContextTestPeer::ParseGlVersion(c.text, &major, &minor), c.ok) << c.text;
    // Major and minor are checked only for strings that parse; failed cases make no promise about
    // the out-values.
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
    }
  }

  GlLogSink sink;
  GLint major = 3, minor = 1;
  // An unparsable string overwrites the prior 3.1 with 2.0 and logs one warning; the valid string
  // after it logs nothing, so the sink holds exactly that one line.
  GlContextTestPeer::GlVersionFromString("OpenGL ES", &major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 0);
  GlContextTestPeer::GlVersionFromString("OpenGL ES 3.1 v1", &major, &minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 1);
  EXPECT_THAT(sink.lines(),
              ElementsAre("W invalid GL_VERSION format: 'OpenGL ES'; assuming 2.0"));
}

// Each case leaves a different GL error pending when the work returns; Run logs it as an info plus
// a warning but returns the work's own status untouched.
TEST(GlContextTest, UncheckedGlErrorsAreLoggedAndNeverChangeTheStatus) {
  std::shared_ptr<GlContext> context = NewContext();
  struct Case {
    const char* name;
    void (*provoke)();
  } cases[] = {
      {"GL_INVALID_ENUM", [] { glEnable(0x1234); }},
      {"GL_INVALID_VALUE", [] { glLineWidth(-1); }},
      {"GL_INVALID_OPERATION", [] { glUniform1f(0, 1.0f); }},  // no program in use
      {"GL_INVALID_FRAMEBUFFER_OPERATION",
       [] {
         GLuint framebuffer = 0;  // no attachment: incomplete
         glGenFramebuffers(1, &framebuffer);
         glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
         glClear(GL_COLOR_BUFFER_BIT);
         glBindFramebuffer(GL_FRAMEBUFFER, 0);
         glDeleteFramebuffers(1, &framebuffer);
       }},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so each case's lines are checked alone.
    GlLogSink sink;
    absl::Status status = context->Run([&] {
      c.provoke();
      return absl::DataLossError("the work's own");
    });
    EXPECT_EQ(status, absl::DataLossError("the work's own")) << c.name;
    EXPECT_THAT(sink.lines(), ElementsAre("I Found unchecked GL error: " + std::string(c.name),
                                          "W Ignoring unchecked GL error."));
  }

  GlLogSink sink;
  // The check right after relies on the job having run, and its error having been logged, before
  // RunWithoutWaiting returns on a context without its own thread.
  context->RunWithoutWaiting([] { glEnable(0x1234); });
  EXPECT_THAT(sink.lines(), ElementsAre("I Found unchecked GL error: GL_INVALID_ENUM",
                                        "W Ignoring unchecked GL error."));
}

TEST(GlContextTest, AContextTheThreadCannotMakeCurrentFailsTheWork) {
  std::shared_ptr<GlContext> context = NewContext();
  // Another thread holds the EAGL context current behind the GlContext's back.
  std::promise<void> taken, release;
  std::thread holder([&] {
    EXPECT_TRUE(EAGLContext::setCurrentContext(context->platform_context()));
    taken.set_value();
    release.get_future().wait();
    EAGLContext::setCurrentContext(nullptr);
  });
  taken.get_future().wait();

  GlLogSink sink;
  bool ran = false;
  absl::Status status = context->Run([&] {
    ran = true;
    return absl::OkStatus();
  });
  // Run reports kInternal without running the work, and RunWithoutWaiting skips its job too, so
  // `ran` stays false.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("Cannot set OpenGL context"));
  context->RunWithoutWaiting([&] { ran = true; });
  EXPECT_FALSE(ran);
  // Across both failed attempts exactly one error line is logged.
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0], HasSubstr("E Failed to enter context: "));
  EXPECT_EQ(GlContext::GetCurrent(), nullptr);

  // The holder must unbind and exit before the retry below, or the retry would fail the same way.
  release.set_value();
  holder.join();
  // The failed attempts left the context-use mutex free.
  EXPECT_TRUE(context->Run([&] {
                       ran = true;
                       return absl::OkStatus();
                     }).ok());
  EXPECT_TRUE(ran);
}

TEST(GlContextTest, DedicatedThreadKeepsTheContextCurrentAndRunsJobsInOrder) {
  std::shared_ptr<GlContext> context = NewContext(/*create_thread=*/true);
  // Sixteen bytes hold the expected 15-character thread name plus its terminator.
  char name[16] = {};
  std::thread::id gl_thread;
  ASSERT_TRUE(context->Run([&] {
                       pthread_getname_np(pthread_self(), name, sizeof(name));
                       gl_thread = std::this_thread::get_id();
                       EXPECT_TRUE(context->IsCurrent());
                       return absl::OkStatus();
                     }).ok());
  EXPECT_STREQ(name, "pellumo_gl_runn");
  // The work ran on the dedicated thread, and the calling thread never has the context current.
  EXPECT_NE(gl_thread, std::this_thread::get_id());
  EXPECT_FALSE(context->IsCurrent());

  // Queued jobs run in order; the last one holds the last reference, so the context ends on its
  // own thread, which then deletes itself.
  std::mutex order_mutex;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    // `i` is copied into each job while `order` is shared with the GL thread, so pushes take
    // `order_mutex`.
    context->RunWithoutWaiting([&order_mutex, &order, i] {
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(i);
    });
  }
  // The weak pointer shows when the context is gone; the raw pointer is needed because `context`
  // itself moves into the final job.
  std::weak_ptr<GlContext> weak = context;
  GlContext* raw = context.get();
  // This job drops the last strong reference on the GL thread; WaitWithin bounds how long the loop
  // may spin for that.
  raw->RunWithoutWaiting([held = std::move(context)]() mutable { held.reset(); });
  platform::foundation::WaitWithin("the context to go", [&] {
    while (!weak.expired()) std::this_thread::yield();
  });
  // Locked because the GL thread wrote `order`.
  std::lock_guard<std::mutex> lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Destroyed from another thread: unbinds on its thread and joins it.
  std::shared_ptr<GlContext> second = NewContext(/*create_thread=*/true);
  // Dropping the last reference from the test thread exercises the destructor path described
  // above.
  second.reset();
}

TEST(GlContextTest, FenceTokensWaitForGpuWork) {
  // Runs once with work done on the calling thread and once with the dedicated GL thread.
  for (bool dedicated : {false, true}) {
    std::shared_ptr<GlContext> context = NewContext(dedicated);
    auto reader = GlContext::Create(*context, false);
    ASSERT_TRUE(reader.ok());
    GLuint texture = 0;
    std::shared_ptr<GlSyncPoint> token;
    ASSERT_TRUE(context->Run([&] {
                         texture = NewClearedTexture({1, 1, 0, 1});
                         token = context->CreateSyncToken();
                         return absl::OkStatus();
                       }).ok());
    // Waited from outside Run; after the wait the token must report ready, and the reader in the
    // same share group sees the cleared colour.
    context->WaitSyncToken(token);
    EXPECT_TRUE(context->SyncTokenIsReady(token));
    std::array<uint8_t, 4> seen{};
    ASSERT_TRUE((*reader)->Run([&] {
                           seen = ReadTexel(texture);
                           glDeleteTextures(1, &texture);
                           return absl::OkStatus();
                         }).ok());
    // The clear colour {1, 1, 0, 1} reads back as {255, 255, 0, 255}.
    EXPECT_EQ(seen, (std::array<uint8_t, 4>{255, 255, 0, 255})) << dedicated;

    // A token left unwaited deletes its fence when it goes.
    GlLogSink sink;
    std::shared_ptr<GlSyncPoint> unwaited = context->CreateSyncToken();
    unwaited.reset();
    // An empty sink after this Run shows that deleting the fence left no GL error to log.
    ASSERT_TRUE(context->Run([] { return absl::OkStatus(); }).ok());  // after queued work
    EXPECT_THAT(sink.lines(), IsEmpty());
  }
}

TEST(GlContextTest, FinishTokensAndMultiTokens) {
  std::shared_ptr<GlContext> context = NewContext();
  auto finish = context->TestOnly_CreateSpecificSyncToken(
      GlContext::SyncTokenTypeForTest::kGlFinish);
  // A type value outside the known ones yields nullptr rather than a token.
  EXPECT_EQ(context->TestOnly_CreateSpecificSyncToken(
                static_cast<GlContext::SyncTokenTypeForTest>(1)),
            nullptr);
  EXPECT_FALSE(finish->IsReady());
  context->GlFinishCalled();
  EXPECT_TRUE(finish->IsReady());

  // Waiting on a fresh token from a thread that does not hold the context finishes GL there.
  auto later = context->TestOnly_CreateSpecificSyncToken(GlContext::SyncTokenTypeForTest::kGlFinish);
  std::thread([&] { context->WaitSyncToken(later); }).join();
  // The count of 2 includes the GlFinishCalled above plus the finish done by the waiting thread.
  EXPECT_EQ(context->gl_finish_count(), 2);
  // With the context current, the wait finishes GL on the spot.
  auto current = context->TestOnly_CreateSpecificSyncToken(GlContext::SyncTokenTypeForTest::kGlFinish);
  ASSERT_TRUE(context->Run([&] {
                       current->Wait();
                       return absl::OkStatus();
                     }).ok());
  // The third finish comes from the wait made while the context was current.
  EXPECT_EQ(context->gl_finish_count(), 3);

  GlMultiSyncPoint multi;
  // An empty multi token is ready.
  EXPECT_TRUE(multi.IsReady());
  std::shared_ptr<GlContext> other = NewContext();
  // The not-yet-ready finish token is replaced by the later fence of the same context.
  multi.Add(context->TestOnly_CreateSpecificSyncToken(GlContext::SyncTokenTypeForTest::kGlFinish));
  std::shared_ptr<GlSyncPoint> other_finish =
      other->TestOnly_CreateSpecificSyncToken(GlContext::SyncTokenTypeForTest::kGlFinish);
  multi.Add(other_finish);
  multi.Add(context->CreateSyncToken());
  EXPECT_FALSE(multi.IsReady());  // other's finish token is still pending
  other->GlFinishCalled();
  EXPECT_TRUE(multi.IsReady());
  multi.Add(context->CreateSyncToken());
  // Wait must block until every token held is ready, including the fence added just before.
  multi.Wait();
  EXPECT_TRUE(multi.IsReady());
}

TEST(GlContextDeathTest, EmptyTokensAreFatal) {
  // The threadsafe style re-runs the test binary in the child process, which matters because
  // contexts may own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<GlContext> context = NewContext();
  // A null token fails a CHECK in both the wait and the readiness query.
  EXPECT_DEATH(context->WaitSyncToken(nullptr), "Check failed: token");
  EXPECT_DEATH(context->SyncTokenIsReady(nullptr), "Check failed: token");
}

}  // namespace
}  // namespace pellumo
