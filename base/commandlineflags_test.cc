/*
 * Exercises the flag layer that keeps old-style FLAGS_ globals registered with the absl flag
 * registry. It covers lookups by name, the three set modes, validators, flag-file and environment
 * parsing, help output and argv bookkeeping. The kFlags array registers this test's flags during
 * static initialization, before any test runs. Tests that change values hold an absl::FlagSaver,
 * so later tests see the defaults again. Parsing a real command line leaves marks in the registry
 * that cannot be undone, so those cases run in EXPECT_EXIT or EXPECT_DEATH child processes and
 * print their findings to stderr for the parent to match.
 */
#include "base/commandlineflags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"

// Old-style flags of this test, registered as a program would register its own.
bool FLAGS_verbose_mode = false, FLAGS_noverbose_mode = false;
// Each flag pairs a value global with a FLAGS_no global, and kFlags passes both addresses. The
// port checks below show SET_FLAGS_DEFAULT writing the new default into the second global.
int32_t FLAGS_port = 80, FLAGS_noport = 80;
int64_t FLAGS_big = 1, FLAGS_nobig = 1;
double FLAGS_ratio = 0.5, FLAGS_noratio = 0.5;
std::string FLAGS_label = "plain", FLAGS_nolabel = "plain";
int32_t FLAGS_checked = 10, FLAGS_nochecked = 10;
int32_t FLAGS_assigned = 1, FLAGS_noassigned = 1;
// a and b are registered from args.cc, outside the server/ directory, so the help-package and
// usage tests can show them left out.
int32_t FLAGS_a = 0, FLAGS_noa = 0;
std::string FLAGS_b = "", FLAGS_nob = "";
// odd is not in kFlags. It is registered only inside RegisterOddFlagAndReport's child process,
// with a type text the library does not know.
char FLAGS_odd = 0, FLAGS_noodd = 0;
bool FLAGS_pkg = false, FLAGS_nopkg = false;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns on gtest's stderr capture around the statement and returns everything written to stderr
// meanwhile, so tests can match the library's error and note lines.
std::string StderrOf(const std::function<void()>& statement) {
  testing::internal::CaptureStderr();
  statement();
  return testing::internal::GetCapturedStderr();
}

// Each entry gives name, type text, description, source file, value address and default address.
// The lookups below show how these are normalised: "std::string" reads back as "string", a null
// description as "", and "tools/brenvik3/server/main.cc" as "server/main.cc".
const FlagRegisterer kFlags[] = {
    {"verbose_mode", "bool", "talk more", "tools/brenvik3/server/main.cc", &FLAGS_verbose_mode,
     &FLAGS_noverbose_mode},
    {"port", "int32", "listening port", "server/net.cc", &FLAGS_port, &FLAGS_noport},
    {"big", "int64", "a large number", "server/net.cc", &FLAGS_big, &FLAGS_nobig},
    {"ratio", "double", nullptr, "server/net.cc", &FLAGS_ratio, &FLAGS_noratio},
    {"label", "std::string", "a name", "server/net.cc", &FLAGS_label, &FLAGS_nolabel},
    {"checked", "int32", "validated", "server/net.cc", &FLAGS_checked, &FLAGS_nochecked},
    {"assigned", "int32", "set directly", "server/net.cc", &FLAGS_assigned, &FLAGS_noassigned},
    {"a", "int32", "", "args.cc", &FLAGS_a, &FLAGS_noa},
    {"b", "string", "", "args.cc", &FLAGS_b, &FLAGS_nob},
    {"pkg", "bool", "", "server/prog.cc", &FLAGS_pkg, &FLAGS_nopkg},
};

// Validators receive the flag name and the proposed value, and returning false rejects the value.
// With this one, 500 passes and 5000 fails.
bool PositiveBelowThousand(const char*, int32_t value) { return value > 0 && value < 1000; }
bool AnyValue(const char*, int32_t) { return true; }

TEST(CommandLineFlagsTest, LookupsByName) {
  CommandLineFlagInfo info;
  // An unknown name fails every kind of lookup quietly: info lookup returns false, setting returns
  // an empty string, and it is never reported as specified.
  EXPECT_FALSE(GetCommandLineFlagInfo("no_such_flag", &info));
  // A null output pointer makes the lookup fail even for a registered name.
  EXPECT_FALSE(GetCommandLineFlagInfo("port", nullptr));
  EXPECT_EQ(SetCommandLineOption("no_such_flag", "1"), "");
  EXPECT_FALSE(base::SpecifiedOnCommandLine("no_such_flag"));
  // The typed flags of this system carry no name.
  EXPECT_FALSE(GetCommandLineFlagInfo("minloglevel", &info));

  // A freshly registered flag reports its current value equal to the default, with is_default true
  // and flag_ptr pointing at the value global.
  ASSERT_TRUE(GetCommandLineFlagInfo("label", &info));
  EXPECT_EQ(info.type, "string");
  EXPECT_EQ(info.description, "a name");
  EXPECT_EQ(info.current_value, "plain");
  EXPECT_EQ(info.filename, "server/net.cc");
  EXPECT_TRUE(info.is_default);
  EXPECT_EQ(info.flag_ptr, &FLAGS_label);
  ASSERT_TRUE(GetCommandLineFlagInfo("verbose_mode", &info));
  EXPECT_EQ(info.filename, "server/main.cc");
  ASSERT_TRUE(GetCommandLineFlagInfo("ratio", &info));
  EXPECT_EQ(info.description, "");

  // GetAllFlags also returns entries with an empty type. The filter keeps only this file's flags.
  // The expected order shows the list is sorted by file name first and flag name second.
  std::vector<CommandLineFlagInfo> all;
  GetAllFlags(&all);
  std::vector<std::string> ours;
  for (const auto& flag : all) {
    if (!flag.type.empty()) ours.push_back(flag.filename + ":" + flag.name);
  }
  EXPECT_THAT(ours, ::testing::ElementsAre("args.cc:a", "args.cc:b", "server/main.cc:verbose_mode",
                                           "server/net.cc:assigned", "server/net.cc:big",
                                           "server/net.cc:checked", "server/net.cc:label",
                                           "server/net.cc:port", "server/net.cc:ratio",
                                           "server/prog.cc:pkg"));
  // The flags are written one "--name=value" line each, in the same sorted order, so port is
  // directly followed by ratio within server/net.cc.
  EXPECT_THAT(CommandlineFlagsIntoString(), HasSubstr("--port=80\n--ratio=0.5\n"));
}

TEST(CommandLineFlagsDeathTest, UnknownNameIsFatalForOrDie) {
  // The OrDie lookup ends the process with this message for unknown names and returns the info for
  // known ones.
  EXPECT_DEATH(GetCommandLineFlagInfoOrDie("no_such_flag"), "Flag 'no_such_flag' does not exist");
  EXPECT_EQ(GetCommandLineFlagInfoOrDie("port").name, "port");
}

// The flags that steer the flag library's own parsing are no flags of the program: every
// lookup by name answers as for a name that was never registered, also after a command line
// has set them.
class ParsingFlagLookupDeathTest : public testing::TestWithParam<const char*> {};

// Runs in a child process. It hands the parser a command line setting the given flag to an empty
// value, then prints whether SpecifiedOnCommandLine saw it. The const_cast lets the parser rewrite
// the argc/argv pair, and exit(0) lets the parent judge only by the printed text.
void ParseAndReportSpecified(const std::string& name) {
  const std::string flag = "--" + name + "=";
  const char* args[] = {"/bin/prog", flag.c_str(), nullptr};
  int argc = 2;
  char** argv = const_cast<char**>(args);
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  fprintf(stderr, "[specified %d]", base::SpecifiedOnCommandLine(name));
  exit(0);
}

// The saver guards against any of the set attempts below changing a value.
TEST_P(ParsingFlagLookupDeathTest, NameIsNotFound) {
  const std::string name = GetParam();
  absl::FlagSaver saver;
  CommandLineFlagInfo info;
  EXPECT_FALSE(GetCommandLineFlagInfo(name, &info));
  // Every set mode answers with the empty string, the same answer given for a name that was never
  // registered.
  for (FlagSettingMode mode : {SET_FLAGS_VALUE, SET_FLAG_IF_DEFAULT, SET_FLAGS_DEFAULT}) {
    EXPECT_EQ(SetCommandLineOptionWithMode(name, "", mode), "") << mode;
  }
  EXPECT_EQ(SetCommandLineOption(name, ""), "");
  EXPECT_DEATH(GetCommandLineFlagInfoOrDie(name), "Flag '" + name + "' does not exist");
  EXPECT_EXIT(ParseAndReportSpecified(name), testing::ExitedWithCode(0), "\\[specified 0\\]");
}

// The last argument names each instance after its parameter, giving test names such as
// NameIsNotFound/flagfile.
INSTANTIATE_TEST_SUITE_P(FlagLibrary, ParsingFlagLookupDeathTest,
                         testing::Values("flagfile", "fromenv", "tryfromenv", "undefok"),
                         [](const auto& info) { return std::string(info.param); });

TEST(CommandLineFlagsTest, SetModesAndErrorTexts) {
  absl::FlagSaver saver;
  // A successful set returns "<name> set to <value>\n", and the global changes at once.
  EXPECT_EQ(SetCommandLineOption("port", "8080"), "port set to 8080\n");
  EXPECT_EQ(FLAGS_port, 8080);
  // Setting through SetCommandLineOption does not mark the flag as specified on the command line.
  EXPECT_FALSE(base::SpecifiedOnCommandLine("port"));  // a programmatic change
  // Once modified, "set if default" leaves the value alone but succeeds.
  EXPECT_EQ(SetCommandLineOptionWithMode("port", "9", SET_FLAG_IF_DEFAULT), "port set to 8080\n");
  // "Set the default" changes the default; the modified value stays.
  EXPECT_EQ(SetCommandLineOptionWithMode("port", "81", SET_FLAGS_DEFAULT), "port set to 8080\n");
  // The new default 81 lands in the FLAGS_no global, while FLAGS_port keeps 8080.
  EXPECT_EQ(FLAGS_noport, 81);
  // On an unmodified flag both apply to the value.
  EXPECT_EQ(SetCommandLineOptionWithMode("big", "5", SET_FLAGS_DEFAULT), "big set to 5\n");
  EXPECT_EQ(FLAGS_big, 5);
  EXPECT_EQ(SetCommandLineOptionWithMode("ratio", "2.5", SET_FLAG_IF_DEFAULT),
            "ratio set to 2.5\n");
  // An unparsable value returns "" and leaves the earlier 8080 in place.
  EXPECT_EQ(SetCommandLineOption("port", "x"), "");
  EXPECT_EQ(FLAGS_port, 8080);

  // The error texts reach the user through flag-file parsing.
  const std::string out = StderrOf([] {
    // With errors not fatal, a bad line makes the read return false instead of ending the process.
    // The error text printed here is the one the setter's empty return hides.
    EXPECT_FALSE(ReadFlagsFromString("--port=x\n--label=ok\n", "prog", false));
  });
  // Everything before the NOTE line is the single error for the bad port value. The label line
  // gives no error.
  EXPECT_EQ(out.substr(0, out.find("NOTE")),
            "ERROR: Illegal value 'x' specified for int32 flag 'port'");
  EXPECT_THAT(out, HasSubstr("NOTE: command line flags are disabled in this build\n"));
  // A failed read restores every flag, including the one it did set.
  EXPECT_EQ(FLAGS_label, "plain");
}

// FLAGS_assigned is written directly, bypassing every setter. is_default and SET_FLAG_IF_DEFAULT
// still treat it as modified: the mode keeps 7 and the reply reports 7, not 3.
TEST(CommandLineFlagsTest, DirectAssignmentCountsAsModified) {
  absl::FlagSaver saver;
  FLAGS_assigned = 7;
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetCommandLineFlagInfo("assigned", &info));
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(SetCommandLineOptionWithMode("assigned", "3", SET_FLAG_IF_DEFAULT),
            "assigned set to 7\n");
}

TEST(CommandLineFlagsTest, Validators) {
  absl::FlagSaver saver;
  // Registering the same function again succeeds. A different function is refused with a logged
  // message and the first one stays.
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_checked, &PositiveBelowThousand));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_checked, &PositiveBelowThousand));  // same again
  EXPECT_THAT(StderrOf([] { EXPECT_FALSE(RegisterFlagValidator(&FLAGS_checked, &AnyValue)); }),
              HasSubstr("Ignoring SetValidator() for flag 'checked': validate-fn already "
                        "registered"));
  // A validator can only attach to a registered flag's global. Any other address is refused.
  int32_t stray = 0;
  EXPECT_THAT(StderrOf([&] { EXPECT_FALSE(RegisterFlagValidator(&stray, &AnyValue)); }),
              HasSubstr(": no flag found at that address"));

  CommandLineFlagInfo info;
  ASSERT_TRUE(GetCommandLineFlagInfo("checked", &info));
  EXPECT_TRUE(info.has_validator_fn);
  // CommandLineFlagHolder wraps the absl registry's flag handle and answers the validator question
  // directly. port never had one.
  EXPECT_TRUE(base::CommandLineFlagHolder(absl::FindCommandLineFlag("checked")).HasValidatorFn());
  EXPECT_FALSE(base::CommandLineFlagHolder(absl::FindCommandLineFlag("port")).HasValidatorFn());

  // A rejected value returns "" and leaves the earlier 10. Through a flag string, the same
  // rejection prints a validation error instead.
  EXPECT_EQ(SetCommandLineOption("checked", "5000"), "");
  EXPECT_EQ(FLAGS_checked, 10);
  const std::string out = StderrOf([] { ReadFlagsFromString("--checked=5000\n", "prog", false); });
  EXPECT_THAT(out, HasSubstr("ERROR: Failed validation of new value '5000' for flag 'checked'"));
  EXPECT_EQ(SetCommandLineOption("checked", "500"), "checked set to 500\n");

  // A null validator removes it.
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_checked, nullptr));
  // With the validator removed, nothing bounds the value, so 5000 is accepted.
  EXPECT_EQ(SetCommandLineOption("checked", "5000"), "checked set to 5000\n");
}

// Leaving the saver's scope restores a value set through the setter, one assigned directly, the
// default status and the validator registration.
TEST(CommandLineFlagsTest, FlagSaverRestoresValuesAndValidators) {
  {
    absl::FlagSaver saver;
    SetCommandLineOption("label", "changed");
    FLAGS_port = 1234;
    RegisterFlagValidator(&FLAGS_checked, &PositiveBelowThousand);
  }
  EXPECT_EQ(FLAGS_label, "plain");
  EXPECT_EQ(FLAGS_port, 80);
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetCommandLineFlagInfo("label", &info));
  EXPECT_TRUE(info.is_default);
  ASSERT_TRUE(GetCommandLineFlagInfo("checked", &info));
  EXPECT_FALSE(info.has_validator_fn);
}

// One flag-file case: its text, the starting value of verbose_mode, and the expected verbose_mode
// and port after reading.
struct FlagFileCase {
  const char* name;
  const char* text;
  bool start_verbose;
  bool verbose_mode;
  int32_t port;
};

// ResetArgv makes "myprog" the program name. The cases show that a line naming a program begins a
// section whose flags apply only when that program is this one, matched by short or full name.
// Lines starting with '#', blank lines and leading whitespace are skipped. A single dash also
// works, and an int flag without "=value" is skipped silently.
TEST(CommandLineFlagsTest, FlagFileText) {
  const char* argv[] = {"/usr/bin/myprog"};
  base::ResetArgv(1, argv);
  const FlagFileCase cases[] = {
      {"no before a bool flag", "--noverbose_mode\n", true, false, 80},
      {"bool flag alone", "  \t--verbose_mode\n", false, true, 80},
      {"one dash, comment, blank", "# c\n\n-verbose_mode=true\n--port=81\n", false, true, 81},
      {"int flag without value is ignored", "--port\n", false, false, 80},
      {"other program skipped", "otherprog\n--port=81\n", false, false, 80},
      {"later section names the short name", "otherprog\n--port=81\nfoo myprog\n--port=82\n",
       false, false, 82},
      {"full name matches", "/usr/bin/myprog\n--verbose_mode\n", false, true, 80},
  };
  for (const FlagFileCase& c : cases) {
    absl::FlagSaver saver;
    // Value and default global both start at the case's value, so the flag begins each case
    // unmodified at that value.
    FLAGS_verbose_mode = c.start_verbose;
    FLAGS_noverbose_mode = c.start_verbose;
    std::string out;
    out = StderrOf([&] { EXPECT_TRUE(ReadFlagsFromString(c.text, "ignored", false)) << c.name; });
    EXPECT_EQ(FLAGS_verbose_mode, c.verbose_mode) << c.name;
    EXPECT_EQ(FLAGS_port, c.port) << c.name;
    EXPECT_THAT(out, Not(HasSubstr("ERROR"))) << c.name;
    FLAGS_noverbose_mode = false;
  }
  FLAGS_verbose_mode = false;
}

TEST(CommandLineFlagsTest, UnknownKeysAreReportedAtOnceButDoNotFail) {
  absl::FlagSaver saver;
  const std::string out = StderrOf([] {
    // Unknown names are reported as each line is read, yet the read still returns true. "--noport"
    // is unknown as well, since the no-prefix form is not accepted for the int flag port, while
    // the following port line still applies.
    EXPECT_TRUE(ReadFlagsFromString("--nosuch=1\n--noport\n--port=90\n", "prog", false));
  });
  EXPECT_EQ(out,
            "ERROR: flag 'nosuch' specified in user-provided string does not exist\n"
            "ERROR: flag 'noport' specified in user-provided string does not exist\n");
  EXPECT_EQ(FLAGS_port, 90);
}

TEST(CommandLineFlagsTest, FromEnvironment) {
  absl::FlagSaver saver;
  // --fromenv copies the value of the environment variable FLAGS_<name> into each listed flag, so
  // port becomes 123.
  setenv("FLAGS_port", "123", 1);
  setenv("FLAGS_label", "tryfromenv", 1);
  unsetenv("FLAGS_big");
  std::string out = StderrOf([] { EXPECT_TRUE(ReadFlagsFromString("--fromenv=port\n", "", false)); });
  EXPECT_EQ(FLAGS_port, 123);

  out = StderrOf([] {
    // Three names give three errors in list order: FLAGS_big is unset; FLAGS_label holds
    // "tryfromenv", which is reported as recursion; and nosuch is unknown. Any of these makes the
    // read return false.
    EXPECT_FALSE(ReadFlagsFromString("--fromenv=big,label,nosuch\n", "", false));
  });
  EXPECT_THAT(out,
            HasSubstr("ERROR: FLAGS_big not found in environment\n"
            "ERROR: infinite recursion on environment flag 'tryfromenv'\n"
            "ERROR: Unknown command line flag 'nosuch' (via --fromenv or --tryfromenv)\n"
            "NOTE: command line flags are disabled in this build\n"));

  // tryfromenv ignores missing variables; undefok forgives unknown names.
  out = StderrOf([] {
    // Processed in this order, undefok=nosuch first forgives the unknown name, and tryfromenv
    // skips the missing FLAGS_big without error.
    EXPECT_TRUE(ReadFlagsFromString("--undefok=nosuch\n--tryfromenv=big,nosuch\n", "", false));
  });
  EXPECT_THAT(out, Not(HasSubstr("ERROR")));
  unsetenv("FLAGS_port");
  unsetenv("FLAGS_label");
}

TEST(CommandLineFlagsDeathTest, FatalFlagErrorsExitWithCodeOne) {
  // With errors fatal, a bad value ends the process with exit code 1. A file that cannot be opened
  // does the same, printing the path and the system error text.
  EXPECT_EXIT(ReadFlagsFromString("--port=x\n", "prog", true), testing::ExitedWithCode(1),
              "Illegal value 'x'");
  EXPECT_EXIT(ReadFileIntoString("/nonexistent/flags"), testing::ExitedWithCode(1),
              "/nonexistent/flags: No such file or directory");
}

TEST(CommandLineFlagsTest, FlagFilesRoundTrip) {
  absl::FlagSaver saver;
  platform::foundation::ScopedTestFolder folder;
  const std::string path = folder.Path("flags_round_trip");
  SetCommandLineOption("label", "from file");
  SetCommandLineOption("port", "4242");
  // AppendFlagsIntoFile writes the program name as a section line and then one "--name=value" line
  // per flag, leaving out --flagfile. Because ResetArgv names the program myprog, reading the file
  // back applies that section.
  ASSERT_TRUE(AppendFlagsIntoFile(path, "myprog"));
  const std::string written = ReadFileIntoString(path.c_str());
  EXPECT_EQ(written.substr(0, 7), "myprog\n");
  EXPECT_THAT(written, HasSubstr("--label=from file\n"));
  EXPECT_THAT(written, Not(HasSubstr("--flagfile=")));
  SetCommandLineOption("label", "x");
  SetCommandLineOption("port", "1");
  const char* argv[] = {"myprog"};
  base::ResetArgv(1, argv);
  EXPECT_TRUE(ReadFromFlagsFile(path, "myprog", false));
  EXPECT_EQ(FLAGS_label, "from file");
  EXPECT_EQ(FLAGS_port, 4242);

  // A file larger than one read chunk comes back whole; --flagfile reads it too.
  std::string large = "# " + std::string(20000, 'x') + "\n--port=77\n";
  const std::string large_path = folder.Path("flags_large");
  std::ofstream(large_path) << large;
  EXPECT_EQ(ReadFileIntoString(large_path.c_str()), large);
  EXPECT_TRUE(ReadFlagsFromString("--flagfile=" + large_path + "\n", "", false));
  EXPECT_EQ(FLAGS_port, 77);
}

TEST(CommandLineFlagsTest, AFlagFileThatReadsItselfIsAnErrorNotARecursion) {
  absl::FlagSaver saver;
  platform::foundation::ScopedTestFolder folder;
  const std::string path = folder.Path("flags_loop");
  // The file names itself in --flagfile after setting port.
  std::ofstream(path) << "--port=55\n--flagfile=" << path << "\n";
  const std::string out = StderrOf([&] {
    EXPECT_FALSE(ReadFlagsFromString("--flagfile=" + path + "\n", "", false));
  });
  // The self-include is reported as an error. The failed read restores port to 80, undoing the 55
  // it had set.
  EXPECT_THAT(out, HasSubstr("ERROR: flag file '" + path + "' is read again from itself\n"));
  EXPECT_EQ(FLAGS_port, 80);
}

// Child-process helper. dup2 sends stdout into stderr, which is the stream EXPECT_EXIT matches, so
// the help text printed there can be checked. The help flag is first recorded by the parse and
// then acted on by HandleCommandLineHelpFlags.
void ShowHelp(const char* program, const char* help_flag) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  const char* args[] = {program, help_flag, nullptr};
  int argc = 2;
  char** argv = const_cast<char**>(args);
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  HandleCommandLineHelpFlags();
  exit(7);  // not reached: the help flag ends the process
}

TEST(CommandLineFlagsDeathTest, HelpFlagsEndTheProcessWithTheInstalledTexts) {
  // --version prints the short program name, then the build information, and exits with code 0.
  // --helppackage exits with code 1.
  EXPECT_EXIT(ShowHelp("/bin/quill", "--version"), testing::ExitedWithCode(0),
              "quill\n<fake build info>\nBuilt by <fake build info>@");
  // The package of "prog" is server/: its flags are listed, those of args.cc are not.
  EXPECT_EXIT(ShowHelp("/bin/prog", "--helppackage"), testing::ExitedWithCode(1),
              AllOf(HasSubstr("server/prog.cc"), HasSubstr("listening port"),
                    Not(HasSubstr("args.cc"))));
}

TEST(CommandLineFlagsTest, ArgvBookkeeping) {
  const char* first[] = {"/bin/tool", "-x", "é"};
  base::ResetArgv(3, first);
  EXPECT_STREQ(base::GetArgv0(), "/bin/tool");
  EXPECT_STREQ(base::ProgramInvocationShortName(), "tool");
  // GetArgv joins the arguments with single spaces, and GetArgvSum adds up the bytes of that text
  // as signed chars. The ASCII part "/bin/tool -x " sums to 1082. Each byte of é is at least 0x80,
  // so as a signed char it subtracts instead.
  EXPECT_EQ(base::GetArgv(), "/bin/tool -x é");
  EXPECT_THAT(base::GetArgvs(), ::testing::ElementsAre("/bin/tool", "-x", "é"));
  int32_t sum = 0;
  for (char c : std::string("/bin/tool -x é")) sum += static_cast<signed char>(c);
  EXPECT_EQ(base::GetArgvSum(), sum);
  EXPECT_LT(sum, std::string("/bin/tool -x ").size() * 127);  // the é bytes count negative

  // SetArgv records only once; ResetArgv always replaces.
  const char* second[] = {"other"};
  // After the ResetArgv above, this first SetArgv takes effect and the second is ignored, so argv0
  // reads "other" until the next ResetArgv.
  base::SetArgv(1, second);
  base::SetArgv(1, first);
  EXPECT_STREQ(base::GetArgv0(), "other");
  base::ResetArgv(3, first);
  EXPECT_STREQ(base::GetArgv0(), "/bin/tool");
}

// Parses prog --a=1 x --b y and prints what the caller's array holds afterwards.
void ParseExampleAndReport(bool remove_flags) {
  // Writable arrays, because the parser reorders and rewrites the caller's pointer array. The
  // print shows the returned index, the remaining arguments, how far argv moved, both flag values
  // and whether a was specified.
  char prog[] = "prog", a[] = "--a=1", x[] = "x", b[] = "--b", y[] = "y";
  char* args[] = {prog, a, x, b, y, nullptr};
  int argc = 5;
  char** argv = args;
  // Without removal, the flags move to the front as "prog --a=1 --b y x", and 4 is the index of
  // the first non-flag. "--b" takes "y" as its value. With removal, argv advances 3 slots to leave
  // "prog x" with argc 2, and 1 is returned.
  const uint32_t first = remove_flags ? ParseCommandLineNonHelpFlags(&argc, &argv, true)
                                      : ParseCommandLineFlags(&argc, &argv, false);
  std::string seen;
  for (int i = 0; i < argc; ++i) seen += std::string(argv[i]) + " ";
  fprintf(stderr, "[%u|%s|at %d|a=%d b=%s|%d]", first, seen.c_str(),
          static_cast<int>(argv - args), FLAGS_a, FLAGS_b.c_str(),
          base::SpecifiedOnCommandLine("a"));
  exit(0);
}

TEST(CommandLineFlagsDeathTest, ArgvRewrite) {
  // Parsing marks the flag library's registry, so each layout runs in its own process.
  EXPECT_EXIT(ParseExampleAndReport(false), testing::ExitedWithCode(0),
              "\\[4\\|prog --a=1 --b y x \\|at 0\\|a=1 b=y\\|1\\]");
  EXPECT_EXIT(ParseExampleAndReport(true), testing::ExitedWithCode(0),
              "\\[1\\|prog x \\|at 3\\|a=1 b=y\\|1\\]");
}

TEST(CommandLineFlagsTest, DescribeOneFlagWraps) {
  // The flag is printed as "-name (description)" behind four spaces, with continuation lines
  // indented by six. "currently" appears only because is_default is false.
  CommandLineFlagInfo flag;
  flag.name = "port";
  flag.description = "the port this server listens on for incoming requests from clients of all "
                     "kinds";
  flag.type = "int32";
  flag.default_value = "80";
  flag.current_value = "81";
  flag.is_default = false;
  EXPECT_EQ(DescribeOneFlag(flag),
            "    -port (the port this server listens on for incoming requests from clients\n"
            "      of all kinds) type: int32 default: 80 currently: 81\n");

  // A word longer than a continuation line is printed unbroken and the items start on a new
  // line.
  flag.name = "path";
  // A 90-character word cannot fit on a continuation line, so it stands alone. The type and
  // default items then wrap onto their own line. A string default is quoted.
  flag.description = "short " + std::string(90, 'p');
  flag.type = "string";
  flag.default_value = "/tmp";
  flag.is_default = true;
  EXPECT_EQ(DescribeOneFlag(flag),
            "    -path (short\n      " + std::string(90, 'p') +
                ")\n      type: string default: \"/tmp\"\n");

  // Newlines in the description are kept as line breaks.
  flag.description = "first\nsecond";
  // With an empty type, "type:" is left out and the default is shown unquoted.
  flag.type = "";
  EXPECT_EQ(DescribeOneFlag(flag), "    -path (first\n      second) default: /tmp\n");
}

TEST(CommandLineFlagsTest, UsageConfiguration) {
  // Everything up to the last "brenvik3/" component is dropped, and leading slashes are stripped,
  // so "/" alone leaves "".
  EXPECT_EQ(CleanFileName("/home/x/brenvik3/a/brenvik3/base/flags.cc"), "base/flags.cc");
  EXPECT_EQ(CleanFileName("//abs/path.cc"), "abs/path.cc");
  EXPECT_EQ(CleanFileName("/"), "");

  // With program name prog, a file qualifies when its base name is prog, prog_main or prog-main
  // followed by an extension. A backslash also counts as a directory separator. A base name
  // without an extension, or one that merely starts with prog, does not.
  const char* argv[] = {"/usr/bin/prog"};
  base::ResetArgv(1, argv);
  struct {
    const char* file;
    bool passes;
  } cases[] = {{"dir/prog.src", true},      {"dir/prog_main.src", true},
               {"dir/prog-main.src", true}, {"dir\\prog.cc", true},
               {"dir/prog", false},         {"dir/programs.src", false},
               {"dir/prog_main", false},    {"dir/other.cc", false}};
  for (const auto& c : cases) EXPECT_EQ(ContainsHelpshortFlags(c.file), c.passes) << c.file;

  // The version text starts with the short program name on its own line, then the
  // build-information lines, and ends with a newline.
  const std::string version = VersionString();
  EXPECT_EQ(version.substr(0, 5), "prog\n");
  EXPECT_THAT(version, HasSubstr("\nBuilt by <fake build info>@<fake build info>:<fake build "
                                 "info>\nBuilt as <fake build info>\n"));
  EXPECT_THAT(version, HasSubstr("\nBuild target <fake build info>\nBuilt with "
                                 "--verifiable=false\n"));
  EXPECT_EQ(version.back(), '\n');
}

// Child-process helper. It registers a flag with an unknown type text and exits 0 only if the flag
// is listed with an empty type and refuses to be set; otherwise it exits 2. The parent also checks
// the logged warning.
void RegisterOddFlagAndReport() {
  FlagRegisterer odd("odd", "MyType", "", "odd.cc", &FLAGS_odd, &FLAGS_noodd);
  CommandLineFlagInfo info;
  const bool listed = GetCommandLineFlagInfo("odd", &info) && info.type.empty();
  exit(listed && SetCommandLineOption("odd", "1").empty() ? 0 : 2);
}

TEST(CommandLineFlagsTest, UsageListsTheFlagsOfMatchingFiles) {
  testing::internal::CaptureStdout();
  // Only flags whose source file contains "server/net" are printed, so port's description appears
  // and verbose_mode's, from server/main.cc, does not.
  ShowUsageWithFlagsRestrict("prog", "server/net");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("listening port"));
  EXPECT_THAT(out, Not(HasSubstr("talk more")));
}

void ReportHelpPackages() {
  const char* args[] = {"/bin/prog", nullptr};
  int argc = 1;
  char** argv = const_cast<char**>(args);
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  // The main file of "prog" is server/prog.cc, so the package is server/.
  fprintf(stderr, "[%d%d%d%d]", ContainsHelppackageFlags("server/net.cc"),
          ContainsHelppackageFlags("server/sub/x.cc"), ContainsHelppackageFlags("args.cc"),
          ContainsHelppackageFlags("other/server/x.cc"));
  exit(0);
}

TEST(CommandLineFlagsDeathTest, HelpPackageIsTheDirectoryOfTheMainFile) {
  EXPECT_EXIT(ReportHelpPackages(), testing::ExitedWithCode(0), "\\[1100\\]");
}

TEST(CommandLineFlagsDeathTest, RegistrationOfAnUnknownTypeIsLoggedAndKept) {
  EXPECT_EXIT(RegisterOddFlagAndReport(), testing::ExitedWithCode(0),
              "Unknown flag type 'MyType'");
}

void RetireFlagAndReport() {
  // A retired name is hidden from lookups, yet a flag string setting it is still read without
  // failure. Exit 0 needs both.
  base::RetiredFlag_int32("old_knob");
  CommandLineFlagInfo info;
  const bool hidden = !GetCommandLineFlagInfo("old_knob", &info);
  const bool accepted = ReadFlagsFromString("--old_knob=3\n", "", false);
  exit(hidden && accepted ? 0 : 2);
}

TEST(CommandLineFlagsDeathTest, RetiredFlagsAreAcceptedAndIgnored) {
  EXPECT_EXIT(RetireFlagAndReport(), testing::ExitedWithCode(0), "");
}

}  // namespace
