// Small rules the uploader's two halves (and its meta logger) share.
#ifndef USAGE_LOG_TRASSEN_UPLOADER_INTERNAL_H_
#define USAGE_LOG_TRASSEN_UPLOADER_INTERNAL_H_

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/saturating_arithmetic.h"
#include "platform/objc/null_argument.h"

namespace trassen_uploader_internal {

inline constexpr int64_t kMetaCountersLogSource = 103;
inline constexpr int64_t kBatchedRequestLogSource = 357;

// Times and waits come from outside: sums saturate.
using base::SaturatingAdd;

// A tier folder's name reads as a number other than 0, or is exactly "0" (so "state" and
// "uploader.lock" are not tier folders).
inline bool IsTierFolderName(const std::string& name) {
  return std::strtoll(name.c_str(), nullptr, 10) != 0 || name == "0";
}

// Refuses a list of log files that holds a null one or, with `withContext`, one without a
// context (platform/objc/null_argument.h).
template <class Files>
void RequireLogFiles(const Files& files, const char* call, const char* parameter,
                     bool withContext = false) {
  for (const auto& file : files) {
    platform::objc::RequireArgument(file, call, parameter);
    if (withContext) platform::objc::RequireArgument(file->context(), call, "a log file's context");
  }
}

}  // namespace trassen_uploader_internal

#endif  // USAGE_LOG_TRASSEN_UPLOADER_INTERNAL_H_
