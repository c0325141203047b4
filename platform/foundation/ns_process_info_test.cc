#include "platform/foundation/ns_process_info.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(NSProcessInfoTest, GloballyUniqueStringsNeverRepeatAndSuitFileNames) {
  auto info = NSProcessInfo::processInfo();
  EXPECT_EQ(info->processIdentifier(), getpid());
  EXPECT_FALSE(info->processName().empty());

  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string unique = info->globallyUniqueString();
        EXPECT_EQ(unique.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << unique;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(seen.insert(unique).second) << unique;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 2000u);
}

// The process id is read back from the whole of a unique string only: a file name that merely
// contains one (a temporary's, a log file's while it is written) is taken apart by its owner.
TEST(NSProcessInfoTest, TheProcessOfAGloballyUniqueString) {
  const std::string random = "0123456789ABCDEF0123456789ABCDEF";
  const struct {
    std::string text;
    std::optional<int> pid;
  } cases[] = {
      {NSProcessInfo::processInfo()->globallyUniqueString(), getpid()},
      {random + "-42-1F", 42},
      {random + "-0-0", 0},
      {random + "-999999999-ABC", 999999999},
      {random + "-1234567890-ABC", std::nullopt},  // ten digits: more than the form gives
      {random.substr(1) + "-42-1F", std::nullopt},
      {random + "0-42-1F", std::nullopt},
      {"0123456789abcdef0123456789ABCDEF-42-1F", std::nullopt},
      {random + "--1F", std::nullopt},
      {random + "-4a-1F", std::nullopt},
      {random + "-42-", std::nullopt},
      {random + "-42", std::nullopt},
      {random + "-42-1f", std::nullopt},
      {random + "-42-1F-3", std::nullopt},
      {random + "-42-1F.tmp", std::nullopt},
      {"." + random + "-42-1F", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSProcessInfo::processIdentifierOfGloballyUniqueString(c.text), c.pid) << c.text;
  }
}

}  // namespace
