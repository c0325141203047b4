#ifndef VIEWS_TEST_ARCHIVE_H_
#define VIEWS_TEST_ARCHIVE_H_

// Test helpers for the views: scene-file text and small ZIP archives of our own, built with
// minizip, and a wait for the downloads a test started.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "zip.h"

namespace views_testing {

// A scene with one unit box named `node` at the origin.
inline std::string Scene(const std::string& node) {
  return "quillmere-scene 1\nnode " + node + " position 0 0 0 box 1 1 1\n";
}

// The bytes of a .zip file holding `entries` (name, content), in that order.
inline std::string MakeZip(const platform::foundation::ScopedTestFolder& folder,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = folder.Path("archive-" + std::to_string(entries.size()) + ".zip");
  std::filesystem::remove(path);
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(zipOpenNewFileInZip(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
              ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `server` has read `requests` requests (for `path`, or for any path when empty).
inline void WaitForRequests(const platform::foundation::LocalHttpServer& server, int requests,
                            const std::string& path = "") {
  platform::foundation::WaitWithin("the server to read the requests", [&] {
    while (server.RequestCount(path) < requests) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

// Waits until `server` has read `requests` requests and every successful download of them has
// finished its completion; `each_poll` runs on every look. A URL session keeps a download's file
// in the sandbox's temporary folder from before it sends the request until the completion of a
// successful download has returned (a failed one drops the file before its completion runs).
inline void WaitForDownloadsToEnd(const platform::foundation::LocalHttpServer& server, int requests,
                                  const std::function<void()>& each_poll = {}) {
  auto downloading = [] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(NSTemporaryDirectory(), error)) {
      if (entry.path().filename().string().rfind("CFNetworkDownload_", 0) == 0) return true;
    }
    return false;
  };
  platform::foundation::WaitWithin("the downloads to end", [&] {
    while (true) {
      if (each_poll) each_poll();
      if (server.RequestCount() >= requests && !downloading()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

}  // namespace views_testing

#endif  // VIEWS_TEST_ARCHIVE_H_
