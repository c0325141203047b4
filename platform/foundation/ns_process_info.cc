/*
 * Answers facts about the running process through one shared object: its name and pid. It also
 * makes unique strings from two 64-bit random words, the pid and the current time, and reads the
 * pid back out of such a string. `processIdentifierOfGloballyUniqueString` accepts only the exact
 * layout that `globallyUniqueString` writes.
 */
#include "platform/foundation/ns_process_info.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

std::shared_ptr<NSProcessInfo> NSProcessInfo::processInfo() {
  // The shared_ptr is allocated once and never deleted, so the object stays alive until the
  // process ends.
  static const auto* info = new std::shared_ptr<NSProcessInfo>(std::make_shared<NSProcessInfo>());
  return *info;
}

NSProcessInfo::NSProcessInfo() : process_name_(program_invocation_short_name) {}

int NSProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }

std::string NSProcessInfo::globallyUniqueString() const {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[96];
  // Two 16-digit hex words give the 32 random digits. The time is written in nanoseconds, in hex.
  // At most about 64 characters are written, which fits the 96-byte buffer.
  snprintf(text, sizeof(text), "%016llX%016llX-%d-%llX",
           static_cast<unsigned long long>(generator()),
           static_cast<unsigned long long>(generator()), processIdentifier(),
           static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
               static_cast<unsigned long long>(now.tv_nsec));
  return text;
}

std::optional<int> NSProcessInfo::processIdentifierOfGloballyUniqueString(std::string_view text) {
  constexpr size_t kRandomDigits = 32;
  // A pid_t is at most ten digits; nine keep every accepted value inside an int.
  constexpr size_t kMaxPidDigits = 9;
  auto all_of = [](std::string_view part, std::string_view set) {
    return !part.empty() && part.find_first_not_of(set) == std::string_view::npos;
  };
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const size_t first = text.find('-');
  // The first "-" must fall exactly after 32 upper-case hex digits, so a longer or shorter random
  // part, or any prefix, is rejected.
  if (first != kRandomDigits || !all_of(text.substr(0, first), kHex)) return std::nullopt;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid = text.substr(first + 1, second - first - 1);
  // The pid must be 1 to 9 decimal digits, at most 999,999,999, which fits in an int.
  if (!all_of(pid, "0123456789") || pid.size() > kMaxPidDigits ||
      !all_of(text.substr(second + 1), kHex)) {
    return std::nullopt;
  }
  int value = 0;
  // "42" gives 4, then 42.
  for (char digit : pid) value = value * 10 + (digit - '0');
  return value;
}
