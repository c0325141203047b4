/*
 * Tests the experiment-token value type and the helpers beside it. They cover equality and hashing
 * that ignore order and repeats, and folding several token sets into one event record and its
 * Base64 text. They also cover turning version texts into fixed-width integers, package-name
 * checks, and reading the package name from a handler that runs at process exit. Assertion reports
 * are captured by installing a recording handler for a scope, so each count of failures sees only
 * the calls made while that handler is in place.
 */
#include "experiment_flags/experiment_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "experiment_flags/marovic_error.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/exit_handler_testing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Tokens = ZQLMarovicExperimentTokens;

// An empty clear text leaves clear_blob unset rather than set to empty, so the record counts as
// having no clear blob, while users_match is set in every case.
std::shared_ptr<const YRXExperimentIds> External(const std::string& clear, bool match) {
  auto ids = std::make_shared<YRXExperimentIds>();
  if (!clear.empty()) ids->set_clear_blob(clear);
  ids->set_users_match(match);
  return ids;
}

// Both the plain token list and each per-key cross list are compared as sets: reordering and
// repeating "x", "y" or "c" changes neither equality nor the hash.
TEST(ExperimentTokensTest, EqualityTreatsTokenListsAsSets) {
  auto a = Tokens::initWithUser("u", {"x", "y"}, {{1, {"c"}}});
  auto b = Tokens::initWithUser("u", {"y", "x", "y"}, {{1, {"c", "c"}}});
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // Records without a clear blob count as absent, whatever else they hold.
  auto c = Tokens::initWithUser("u", {"x", "y"}, {{1, {"c"}}}, External("", true));
  auto d = Tokens::initWithUser("u", {"x", "y"}, {{1, {"c"}}}, External("", false));
  EXPECT_TRUE(c->isEqual(*d));
  EXPECT_TRUE(a->isEqual(*c));

  // Each entry differs from a in exactly one respect: the user's value, an absent user, one plain
  // token fewer, another cross token, no cross tokens, or an external record that does carry a
  // clear blob.
  const std::shared_ptr<Tokens> different[] = {
      Tokens::initWithUser("v", {"x", "y"}, {{1, {"c"}}}),
      Tokens::initWithUser(std::nullopt, {"x", "y"}, {{1, {"c"}}}),
      Tokens::initWithUser("u", {"x"}, {{1, {"c"}}}),
      Tokens::initWithUser("u", {"x", "y"}, {{1, {"d"}}}),
      Tokens::initWithUser("u", {"x", "y"}, {}),
      Tokens::initWithUser("u", {"x", "y"}, {{1, {"c"}}}, External("blob", true)),
  };
  for (const auto& other : different) {
    // Labels a failure with the description of the variant that unexpectedly compared equal.
    SCOPED_TRACE(other->description());
    EXPECT_FALSE(a->isEqual(*other));
  }
  EXPECT_THAT(a->description(), HasSubstr("ExperimentToken: user:\"u\" tokens:"));
}

TEST(ExperimentTokensTest, EventRecordCollectsTokensOfTheEventsUser) {
  // No token sets, or sets holding no tokens at all, give no record rather than an empty one, and
  // then no text form either.
  EXPECT_EQ(Tokens::experimentIDsWithTokensArray({}, "u"), nullptr);
  EXPECT_EQ(Tokens::experimentIDsWithTokensArray({Tokens::initWithUser("u", {}, {})}, "u"),
            nullptr);
  EXPECT_EQ(Tokens::experimentIDsStringWithTokensArray({}, "u"), std::nullopt);

  // Mine's cross tokens are given in key order 0, 2, 1 but are expected as m0, m1, m2 after the
  // plain token t1, so the record orders them by key. For theirs, whose user w is not the event's
  // user u, t2 and w3 are expected but w0 is not. The users_match values passed in are not what
  // the result follows: it is false because one set belongs to another user. Clear blobs join in
  // array order, C1 then C2.
  auto mine = Tokens::initWithUser("u", {"t1"}, {{0, {"m0"}}, {2, {"m2"}}, {1, {"m1"}}},
                                   External("C1", false));
  auto theirs = Tokens::initWithUser("w", {"t2"}, {{0, {"w0"}}, {3, {"w3"}}}, External("C2", true));
  auto ids = Tokens::experimentIDsWithTokensArray({mine, theirs}, "u");
  ASSERT_NE(ids, nullptr);
  EXPECT_THAT(ids->encrypted_blob(), ElementsAre("t1", "m0", "m1", "m2", "t2", "w3"));
  EXPECT_FALSE(ids->users_match());
  EXPECT_EQ(ids->clear_blob(), "C1C2");

  // Mine alone gives users_match true even though its own external record was built with false.
  auto only_mine = Tokens::experimentIDsWithTokensArray({mine}, "u");
  EXPECT_TRUE(only_mine->users_match());
  // An absent user never matches.
  EXPECT_FALSE(Tokens::experimentIDsWithTokensArray({mine}, std::nullopt)->users_match());

  // The text form is standard Base64 of the encoded record; python decodes it independently.
  auto text = Tokens::experimentIDsStringWithTokensArray({mine}, "u");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The text is placed inside single quotes in a shell command; Python prints the decoded bytes as
  // lowercase hex, and at most 511 bytes of that output are read.
  std::string command = "python3 -c 'import base64,sys; sys.stdout.write(base64.b64decode(\"" +
                        *text + "\").hex())'";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  // A nonzero status means Python failed to decode the text as Base64.
  ASSERT_EQ(pclose(pipe), 0);
  std::string hex;
  // Builds the same lowercase two-digit hex from the serialized record so the two strings can be
  // compared directly.
  for (unsigned char c : only_mine->SerializeAsString()) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(std::string(buffer, n), hex);
}

// Traces with widths 6,6,6: "1.2.3" is 1×10^12 + 2×10^6 + 3. With widths 2,2,2: "1.100.3" clamps
// 100 to 99 and gives 10000 + 9900 + 3 = 19903. A fourth part is ignored, and a non-numeric part
// reads as 0 without a report. When the widths add up to 19 digits, or any width is zero, the
// result is 0.
TEST(MarovicUtilTest, VersionTextsAsIntegers) {
  struct Case {
    const char* version;
    long major, minor, patch;
    uint64_t expected;
    size_t reports;
  };
  const Case cases[] = {
      {"1.2.3", 6, 6, 6, 1000002000003ull, 0},
      {"4", 6, 6, 6, 4000000000000ull, 0},
      {"1.2", 6, 6, 6, 1000002000000ull, 0},
      {"1.2.3.9", 2, 2, 2, 10203ull, 0},
      {"1234567", 6, 6, 6, 999999000000000000ull, 1},
      {"1.100.3", 2, 2, 2, 19903ull, 1},
      {"-1.0", 2, 2, 2, 990000ull, 1},  // a negative part counts as too large
      {"x.7", 2, 2, 2, 700ull, 0},
      {"1.2.3", 7, 6, 6, 0, 1},          // 19 digits do not fit
      {"1.2.3", 0, 0, 6, 0, 2},          // every zero width is reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh recording handler per case makes reports counts per version, not cumulative.
    auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
    platform::foundation::ScopedAssertionHandler scoped(handler);
    EXPECT_EQ(ZQLMarovicUtil::appVersionAsInteger(c.version, c.major, c.minor, c.patch),
              c.expected);
    EXPECT_EQ(handler->failures().size(), c.reports);
  }
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  ZQLMarovicUtil::appVersionAsInteger("1234567", 6);
  ASSERT_EQ(handler->failures().size(), 1u);
  EXPECT_EQ(handler->failures()[0].description,
            "Your Major version number (1234567) does not fit into 6 digits. Cannot generate an "
            "integer version code.");
  // 10^20 exceeds 2^64, so the product wraps modulo 2^64.
  EXPECT_EQ(ZQLMarovicUtil::intPow(10, 20), 7766279631452241920ull);  // wraps
}

TEST(MarovicUtilTest, PackageNames) {
  // Only the name holding "#@" is multi-commit; "#" or "@" alone, or at the end, is not.
  EXPECT_TRUE(ZQLMarovicUtil::isMultiCommitPackage("pkg#@x"));
  for (const char* name : {"pkg#x", "pkg@x", "pkg#", "pkg"}) {
    EXPECT_FALSE(ZQLMarovicUtil::isMultiCommitPackage(name)) << name;
  }
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  // An absent name answers false and also raises one assertion report.
  EXPECT_FALSE(ZQLMarovicUtil::isMultiCommitPackage(std::nullopt));
  ASSERT_EQ(handler->failures().size(), 1u);
  EXPECT_EQ(handler->failures()[0].description, "Must pass a non-nil packageName");

  std::string uuid = ZQLMarovicUtil::uuid();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(uuid, ZQLMarovicUtil::uuid());
  EXPECT_EQ(ZQLStandardZRBLogMetadata(), ZQLStandardZRBLogMetadata());
}

// A store's first flags make the name after its work queue registered to stop at exit, and a
// sync under way then still reads it while the process ends.
TEST(MarovicUtilTest, PackageNameReadableFromAnExitHandlerRegisteredBeforeItWasMade) {
  // The threadsafe style re-runs the test body in a fresh child process, and exit code 0 shows
  // that the read during exit succeeded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(platform::foundation::ExitReadingAgainAtExit(
                  [] { return ZQLMarovicUtil::marovicPackageName(); }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
