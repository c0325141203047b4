/*
 * Tests the process-state layer: failure-callback tickets, the flags that decide which signal
 * handlers install, the wording of signal report lines, the failure signal handler's behaviour in
 * gtest death tests (which run in a child process), physical memory limits, debugger invocation,
 * state notifications, and the alternate signal stack size. The crash scenarios reset failure
 * signals and set process-global flags inside the child, so the parent keeps its own handlers. The
 * allocator hook records each property it is asked for, and the last test checks that record.
 */
#include "base/process_state.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "base/flags.h"
#include "base/logging.h"
#include "base/sanitizers.h"
#include "base/sysinfo.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// The failure handler's second phase logs (and allocates) on purpose, once the signal-safe
// phase has reported; the thread sanitizer is told not to flag that.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }

// This program's allocator, as far as the code under test can tell: one that answers numeric
// properties, and asks for signal stacks three times the usual size.
std::vector<std::string> allocator_property_queries;
// Answers 3 with success for any property and logs the name. The last test expects exactly one
// logged query, so any other caller of this hook in the same process would break that expectation.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) {
  allocator_property_queries.push_back(property);
  *value = 3;
  return 1;
}

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Prints the callback argument with a raw write() and no stdio, so the same function serves the
// signal-safe list. The argument must be a NUL-terminated string.
void Note(FailureContext context) {
  const char* text = static_cast<const char*>(context.arg);
  write(STDERR_FILENO, text, strlen(text));
}

// Both lists draw tickets from one counter: if first is n, then second is n+1 and third is n+2. A
// ticket cancels once, and only through the list that issued it.
TEST(FailureCallbacksTest, TicketsAndCancellation) {
  const int first = RunOnFailure(&Note, const_cast<char*>("a"));
  const int second = RunSignalSafeOnFailure(&Note, const_cast<char*>("b"));
  const int third = RunOnFailure(&Note, const_cast<char*>("c"));
  EXPECT_EQ(second, first + 1);  // one numbering for both lists
  EXPECT_EQ(third, first + 2);
  EXPECT_TRUE(CancelRunOnFailure(first));
  EXPECT_FALSE(CancelRunOnFailure(first));
  EXPECT_FALSE(CancelRunOnFailure(second));  // lives in the other list
  EXPECT_TRUE(CancelRunSignalSafeOnFailure(second));
  EXPECT_TRUE(CancelRunOnFailure(third));
}

// One table row: the global install flag, the comma-separated named-handler list, the group and
// signal queried, and the expected answer.
struct EnablementCase {
  bool install;
  const char* list;
  const char* group;
  int signal;
  bool enabled;
};

// Traced rows: "-failure" after "failure" leaves the group off. A bare "11" enables failure for
// SIGSEGV but not SIGILL, and "-11,failure" still enables SIGSEGV. With install false, failure
// stays off even when listed, while hup is on until "-hup" or "-1". Under "-1", pipe stays on.
// With install true and an empty list, stackdump is still off.
TEST(SignalHandlerFlagsTest, Enablement) {
  const bool saved_install = FLAGS_install_signal_handlers;
  const std::string saved_list = absl::GetFlag(FLAGS_install_named_signal_handlers);
  const EnablementCase cases[] = {
      {true, "failure,profiling,serverselect,stackdump", "failure", SIGSEGV, true},
      {true, "failure,-failure", "failure", SIGSEGV, false},
      {true, "11", "failure", SIGSEGV, true},
      {true, "11", "failure", SIGILL, false},
      {true, "-11,failure", "failure", SIGSEGV, true},
      {false, "failure", "failure", SIGSEGV, false},
      {false, "", "hup", SIGHUP, true},
      {false, "-hup", "hup", SIGHUP, false},
      {false, "-1", "hup", SIGHUP, false},
      {false, "-1", "pipe", SIGPIPE, true},
      {true, "", "stackdump", SIGQUIT, false},
  };
  for (const EnablementCase& c : cases) {
    FLAGS_install_signal_handlers = c.install;
    absl::SetFlag(&FLAGS_install_named_signal_handlers, c.list);
    EXPECT_EQ(DefaultSignalHandlerFlagEnabled(c.group, c.signal), c.enabled)
        << c.install << " [" << c.list << "] " << c.group << " " << c.signal;
  }
  // The flags are process-global, so later tests would otherwise see the last row's values.
  FLAGS_install_signal_handlers = saved_install;
  absl::SetFlag(&FLAGS_install_named_signal_handlers, saved_list);
}

// Known signals get their symbolic name. Others get "Signal " plus the number.
TEST(SignalReportTest, ReportLines) {
  char name[32];
  SigName(SIGBUS, name, sizeof(name));
  EXPECT_STREQ(name, "SIGBUS");
  SigName(SIGUSR1, name, sizeof(name));
  EXPECT_STREQ(name, ("Signal " + std::to_string(SIGUSR1)).c_str());

  // Every report names the receiving process and thread in this exact form.
  const std::string pids =
      " received by PID " + std::to_string(getpid()) + " (TID " + std::to_string(gettid()) + ")";
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  char line[250];

  // A nonzero fault address appears as "(@0x10)". The last argument chooses between a "; stack
  // trace: ***" ending and a plain "; ***" ending.
  info.si_addr = reinterpret_cast<void*>(0x10);
  FormatSignalMessage(line, SIGSEGV, &info, true);
  EXPECT_THAT(line, AllOf(HasSubstr("*** SIGSEGV (@0x10), see "), HasSubstr(pids),
                          HasSubstr("; stack trace: ***\n")));
  FormatSignalMessage(line, SIGBUS, &info, false);
  EXPECT_THAT(line, AllOf(HasSubstr("*** SIGBUS (@0x10), see "), HasSubstr("; ***\n")));

  // With a null address, SI_KERNEL drops the address part entirely, while si_code 1 still prints
  // "(@(nil))".
  info.si_addr = nullptr;
  info.si_code = SI_KERNEL;
  FormatSignalMessage(line, SIGSEGV, &info, true);
  EXPECT_THAT(line, AllOf(HasSubstr("*** SIGSEGV, see "), Not(HasSubstr("(@"))));
  info.si_code = 1;
  FormatSignalMessage(line, SIGSEGV, &info, true);
  EXPECT_THAT(line, HasSubstr("*** SIGSEGV (@(nil)), see "));

  // SIGTERM shows no address but names the sender from si_pid. With null info the sender part is
  // dropped.
  info.si_pid = 77;
  FormatSignalMessage(line, SIGTERM, &info, true);
  EXPECT_EQ(std::string(line), "*** SIGTERM" + pids + " from PID 77; stack trace: ***\n");
  FormatSignalMessage(line, SIGTERM, nullptr, false);
  EXPECT_EQ(std::string(line), "*** SIGTERM" + pids + "; ***\n");
}

// Sanitizers catch failure signals themselves; the children start from default dispositions.
void ResetFailureSignals() {
  for (int signal : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}) {
    ::signal(signal, SIG_DFL);
  }
}

// Reuses Note to print "[crash]", but only when the crash data carries SIGSEGV and extra -1. The
// expected output therefore proves that the handler passed those values.
void NoteCrashData(const base::CrashData* data) {
  if (data->signal == SIGSEGV && data->extra == -1) Note({0, nullptr, nullptr, (void*)"[crash]"});
}

// Everything is registered before the handlers install and the signal is raised.
void InstallAndCrash() {
  ResetFailureSignals();
  FLAGS_install_signal_handlers = true;
  RunOnFailure(&Note, const_cast<char*>("[unsafe]"));
  RunSignalSafeOnFailure(&Note, const_cast<char*>("[safe]"));
  base::CrashData::SetCallback(&NoteCrashData);
  InstallSignalHandlers();
  raise(SIGSEGV);
}

// The child must exit with the signal number as its code rather than be killed. The pattern fixes
// the order: signal-safe callbacks, then crash data, then the register dump, and ordinary
// callbacks last.
TEST(FailureSignalHandlerDeathTest, ReportsRunsCallbacksAndExitsWithTheSignalNumber) {
  EXPECT_EXIT(InstallAndCrash(), testing::ExitedWithCode(SIGSEGV),
              // raise() leaves the sender's id where a fault address would be.
              testing::ContainsRegex("\\*\\*\\* SIGSEGV \\(@0x[0-9a-f]+\\), see [^;]* received by "
                                     "PID [0-9]+ \\(TID [0-9]+\\); stack trace: \\*\\*\\*\n"
                                     "PC: (.|\n)*\\[safe\\](.|\n)*\\[crash\\](.|\n)*"
                                     "Register dump(.|\n)*\\[unsafe\\]"));
}

void InstallAndFailACheck() {
  ResetFailureSignals();
  FLAGS_install_signal_handlers = true;
  InstallSignalHandlers();
  LOG(FATAL) << "deliberate";
}

// LOG(FATAL) prints its own check-failure trace and aborts. The handler then reports SIGABRT sent
// by a process id, with a "; ***" ending and no "PC: " line.
TEST(FailureSignalHandlerDeathTest, FatalLogAbortPrintsNoSecondTrace) {
  EXPECT_EXIT(InstallAndFailACheck(), testing::ExitedWithCode(SIGABRT),
              AllOf(HasSubstr("deliberate"), HasSubstr("*** Check failure stack trace: ***"),
                    testing::ContainsRegex("\\*\\*\\* SIGABRT received by PID [0-9]+ \\(TID "
                                           "[0-9]+\\) from PID [0-9]+; \\*\\*\\*"),
                    Not(HasSubstr("PC: "))));
}

// Raises SIGSEGV from inside the signal-safe phase, so the handler is re-entered on the same
// thread.
void CrashAgain(FailureContext) { raise(SIGSEGV); }

void CrashInsideTheHandler() {
  ResetFailureSignals();
  FLAGS_install_signal_handlers = true;
  RunSignalSafeOnFailure(&CrashAgain, nullptr);
  InstallSignalHandlers();
  raise(SIGSEGV);
}

// The handler must print the re-entry message, and the child must die by SIGSEGV itself instead of
// exiting with a code.
TEST(FailureSignalHandlerDeathTest, ASecondSignalOnTheSameThreadTakesTheDefaultAction) {
#if QM_THREAD_SANITIZER
  GTEST_SKIP() << "the thread sanitizer delivers a signal raised in a handler after it returns";
#endif
  EXPECT_EXIT(CrashInsideTheHandler(), testing::KilledBySignal(SIGSEGV),
              "Signal 11 raised at PC: .* while already in FailureSignalHandler!");
}

// join() keeps the first thread inside the handler until the second thread's signal has been dealt
// with.
void CrashOnAnotherThread(FailureContext) {
  std::thread([] { raise(SIGSEGV); }).join();
}

// Both timeout flags are zeroed before installing. The expected output is the second thread's
// "raised new signal" notice followed by a default-action re-raise.
void CrashOnTwoThreads() {
  ResetFailureSignals();
  FLAGS_install_signal_handlers = true;
  FLAGS_stacktrace_timeout = 0;
  absl::SetFlag(&FLAGS_coredump_timeout, 0);
  RunSignalSafeOnFailure(&CrashOnAnotherThread, nullptr);
  InstallSignalHandlers();
  raise(SIGSEGV);
}

TEST(FailureSignalHandlerDeathTest, ASecondThreadWaitsForTheFirstThenTakesTheDefaultAction) {
#if QM_THREAD_SANITIZER
  GTEST_SKIP() << "the thread sanitizer delivers a signal raised in a handler after it returns";
#endif
  EXPECT_EXIT(CrashOnTwoThreads(), testing::KilledBySignal(SIGSEGV),
              "tid: [0-9]+ raised new signal(.|\n)*Raising 11 signal with default behavior");
}

// The install flag is left at its default here. Exit codes 3, 4 and 5 show which step failed, and
// only death by SIGTERM passes.
void InstallWithDefaultsAndReport() {
  ResetFailureSignals();
  InstallSignalHandlers();
  struct sigaction hup, pipe, segv;
  sigaction(SIGHUP, nullptr, &hup);
  sigaction(SIGPIPE, nullptr, &pipe);
  sigaction(SIGSEGV, nullptr, &segv);
  const bool ok = hup.sa_handler == SIG_IGN && pipe.sa_handler == SIG_IGN &&
                  segv.sa_handler == SIG_DFL && !SignalHasExistingHandler(SIGSEGV);
  if (!ok) _exit(3);
  // An unhandled failure signal is re-raised for its default action. It stays blocked, as
  // it would while a dispatching handler runs, and strikes once it is unblocked.
  base::HandleOrRaiseFailureSignal(SIGTERM, nullptr, nullptr);
  // A pending SIGTERM shows that the re-raise was held back by blocking rather than delivered at
  // once.
  sigset_t pending;
  sigpending(&pending);
  if (!sigismember(&pending, SIGTERM)) _exit(4);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  _exit(5);
}

TEST(FailureSignalHandlerDeathTest, SettingsInForceOnlyIgnoreHupAndPipe) {
  EXPECT_EXIT(InstallWithDefaultsAndReport(), testing::KilledBySignal(SIGTERM),
              "Raising signal 15 with default behavior");
}

// NaN fails the ">= 0.01" check just as 0.005 does, because any comparison with NaN is false.
TEST(ProcessStateDeathTest, DebuggerAndMemoryLimitChecks) {
  EXPECT_DEATH(InvokeDebugger(nullptr), "invoker_name != nullptr");
  EXPECT_DEATH(LimitPhysicalMemory(0.005, false), "fraction >= 0.01");
  EXPECT_DEATH(LimitPhysicalMemory(std::nan(""), false), "fraction >= 0.01");
}

// Runs in the child: exit 0 only if the call returned 0 and the reported limit equals the expected
// value.
void LimitAndReport(double fraction, int64_t expected) {
  const int result = LimitPhysicalMemory(fraction, false);
  _exit(result == 0 && GetPhysicalMemoryLimit() == expected ? 0 : 1);
}

// 2147483648 is 2^31, and the limit is capped at 2147483647. The 1% case runs only when 1% of
// memory is under 2^31, which means less than about 200 GiB of memory. The half case needs more
// than 8 GiB, so half always exceeds the cap; with 16 GiB, 8 GiB is requested and 2147483647 is
// enforced.
TEST(ProcessStateDeathTest, MemoryLimitIsCappedAtTheLargestRlimitValue) {
  const int64_t mem = PhysicalMem();
  ASSERT_GT(mem, 0);
  const double small = 0.01;
  const int64_t small_limit = static_cast<int64_t>(static_cast<double>(mem) * small);
  if (small_limit < 2147483648LL) {
    EXPECT_EXIT(LimitAndReport(small, small_limit), testing::ExitedWithCode(0), "");
  }
  if (mem > 4 * 2147483648LL) {
    EXPECT_EXIT(LimitAndReport(0.5, 2147483647), testing::ExitedWithCode(0),
                "Memory limit requested \\([0-9]+\\) exceed the maximum possible \\(due rlimit "
                "structure\\)\\. (.|\n)*Enforcing limit of 2147483647 instead\\.");
  }
}

// Even with a debugger command set, only the "not supported" message appears. The flag is cleared
// afterwards because it is global.
TEST(ProcessStateTest, DebuggerIsNeverStarted) {
  FLAGS_debugger_command = "gdb";
  testing::internal::CaptureStderr();
  InvokeDebugger("test");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("InvokeDebuggerWithCommand called but not supported (fork not "
                        "available)."));
  FLAGS_debugger_command = "";
}

// A null message returns false. The report is logged only at verbosity 1, so "quietly" never shows
// up. With a null detail, the line ends in "started " followed by a newline.
TEST(ProcessStateTest, NotificationsAndTimes) {
  EXPECT_FALSE(base::process_state::ReportChange(nullptr, "x"));
  const base::process_state::NotificationMessage started{"started"};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(base::process_state::ReportChange(&started, "quietly"));
  FLAGS_v = 1;
  EXPECT_TRUE(base::process_state::ReportChange(&started, nullptr));
  FLAGS_v = 0;
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, Not(HasSubstr("quietly")));
  EXPECT_THAT(out, HasSubstr("Process state change notification: started \n"));

  StartUpWallTimer();
  EXPECT_LE(GetInitBrenvikTime(), absl::Now());
  EXPECT_GE(GetUptimeInMs(), 0);
  EXPECT_EQ(GetMainThreadPid(), getpid());
  EXPECT_FALSE(IsFailureSignalHandlerRunning());
  EXPECT_FALSE(InFailureSignalHandler());
}

// 131072 is rounded up to whole pages, then multiplied by the hook's 3: with 4096-byte pages, 32
// pages give 393216. The repeated call and the single logged query show that the size is computed
// once and cached.
TEST(ProcessStateTest, AlternateStackSizeAsksTheAllocatorForItsMultiplierOnce) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = GetRequiredAlternateSignalStackSize();
  EXPECT_EQ(size, (131072 + page - 1) / page * page * 3);
  EXPECT_EQ(GetRequiredAlternateSignalStackSize(), size);
  EXPECT_EQ(allocator_property_queries, (std::vector<std::string>{
                                            "dynamic_tool.stack_size_multiplier"}));
}

}  // namespace
