/*
 * Tests the logging library from end to end: the line prefix, severity letters, the 15000-byte
 * text cap, errno preservation, whole lines from concurrent threads, rate limits, verbose levels,
 * sinks, check-failure texts and comparisons, stack dumps, StrError, the fatal forms, raw logging
 * and temporary-directory lookup. Most tests run statements through CaptureStderrOf and match the
 * captured text, with TextOf stripping the prefix. Death tests run their statement in a child
 * process, so flag, time-zone and fatal effects stay in that child. Tests that change process
 * state (the TZ variable, the symbolize flag, temp-directory variables) put it back before
 * asserting or in a fixture destructor.
 */
#include "base/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/raw_logging.h"
#include "base/status_macros.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Returns everything written to standard error while `statement` runs, using gtest's internal
// capture on either side of the call.
std::string CaptureStderrOf(const std::function<void()>& statement) {
  testing::internal::CaptureStderr();
  statement();
  return testing::internal::GetCapturedStderr();
}

// The text after the "] " that ends a log prefix, without the newline.
std::string TextOf(const std::string& line) {
  // Callers must pass a line that has a prefix: without "] ", start is npos and start + 2 wraps to
  // 1, so the text would begin at the second character.
  const size_t start = line.find("] ");
  std::string text = line.substr(start + 2);
  // Drops only one trailing newline; newlines inside the text stay.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(LogTest, PrefixHasSeverityDateTimeThreadAndLocation) {
  int line = 0;
  const std::string out = CaptureStderrOf([&] {
    // The assignment shares the LOG's source line, so `line` equals the line number printed in the
    // prefix.
    line = __LINE__; LOG(WARNING) << "hello " << 42;
  });
  EXPECT_THAT(out, MatchesRegex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} .* "
                                "logging_test\\.cc:" + std::to_string(line) + "\\] hello 42\n"));
  // Month and day are the local date; the thread id is right-aligned in 7 columns.
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Characters 1 to 4 follow the severity letter and hold MMDD.
  EXPECT_EQ(out.substr(1, 4), absl::StrFormat("%02d%02d", local.tm_mon + 1, local.tm_mday));
  // Offset 21 is the letter (1), MMDD (4), a blank (1) and "hh:mm:ss.uuuuuu" (15), which lands on
  // the blank before the tid column.
  const std::string tid = absl::StrFormat(" %7u ", GetCachedTID());
  EXPECT_EQ(out.substr(21, tid.size()), tid);
}

TEST(LogTest, SeverityIsClampedAndNamedByItsLetter) {
  struct Case {
    int severity;
    char letter;
  };
  // 7 and -1 lie outside the named severities; the expected letters show they are clamped to E and
  // I.
  for (const Case& c : {Case{0, 'I'}, Case{1, 'W'}, Case{2, 'E'}, Case{7, 'E'}, Case{-1, 'I'}}) {
    const std::string out = CaptureStderrOf([&] {
      // The temporary is destroyed at the end of the full expression, and that destruction flushes
      // the line.
      absl::logging_internal::LogMessage(__FILE__, __LINE__,
                                         static_cast<absl::LogSeverity>(c.severity))
          << "x";
    });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.letter) << "severity " << c.severity;
  }
}

TEST(LogTest, NoPrefixOrLineMinusOneWritesTextOnly) {
  EXPECT_EQ(CaptureStderrOf([] { LOG(INFO).NoPrefix() << "bare"; }), "bare\n");
  // Line -1 suppresses the prefix just as NoPrefix() does.
  EXPECT_EQ(CaptureStderrOf([] {
              absl::logging_internal::LogMessage("f.cc", -1, absl::LogSeverity::kInfo) << "t";
            }),
            "t\n");
}

TEST(LogTest, StreamsBoolsAsWordsNumbersWithBaseAndNullCStringsAsNull) {
  const char* null_text = nullptr;
  const std::string out = CaptureStderrOf([&] {
    // Because of showbase, std::hex prints 255 as "0xff"; std::dec then restores decimal for later
    // values, and a null C string prints as "(null)".
    LOG(INFO) << true << " " << std::hex << 255 << std::dec << " " << null_text << " after";
  });
  EXPECT_EQ(TextOf(out), "true 0xff (null) after");
}

TEST(LogTest, AtLocationAttributesTheLineElsewhere) {
  const std::string out = CaptureStderrOf([] {
    std::string file = "some/dir/timed_site.cc";
    LOG(INFO).AtLocation(file, 77) << "moved";
  });
  EXPECT_THAT(out, HasSubstr(" timed_site.cc:77] moved\n"));
}

TEST(LogTest, TextIsCutAt15000Bytes) {
  const std::string exact(15000, 'a');
  // Exactly 15000 bytes fit, so nothing is lost.
  EXPECT_EQ(TextOf(CaptureStderrOf([&] { LOG(INFO) << exact; })), exact);

  // The piece that overflows is cut; what follows it, including a PLOG suffix, is dropped.
  const std::string out = CaptureStderrOf([&] {
    // errno is set so that PLOG has a suffix that could be dropped.
    errno = ENOENT;
    // 14999 + 2 = 15001 bytes, so "bc" is cut to "b" to fill 15000; "d" and the ": <errno text>"
    // suffix are lost.
    PLOG(INFO) << std::string(14999, 'a') << "bc" << "d";
  });
  EXPECT_EQ(TextOf(out), std::string(14999, 'a') + "b");
}

TEST(LogTest, StatementsLeaveErrnoUnchanged) {
  errno = EACCES;
  const std::string out = CaptureStderrOf([] {
    LOG(INFO) << "a" << (close(-1), "b");  // close(-1) sets EBADF inside the statement
    // The previous statement restored errno to EACCES when it was destroyed, so this suffix names
    // EACCES, not EBADF.
    PLOG(ERROR) << "open failed";
    VLOG(0) << "v";
    RAW_LOG(INFO, "raw");
  });
  EXPECT_EQ(errno, EACCES);
  EXPECT_THAT(out, HasSubstr("] open failed: Permission denied [13]\n"));
}

// Each line is about 230 bytes and ends in a run of the thread's own letter; a line spliced from
// two threads would break the regex or mismatch its letter.
TEST(LogTest, LinesOfConcurrentThreadsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string out = CaptureStderrOf([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          LOG(INFO) << "thread " << t << " line " << i << " " << std::string(200, 'a' + t);
          // One static state serves all four threads, so 800 calls in total are expected to give
          // 800 / 50 = 16 lines.
          LOG_EVERY_N(INFO, 50) << "every fifty";
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::vector<std::string> lines = absl::StrSplit(out, '\n', absl::SkipEmpty());
  int every_fifty = 0;
  int ordinary = 0;
  for (const std::string& line : lines) {
    if (absl::EndsWith(line, "] every fifty")) {
      ++every_fifty;
      continue;
    }
    ASSERT_THAT(line, MatchesRegex("I.*\\] thread [0-3] line [0-9]+ [a-d]{200}"));
    // "] thread " is 9 characters long, so the digit that follows is the thread number, which
    // picks the letter to expect at the end.
    const int thread = line[line.find("] thread ") + 9] - '0';
    ASSERT_THAT(line, EndsWith(" " + std::string(200, 'a' + thread)));
    ++ordinary;
  }
  EXPECT_EQ(ordinary, kThreads * kLines);
  EXPECT_EQ(every_fifty, kThreads * kLines / 50);
}

TEST(LogTest, RateLimitedFormsLogTheRightCalls) {
  // Each call is captured on its own, and a call counts as logged when its capture is not empty;
  // every macro expansion below has its own static state.
  auto logged_calls = [](const std::function<void(int)>& statement) {
    std::vector<int> calls;
    for (int i = 1; i <= 210; ++i) {
      if (!CaptureStderrOf([&] { statement(i); }).empty()) calls.push_back(i);
    }
    return calls;
  };
  // Out of calls 1 to 210, every 100th starting at the first gives 1, 101 and 201; n = 0 logs
  // none; LOG_FIRST_N logs 1 to 3; powers of two up to 210 end at 128.
  EXPECT_THAT(logged_calls([](int i) { LOG_EVERY_N(INFO, 100) << i; }), ElementsAre(1, 101, 201));
  EXPECT_THAT(logged_calls([](int i) { LOG_EVERY_N(INFO, 0) << i; }), ElementsAre());
  EXPECT_THAT(logged_calls([](int i) { LOG_FIRST_N(INFO, 3) << i; }), ElementsAre(1, 2, 3));
  EXPECT_THAT(logged_calls([](int i) { LOG_EVERY_POW_2(INFO) << i; }),
              ElementsAre(1, 2, 4, 8, 16, 32, 64, 128));
}

TEST(LogTest, VerboseLevelZeroIsOnAndHigherLevelsAreOff) {
  int evaluated = 0;
  // Counts how many times a streamed operand is evaluated.
  auto count = [&] { return ++evaluated; };
  const std::string out = CaptureStderrOf([&] {
    VLOG(0) << "level zero " << count();
    VLOG(1) << "level one " << count();
    VLOG(2) << "level two " << count();
  });
  EXPECT_THAT(out, HasSubstr("] level zero 1\n"));
  EXPECT_THAT(out, Not(HasSubstr("level one")));
  // An off VLOG puts its message in the untaken branch of QM_LOG_IF_IMPL_, so count() runs only
  // for level 0.
  EXPECT_EQ(evaluated, 1);  // an off statement evaluates nothing
}

// A sink that records entries and, when asked, logs from inside Send.
class RecordingSink : public absl::LogSink {
 public:
  // Copies the fields, since the entry's views are valid only during Send.
  void Send(const absl::LogEntry& entry) override {
    entries.push_back({std::string(entry.source_basename()), entry.verbosity(),
                       std::string(entry.text_message())});
    // Logs from inside Send to show how a message made during delivery is handled.
    if (log_inside_send) LOG(INFO) << "nested";
  }
  struct Seen {
    std::string basename;
    int verbosity;
    std::string text;
  };
  std::vector<Seen> entries;
  bool log_inside_send = false;
};

TEST(LogTest, SinksReceiveEntriesAndNestedMessagesAreWrittenBare) {
  RecordingSink sink;
  absl::AddLogSink(&sink);
  const std::string out = CaptureStderrOf([] {
    LOG(INFO) << "plain";
    // Recorded with verbosity 0, unlike the -1 of an ordinary LOG.
    VLOG(0) << "verbose";
  });
  sink.log_inside_send = true;
  const std::string nested = CaptureStderrOf([] { LOG(WARNING) << "outer"; });
  absl::RemoveLogSink(&sink);
  // RemoveLogSink removes only a first registration; with none left, the second call does nothing.
  absl::RemoveLogSink(&sink);  // not registered any more: no effect
  // Sent after removal, so the sink must not record it.
  CaptureStderrOf([] { LOG(INFO) << "unseen"; });

  // Three entries: "plain", "verbose" and "outer". Neither "nested" nor "unseen" reached the sink.
  ASSERT_EQ(sink.entries.size(), 3u);
  EXPECT_EQ(sink.entries[0].basename, "logging_test.cc");
  EXPECT_EQ(sink.entries[0].verbosity, -1);
  EXPECT_EQ(sink.entries[0].text, "plain");
  EXPECT_EQ(sink.entries[1].verbosity, 0);
  EXPECT_EQ(sink.entries[2].text, "outer");
  // The message made inside Send is written as its bare text: no prefix, no newline.
  EXPECT_THAT(nested, MatchesRegex("W.*\\] outer\nnested"));
}

// A message made while another is still being streamed (not sent) is an ordinary line.
struct LogsWhenPrinted {};
// Found by argument-dependent lookup because it shares the type's namespace.
std::ostream& operator<<(std::ostream& os, LogsWhenPrinted) {
  LOG(INFO) << "inner";
  return os << "value";
}

TEST(LogTest, MessageMadeWhileStreamingAnotherIsItsOwnLine) {
  // The inner message is flushed while the outer is still streaming, and the outer writes only
  // when its statement ends, so "inner" comes first.
  const std::string out = CaptureStderrOf([] { LOG(INFO) << "outer " << LogsWhenPrinted(); });
  EXPECT_THAT(out, MatchesRegex("I.*\\] inner\nI.*\\] outer value\n"));
}

TEST(LogTest, AbseilDiagnosticsAndStreamersBecomeOrdinaryLines) {
  int line = 0;
  const std::string out = CaptureStderrOf([&] {
    // An Abseil internal diagnostic comes out as an ordinary line attributed to this file and
    // line.
    line = __LINE__; ABSL_INTERNAL_LOG(WARNING, "from abseil");
    // Logged when `streamer` is destroyed at the end of the lambda, at site.cc:9 with severity E.
    absl::LogStreamer streamer(absl::LogSeverity::kError, "handler/site.cc", 9);
    streamer.stream() << "collected " << 3;
  });
  EXPECT_THAT(out, MatchesRegex("W.* logging_test\\.cc:" + std::to_string(line) +
                                "\\] from abseil\nE.* site\\.cc:9\\] collected 3\n"));
}

TEST(CheckOpStringTest, WritesOperandsByType) {
  auto text = [](auto a, auto b) {
    // MakeCheckOpString returns a new heap string, which unique_ptr frees.
    std::unique_ptr<std::string> s(absl::logging_internal::MakeCheckOpString(a, b, "x == y"));
    return *s;
  };
  const char* null_text = nullptr;
  // A printable char is quoted; '\n' is not printable and shows as its number, 10.
  EXPECT_EQ(text('a', '\n'), "x == y ('a' vs. char value 10)");
  EXPECT_EQ(text(static_cast<signed char>(-3), static_cast<unsigned char>(200)),
            "x == y (signed char value -3 vs. unsigned char value 200)");
  EXPECT_EQ(text(null_text, null_text), "x == y ((null) vs. (null))");
  // The check builder has no boolalpha, so bools print as 1 and 0.
  EXPECT_EQ(text(true, false), "x == y (1 vs. 0)");
  EXPECT_EQ(text(1.5, 2LL), "x == y (1.5 vs. 2)");
  EXPECT_EQ(text(std::string("ab"), "cd"), "x == y (ab vs. cd)");
  EXPECT_EQ(text(static_cast<const void*>(nullptr), nullptr), "x == y ((null) vs. (null))");
}

// Mixed signedness compares values: a negative int stays below every unsigned value instead
// of wrapping to a huge one, and the failure text still shows the expression as written.
TEST(CheckOpDeathTest, IntegersOfMixedSignednessCompareByValue) {
  namespace li = absl::logging_internal;
  // Takes ownership of the failure text so it is freed; true when the check held (null).
  auto holds = [](std::string* failure) {
    std::unique_ptr<std::string> owned(failure);
    return owned == nullptr;
  };
  const int minus_one = -1;
  // By value, -1 < 3 holds; a plain conversion to size_t would have turned -1 into a huge number.
  EXPECT_TRUE(holds(li::Check_LTImpl(minus_one, size_t{3}, "")));
  EXPECT_TRUE(holds(li::Check_LEImpl(int64_t{-5}, uint8_t{0}, "")));
  EXPECT_TRUE(holds(li::Check_GTImpl(size_t{0}, minus_one, "")));
  // -1 and 0xffffffff differ by value, although a plain == after conversion would call them equal.
  EXPECT_TRUE(holds(li::Check_NEImpl(minus_one, 0xffffffffu, "")));
  EXPECT_FALSE(holds(li::Check_EQImpl(minus_one, 0xffffffffu, "")));
  EXPECT_FALSE(holds(li::Check_GEImpl(minus_one, size_t{0}, "")));
  EXPECT_TRUE(holds(li::Check_EQImpl(size_t{7}, 7, "")));
  EXPECT_TRUE(holds(li::Check_EQImpl(true, true, "")));
  EXPECT_TRUE(holds(li::Check_LTImpl('a', 'b', "")));

  const std::vector<int> values = {1, 2};
  const int index = -1;
  // -1 < 2 passes, which is why the CHECK_GE below is the one that fails.
  CHECK_LT(index, values.size());
  EXPECT_DEATH(CHECK_GE(index, values.size()),
               "\\] Check failed: index >= values\\.size\\(\\) \\(-1 vs\\. 2\\) \n");
}

// Equal operands pass every non-strict comparison and fail the strict ones, in each family
// of check macros and whatever the operands' signedness.
template <typename A, typename B>
void ExpectEqualOperandsCompareAsEqual(const char* operands, A a, B b) {
  // Labels every failure below with the operand types being tested.
  SCOPED_TRACE(operands);
  namespace li = absl::logging_internal;
  auto holds = [](std::string* failure) {
    std::unique_ptr<std::string> owned(failure);
    return owned == nullptr;
  };
  // CHECK_xx, QCHECK_xx and (in debug builds) DCHECK_xx all come down to these.
  EXPECT_TRUE(holds(li::Check_GEImpl(a, b, "")));
  EXPECT_TRUE(holds(li::Check_LEImpl(a, b, "")));
  EXPECT_TRUE(holds(li::Check_EQImpl(a, b, "")));
  EXPECT_FALSE(holds(li::Check_GTImpl(a, b, "")));
  EXPECT_FALSE(holds(li::Check_LTImpl(a, b, "")));
  EXPECT_FALSE(holds(li::Check_NEImpl(a, b, "")));
  // RET_CHECK forms from status_macros: the non-strict ones must hold in both orders and return
  // OK.
  auto non_strict = [&]() -> absl::Status {
    RET_CHECK_GE(a, b);
    RET_CHECK_LE(a, b);
    RET_CHECK_GE(b, a);
    RET_CHECK_LE(b, a);
    return absl::OkStatus();
  };
  EXPECT_TRUE(non_strict().ok());
  auto strict = [&]() -> absl::Status {
    RET_CHECK_GT(a, b).SetNoLogging();
    return absl::OkStatus();
  };
  // GT of equal operands must yield an error status.
  EXPECT_FALSE(strict().ok());
  // A failed comparison would end the test binary on the CHECKs below, so the test stops and
  // reports the failure instead.
  if (::testing::Test::HasFailure()) return;  // the checks below would end the process
  CHECK_GE(a, b);
  CHECK_LE(a, b);
  QCHECK_GE(a, b);
  QCHECK_LE(a, b);
  // In NDEBUG builds these compile but are never evaluated.
  DCHECK_GE(a, b);
  DCHECK_LE(a, b);
}

TEST(CheckOpTest, EqualOperandsPassTheNonStrictComparisons) {
  const auto int64_max = std::numeric_limits<int64_t>::max();
  ExpectEqualOperandsCompareAsEqual("int, size_t", 7, size_t{7});
  ExpectEqualOperandsCompareAsEqual("size_t, int at zero", size_t{0}, 0);
  ExpectEqualOperandsCompareAsEqual("uint8_t, int", uint8_t{200}, 200);
  // Equal at the top of the int64_t range, where a signed and an unsigned type must still compare
  // equal.
  ExpectEqualOperandsCompareAsEqual("int64_t, uint64_t at the int64_t limit", int64_max,
                                    static_cast<uint64_t>(int64_max));
  ExpectEqualOperandsCompareAsEqual("int8_t, int64_t below zero", int8_t{-3}, int64_t{-3});
  ExpectEqualOperandsCompareAsEqual("double", 1.5, 1.5);
  ExpectEqualOperandsCompareAsEqual("char", 'a', 'a');
}

TEST(CheckOpStringTest, StringChecks) {
  using absl::logging_internal::CheckstrcasecmptrueImpl;
  using absl::logging_internal::CheckstrcmpfalseImpl;
  using absl::logging_internal::CheckstrcmptrueImpl;
  // Identical pointers count as equal strings, both null included.
  EXPECT_EQ(CheckstrcmptrueImpl(nullptr, nullptr, "a == b"), nullptr);
  EXPECT_EQ(CheckstrcmptrueImpl("x", "x", "a == b"), nullptr);
  EXPECT_EQ(CheckstrcasecmptrueImpl("AbC", "aBc", "a == b"), nullptr);
  // A null string against "" fails and the null contributes nothing, which gives "( vs. )".
  std::unique_ptr<std::string> failed(CheckstrcmptrueImpl(nullptr, "", "a == b"));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed, "a == b ( vs. )");
  // strcmpfalse fails on equal strings and shows both values.
  failed.reset(CheckstrcmpfalseImpl("x", "x", "a != b"));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed, "a != b (x vs. x)");
}

TEST(StackTraceTest, CurrentStackTraceNamesTheCaller) {
  const std::string trace = CurrentStackTrace();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  // The symbolized frames include the test body's function, whose name contains the test's name.
  EXPECT_THAT(trace, HasSubstr("StackTraceTest_CurrentStackTraceNamesTheCaller"));
}

TEST(StackTraceTest, UnsymbolizedLinesHoldOnlyTheAddress) {
  // The flag is restored right after the dump so that later tests symbolize again.
  FLAGS_symbolize_stacktrace = false;
  std::string trace;
  DumpStackTrace(0, DebugWriteToString, &trace);
  FLAGS_symbolize_stacktrace = true;
  EXPECT_THAT(trace, MatchesRegex("(    @ +0x[0-9a-f]+\n)+"));
  const std::string first = trace.substr(0, trace.find('\n'));
  // A 6-character "    @ " lead followed by an 18-column address field.
  EXPECT_EQ(first.size(), 4 + 2 + 18u);
}

TEST(StrErrorTest, KnownAndUnknownNumbers) {
  errno = EINTR;
  EXPECT_EQ(base::StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(base::StrError(99999), "Unknown error 99999");
  // StrError must leave the errno value set above untouched.
  EXPECT_EQ(errno, EINTR);
}

TEST(LogDeathTest, CheckEqDiesWithValuesThenStackTrace) {
  // The streamed "extra" follows the check text, and a frame naming this test must follow the
  // first frame.
  EXPECT_DEATH(CHECK_EQ(1, 2) << "extra",
               "F[0-9]{4} .* logging_test\\.cc:[0-9]+\\] Check failed: 1 == 2 \\(1 vs\\. 2\\) "
               "extra\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n"
               "    @ +0x[0-9a-f]+  .*\n"
               "    @ +0x[0-9a-f]+  .*LogDeathTest_CheckEqDiesWithValuesThenStackTrace");
}

TEST(LogDeathTest, FatalFormsDie) {
  int* null_pointer = nullptr;
  EXPECT_DEATH(LOG(FATAL) << "bye", "\\] bye\n\\*\\*\\* Check failure stack trace");
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "math", "\\] Check failed: 1 \\+ 1 == 3 math\n");
  // The expression is quoted and followed by a trailing blank.
  EXPECT_DEATH(CHECK_NOTNULL(null_pointer),
               "logging_test\\.cc:[0-9]+\\] Check failed: 'null_pointer' Must be non-null \n");
  // The stringized operands keep their quotes as written.
  EXPECT_DEATH(CHECK_STREQ("a", "b"), "Check failed: \"a\" == \"b\" \\(a vs\\. b\\) \n");
}

// Reprints the first fatal text when it is sent.
class ReprintingSink : public absl::LogSink {
 public:
  // Called during the fatal flush, it writes the saved first fatal text again.
  void Send(const absl::LogEntry&) override {
    base_logging::logging_internal::ReprintFatalMessage();
  }
};

TEST(LogDeathTest, FirstFatalTextIsKeptUpTo510Bytes) {
  ReprintingSink sink;
  EXPECT_DEATH(LOG(FATAL).ToSinkAlso(&sink) << "short",
               "\\] short\nshort\n\\*\\*\\* Check failure");
  const std::string long_text(600, 'z');
  // The original line ends in z; the reprint holds only 510 of the 600 z's.
  EXPECT_DEATH(LOG(FATAL).ToSinkAlso(&sink) << long_text,
               "z\n" + std::string(510, 'z') + "\n\\*\\*\\* Check failure");
}

TEST(LogDeathTest, QuietCheckExitsWithOneAndNoStackTrace) {
  // "$" requires that nothing follows the check line, so no stack trace is printed.
  EXPECT_EXIT(QCHECK(false) << "quiet", testing::ExitedWithCode(1),
              "\\] Check failed: false quiet\n$");
}

// Each statement runs in the death-test child, so the raised minloglevel stays there.
TEST(LogDeathTest, MessagesBelowMinLogLevelAreDroppedButFatalOnesStillEnd) {
  // minloglevel 4 is above every severity; the plain kFatal LogMessage is dropped and does not end
  // the process, so reaching _exit(7) proves that, and "^$" proves nothing was written.
  EXPECT_EXIT(
      {
        absl::SetFlag(&FLAGS_minloglevel, 4);
        LOG(ERROR) << "dropped";
        // A plain message of severity FATAL that is dropped does not end the process.
        absl::logging_internal::LogMessage(__FILE__, __LINE__, absl::LogSeverity::kFatal) << "f";
        _exit(7);
      },
      testing::ExitedWithCode(7), "^$");
  // LogMessageFatal ends the process even when its line is dropped.
  EXPECT_DEATH(
      {
        absl::SetFlag(&FLAGS_minloglevel, 4);
        LOG(FATAL) << "gone";
      },
      "^$");
  // A dropped QCHECK still exits with status 1.
  EXPECT_EXIT(
      {
        absl::SetFlag(&FLAGS_minloglevel, 4);
        QCHECK(false);
      },
      testing::ExitedWithCode(1), "^$");
}

TEST(LogDeathTest, CheckNotNullPassesTheValueOn) {
  int value = 5;
  int* pointer = &value;
  // CHECK_NOTNULL yields the pointer it checked.
  EXPECT_EQ(CHECK_NOTNULL(pointer), &value);
}

// Without a loaded zone the seconds field carries the whole Unix time, read from the same clock as
// gettimeofday, to the microsecond: the prefix lies between two readings taken around the log.
// (time() is no bound: it reads a coarser clock, which lags at each second's turn.) The
// process's zone is meanwhile far from UTC, so local seconds cannot pass for Unix seconds.
TEST(RawLogTest, PrefixCarriesUnixSecondsWithoutTimeZone) {
  // Saves TZ, whether set or not, so that it can be put back.
  std::optional<std::string> previous_zone;
  if (const char* zone = getenv("TZ")) previous_zone = zone;
  setenv("TZ", "QMT-5:45", 1);
  // tzset makes the new TZ take effect.
  tzset();
  int line = 0;
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const std::string out = CaptureStderrOf([&] {
    line = __LINE__; RAW_LOG(INFO, "raw %d", 5);
  });
  gettimeofday(&after, nullptr);
  // Restored before the ASSERT, which would otherwise return early and leave TZ changed.
  if (previous_zone.has_value()) {
    setenv("TZ", previous_zone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // With no zone loaded, the month, day, hours and minutes are zeros and the seconds field carries
  // the whole Unix time.
  ASSERT_THAT(out, MatchesRegex("I0000 00:00:[0-9]+\\.[0-9]{6} .* logging_test\\.cc:" +
                                std::to_string(line) + "\\] RAW: raw 5\n"));
  auto microseconds = [](const struct timeval& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000 + time.tv_usec;
  };
  // "I0000 00:00:" is 12 characters, so stoll reads the seconds and stops at '.'; the 6
  // microsecond digits follow that point.
  const int64_t logged =
      std::stoll(out.substr(12)) * 1000000 + std::stoll(out.substr(out.find('.') + 1, 6));
  EXPECT_GE(logged, microseconds(before));
  EXPECT_LE(logged, microseconds(after));
  const std::string tid = absl::StrFormat(" %7u ", GetCachedTID());
  // Offset 7 past '.' skips the 6 microsecond digits and lands on the blank before the tid column.
  EXPECT_EQ(out.substr(out.find('.') + 7, tid.size()), tid);
}

TEST(RawLogDeathTest, LoadedTimeZoneGivesTheLocalDateAndTime) {
  // Runs in the child: the zone stays loaded there only.
  const time_t now = time(nullptr);
  // The local date is computed in the parent, before the child loads its zone.
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EXIT(
      {
        base_raw_logging::InitRawLog();
        RAW_LOG(WARNING, "zoned");
        _exit(0);
      },
      testing::ExitedWithCode(0),
      absl::StrFormat("^W%02d%02d [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} .*\\] RAW: zoned\n$",
                      local.tm_mon + 1, local.tm_mday));
}

TEST(RawLogTest, LongMessageIsTruncatedWithMarker) {
  const std::string long_text(3000, 'r');
  // 3000 characters exceed the raw line buffer, so the line is cut and the marker is added.
  const std::string out = CaptureStderrOf([&] { RAW_LOG(WARNING, "%s", long_text.c_str()); });
  EXPECT_THAT(out, EndsWith(" ... (message truncated)\n"));
  // The size bounds show that the buffer was written whole, just under 3000 bytes.
  EXPECT_GT(out.size(), 2900u);  // the whole line buffer, written at once
  EXPECT_LE(out.size(), 3000u);
}

TEST(RawLogDeathTest, FatalLineIsFollowedByStackTrace) {
  // Frame lines follow the raw fatal line directly.
  EXPECT_DEATH(RAW_LOG(FATAL, "raw fatal %d", 1),
               "F0000 00:00:[0-9]+\\.[0-9]{6} .*\\] RAW: raw fatal 1\n    @ +0x[0-9a-f]+  ");
}

}  // namespace

namespace {

// Restores the temporary-directory variables a test changes.
class TempDirectoriesTest : public testing::Test {
 protected:
  // Keeps each variable's value, or nullopt when unset, in kNames order; the destructor puts them
  // back by index.
  TempDirectoriesTest() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~TempDirectoriesTest() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  // The order here pairs each name with its saved_ slot.
  static constexpr const char* kNames[] = {"TEST_TMPDIR", "TMPDIR", "TMP"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(TempDirectoriesTest, FirstExistingCandidateEndsTheScan) {
  platform::foundation::ScopedTestFolder folder;
  const std::string dir = folder.path();
  setenv("TEST_TMPDIR", dir.c_str(), 1);
  // The pre-filled "stale" entry shows that the call replaces the list's contents.
  std::vector<std::string> list = {"stale"};
  GetExistingTempDirectories(&list);
  // Entries always end in "/", so one is added when the folder path lacks it.
  const std::string expected = dir.back() == '/' ? dir : dir + "/";
  EXPECT_THAT(list, ElementsAre(expected));

  // Candidates that do not exist are dropped; /tmp ends the scan.
  setenv("TEST_TMPDIR", "/nonexistent-quillmere-dir", 1);
  // With only a nonexistent TEST_TMPDIR left, the scan falls through to /tmp.
  unsetenv("TMPDIR");
  unsetenv("TMP");
  GetExistingTempDirectories(&list);
  EXPECT_THAT(list, Not(testing::Contains("/nonexistent-quillmere-dir/")));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), "/tmp/");
}

}  // namespace
