/*
 * Checks VirtualObjectLoader end to end. SetUp points the sandbox root and the main bundle at a
 * ScopedTestFolder holding two bundle scenes, LocalHttpServer serves zip archives built by
 * MakeZip, and ConsoleCapture records the console lines each step prints. PendingLoad turns a
 * completion into a future and notes whether it ran before loadObjectFromURL returned. The tests
 * cover download outcomes in sequence on one loader, concurrent downloads whose completions call
 * back in, bundle loading and unloading, refusal of an empty completion, and a loader no
 * shared_ptr owns.
 */
#include "views/virtual_object_loader.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/console.h"
#include "views/test_archive.h"

namespace {

using ::platform::foundation::WaitWithin;

namespace fs = std::filesystem;
using platform::foundation::ClosedPort;
using platform::foundation::LocalHttpServer;
using platform::foundation::ScopedTestFolder;
using platform::uikit::ConsoleCapture;
using views_testing::MakeZip;
using views_testing::Scene;

// What one `finished` call delivered.
struct Result {
  std::shared_ptr<VirtualObject> object;
  bool success = false;
};

// Starts a load; `on_caller` tells whether `finished` ran on the calling thread, before the
// call returned.
struct PendingLoad {
  // std::promise is move-only, while std::function needs a copyable callable, so the completion
  // holds the promise through a shared_ptr.
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
  bool on_caller = false;

  void Start(VirtualObjectLoader& loader, const std::string& url) {
    // Shared so that the flag outlives Start when the completion runs later on the session's
    // thread.
    auto ran_here = std::make_shared<bool>(false);
    const std::thread::id caller = std::this_thread::get_id();
    loader.loadObjectFromURL(url, [promise = promise, ran_here, caller](
                                      std::shared_ptr<VirtualObject> object, bool success) {
      // Only the calling thread touches ran_here while Start runs.
      if (std::this_thread::get_id() == caller) *ran_here = true;
      promise->set_value({std::move(object), success});
    });
    // Read after loadObjectFromURL returns: it is true only if finished already ran on this
    // thread, which the loader does only for an address answered from memory.
    on_caller = *ran_here;
  }
  // Bounded, so a completion that never comes fails the test instead of hanging it.
  bool Wait() { return future.wait_for(std::chrono::seconds(120)) == std::future_status::ready; }
};

// Lines equal, or start with, the expected texts; an expected text ending in "*" is a prefix.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // ASSERT stops here on a count mismatch and prints every captured line, so the loop below never
  // indexes past either vector.
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!expected[i].empty() && expected[i].back() == '*') {
      // rfind from position 0 matches only at the start, so this is a prefix check: "Folder was
      // not deleted: *" accepts any text after the colon and space.
      EXPECT_EQ(lines[i].rfind(expected[i].substr(0, expected[i].size() - 1), 0), 0u)
          << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

class VirtualObjectLoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Documents then resolves inside sandbox, which Documents() and Temp() below mirror.
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    fs::create_directories(folder_.Path("bundle/art.scnassets"));
    std::ofstream(folder_.Path("bundle/art.scnassets/chair.scn")) << Scene("chair");
    std::ofstream(folder_.Path("bundle/art.scnassets/lamp.scn")) << Scene("lamp");
    platform::foundation::SetMainBundlePath(folder_.Path("bundle"));
  }
  void TearDown() override {
    // Reset so that later tests do not resolve the bundle or the sandbox into this test's folder.
    platform::foundation::SetMainBundlePath("");
    platform::foundation::SetSandboxRoot("");
  }

  std::string Documents() const { return folder_.Path("sandbox/Documents"); }
  std::string Temp() const { return Documents() + "/VirtualObjects_temp"; }

  ScopedTestFolder folder_;
  // Made through init() so that a shared_ptr owns it, as loadObjectFromURL requires.
  std::shared_ptr<VirtualObjectLoader> loader_ = VirtualObjectLoader::init();
};

TEST_F(VirtualObjectLoaderTest, DownloadsUnpacksAndLoadsOrSaysWhyNot) {
  LocalHttpServer server({
      {"/a.zip", {200, MakeZip(folder_, {{"a.scn", Scene("top")}, {"b.txt", "x"}})}},
      {"/sub.zip", {200, MakeZip(folder_, {{"sub/a.scn", Scene("deep")}})}},
      {"/escape.zip",
       {200, MakeZip(folder_, {{"a.scn", Scene("top")}, {"../escaped.scn", Scene("bad")}})}},
  });
  // A port nothing listens on, so the download fails with a connection error and no request
  // reaches the server.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/a.zip";

  struct Case {
    std::string name;
    std::string url;
    bool called;  // whether `finished` runs at all
    bool success;
    int new_requests;
    std::vector<std::string> lines;
  };
  // The cases run in order on one loader and depend on that order: "same address again" is
  // answered from memory only because the first case recorded /a.zip. /missing.zip has no route,
  // so the server answers 404 and that body fails to unpack.
  const std::vector<Case> cases = {
      {"top-level scene", server.URL("/a.zip"), true, true, 1,
       {"Successfully downloaded. Status code: 200"}},
      {"same address again", server.URL("/a.zip"), true, true, 0,
       {"we have same object loaded"}},
      {"error page", server.URL("/missing.zip"), true, false, 1,
       {"Successfully downloaded. Status code: 404", "Extraction of ZIP archive failed with error:*",
        "Failed to get 3d object from folder"}},
      {"scene in a sub-folder", server.URL("/sub.zip"), true, false, 1,
       {"Successfully downloaded. Status code: 200", "Failed to get 3d object from folder"}},
      {"entry leaving the folder", server.URL("/escape.zip"), true, false, 1,
       {"Successfully downloaded. Status code: 200", "Extraction of ZIP archive failed with error:*",
        "Failed to get 3d object from folder"}},
      {"refused connection", refused, true, false, 0,
       {"Error took place while downloading a file. Error description: *"}},
      {"not URL text", "not a url", false, false, 0, {}},
  };

  std::shared_ptr<VirtualObject> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int requests_before = server.RequestCount();
    ConsoleCapture console;
    PendingLoad load;
    load.Start(*loader_, c.url);
    // Text that forms no URL never calls finished, so waiting on its future would only time out.
    if (!c.called) {
      // Nothing was started, so nothing can call back later.
      EXPECT_FALSE(load.on_caller);
      ExpectLines(console.lines(), {});
      continue;
    }
    ASSERT_TRUE(load.Wait());
    const Result result = load.future.get();
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.object != nullptr, c.success);
    EXPECT_EQ(server.RequestCount() - requests_before, c.new_requests);
    // Only the memory answer runs finished on the caller's thread; downloads, successful or not,
    // complete on the session's callback.
    EXPECT_EQ(load.on_caller, c.new_requests == 0 && c.success);
    ExpectLines(console.lines(), c.lines);
    // The first successful case fixes the object that every later success must equal.
    if (c.success && first == nullptr) first = result.object;
    if (c.success) {
      EXPECT_EQ(result.object, first);  // the repeat gives the very same object
    }
  }

  // The object came from Documents/VirtualObjects_temp/NAME/a.scn, next to NAME.zip, loaded.
  ASSERT_NE(first, nullptr);
  // The model name follows the scene file a.scn, and the single child node is the one Scene("top")
  // wrote.
  EXPECT_EQ(first->modelName(), "a");
  ASSERT_EQ(first->childNodes().size(), 1u);
  EXPECT_EQ(first->childNodes()[0]->name(), "top");
  const fs::path scene = first->referenceURL()->path();
  const std::string name = scene.parent_path().filename();
  // The scene's folder sits directly in the temporary folder, with NAME.zip beside the scene.
  EXPECT_EQ(scene.parent_path().parent_path(), fs::path(Temp()));
  EXPECT_TRUE(fs::exists(scene.parent_path() / (name + ".zip")));
  // Only the first download recorded an object: the repeat reused it, and the failing archives
  // recorded none.
  EXPECT_EQ(loader_->currentlyLoadedObjects(), std::vector<std::shared_ptr<VirtualObject>>{first});

  // The refused archive wrote nothing: no escaped file anywhere, no a.scn beside its copy.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    // The unsafe entry would have written escaped.scn outside its download folder; because the
    // archive was refused, that file exists nowhere.
    EXPECT_NE(entry.path().filename(), "escaped.scn") << entry.path();
  }
  int scenes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Temp())) {
    scenes += entry.path().extension() == ".scn";
  }
  EXPECT_EQ(scenes, 2);  // the first archive's a.scn and the sub-folder's sub/a.scn

  // Known addresses are answered from memory after the folder is gone.
  {
    ConsoleCapture console;
    // Deleting the folder leaves the address map untouched.
    loader_->deleteTempFolder();
    EXPECT_FALSE(fs::exists(Temp()));
    PendingLoad again;
    again.Start(*loader_, server.URL("/a.zip"));
    // The answer must come synchronously, with no new download started.
    ASSERT_TRUE(again.on_caller);
    EXPECT_EQ(WaitWithin("the load's completion", [&] { return again.future.get(); }).object,
              first);
    ExpectLines(console.lines(), {"temp folder is removed", "we have same object loaded"});
  }
}

// Three downloads at once; each completion asks for its own address again, which the loader
// must answer from memory without deadlocking (`finished` runs outside the loader's lock).
TEST_F(VirtualObjectLoaderTest, ConcurrentDownloadsEachRecordTheirObject) {
  // Three archives: mN.zip holds mN.scn, whose scene node is nN, so each result can be matched to
  // its address.
  std::map<std::string, LocalHttpServer::Reply> routes;
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::to_string(i);
    routes["/m" + id + ".zip"] = {200, MakeZip(folder_, {{"m" + id + ".scn", Scene("n" + id)}})};
  }
  LocalHttpServer server(routes);
  ConsoleCapture console;

  struct Outcome {
    Result first;
    Result repeat;
    bool repeat_on_caller = false;
  };
  std::vector<Outcome> outcomes(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Each thread starts one download and waits until its completion has run, because the
    // completion writes into outcomes and sets done through references.
    threads.emplace_back([&, i] {
      const std::string url = server.URL("/m" + std::to_string(i) + ".zip");
      std::promise<void> done;
      loader_->loadObjectFromURL(url, [&, i, url](std::shared_ptr<VirtualObject> object, bool ok) {
        outcomes[i].first = {object, ok};
        bool answered = false;
        // Called from inside the first completion: the address is already in the map, so this call
        // must answer at once on the same thread, without deadlocking on the loader's lock.
        loader_->loadObjectFromURL(url, [&](std::shared_ptr<VirtualObject> again, bool ok2) {
          outcomes[i].repeat = {again, ok2};
          answered = true;
        });
        // True only if the nested finished ran before the nested call returned.
        outcomes[i].repeat_on_caller = answered;
        done.set_value();
      });
      done.get_future().wait();
    });
  }
  // Joining is bounded, so a deadlocked completion fails the test instead of hanging it.
  WaitWithin("every download's completion", [&] {
    for (auto& t : threads) t.join();
  });

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(outcomes[i].first.success);
    ASSERT_NE(outcomes[i].first.object, nullptr);
    EXPECT_EQ(outcomes[i].first.object->modelName(), "m" + std::to_string(i));
    EXPECT_TRUE(outcomes[i].repeat_on_caller);
    EXPECT_EQ(outcomes[i].repeat.object, outcomes[i].first.object);
    // Each address was downloaded once; the repeat never reached the server.
    EXPECT_EQ(server.RequestCount("/m" + std::to_string(i) + ".zip"), 1);
  }
  EXPECT_EQ(loader_->currentlyLoadedObjects().size(), 3u);
  // Three distinct download folders.
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(Temp())) folders += entry.is_directory();
  // Each download's temporary file name gave it a folder of its own.
  EXPECT_EQ(folders, 3);
}

TEST_F(VirtualObjectLoaderTest, BundleLookupUnloadingAndTempFolderRemoval) {
  ConsoleCapture console;
  // sofa.scn is not in the bundle, so the call returns null, prints "file not found" and records
  // nothing.
  EXPECT_EQ(loader_->loadObject("sofa", "art.scnassets"), nullptr);
  std::vector<std::shared_ptr<VirtualObject>> chairs;
  // Loading one file three times makes three separate objects, each of them recorded.
  for (int i = 0; i < 3; ++i) chairs.push_back(loader_->loadObject("chair", "art.scnassets"));
  auto lamp = loader_->loadObject("lamp", "art.scnassets");
  for (const auto& chair : chairs) {
    ASSERT_NE(chair, nullptr);
    EXPECT_EQ(chair->childNodes().size(), 1u);  // loaded at once
  }
  ASSERT_NE(lamp, nullptr);
  EXPECT_EQ(loader_->getObject(nullptr), nullptr);

  loader_->unloadObject("sofa");  // matches nothing
  // Three chairs and the lamp; the missing sofa and the null URL added nothing.
  EXPECT_EQ(loader_->currentlyLoadedObjects().size(), 4u);
  loader_->unloadObject("chair");  // all three, not only the first
  EXPECT_EQ(loader_->currentlyLoadedObjects(), std::vector<std::shared_ptr<VirtualObject>>{lamp});
  // Unloaded objects are left with no child nodes, while the lamp keeps its one.
  for (const auto& chair : chairs) EXPECT_TRUE(chair->childNodes().empty());
  EXPECT_EQ(lamp->childNodes().size(), 1u);

  loader_->deleteTempFolder();  // never made
  // The folder's removal fails because no download ever created it.
  ExpectLines(console.lines(), {"file not found", "wasn't able to create object",
                                "Folder was not deleted: *"});
}

TEST_F(VirtualObjectLoaderTest, AnEmptyCompletionIsRefusedAndANullURLMakesNoObject) {
  LocalHttpServer server({{"/a.zip", {200, MakeZip(folder_, {{"a.scn", Scene("top")}})}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/a.zip";
  // Downloaded first, so that one row can try an address answered from memory.
  PendingLoad known;  // an address the loader answers from memory
  known.Start(*loader_, server.URL("/a.zip"));
  ASSERT_TRUE(known.Wait());
  ASSERT_TRUE(known.future.get().success);
  // The request count after that one download; no row may add to it.
  const int requests = server.RequestCount();
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string outcome;  // "works" or what the std::invalid_argument says
    std::vector<std::string> lines;
  };
  const std::string empty = "VirtualObjectLoader::loadObjectFromURL: finished must not be empty";
  // Every empty-completion row throws the same message, whatever path its address would have
  // taken, because the check comes before the map lookup and URL parsing.
  const std::vector<Row> rows = {
      {"a download that fails", [&] { loader_->loadObjectFromURL(refused, {}); }, empty, {}},
      {"an address answered from memory",
       [&] { loader_->loadObjectFromURL(server.URL("/a.zip"), {}); },
       empty,
       {}},
      {"text that forms no URL", [&] { loader_->loadObjectFromURL("not a url", {}); }, empty, {}},
      {"getObject without a URL",
       [&] { EXPECT_EQ(loader_->getObject(nullptr), nullptr); },
       "works",
       {"wasn't able to create object"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConsoleCapture console;
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.call), row.outcome);
    // The loader goes on: a failing download reaches its completion, nothing else was started.
    PendingLoad failing;
    failing.Start(*loader_, refused);
    ASSERT_TRUE(failing.Wait());
    EXPECT_FALSE(failing.future.get().success);
    std::vector<std::string> lines = row.lines;
    // Its error line is the only line beyond the row's own.
    lines.push_back("Error took place while downloading a file. *");
    ExpectLines(console.lines(), lines);
    // The refused port never reaches the server, so any change here would mean a row started a
    // download.
    EXPECT_EQ(server.RequestCount(), requests);
    // Only the first download's object stays recorded; getObject(nullptr) records nothing.
    EXPECT_EQ(loader_->currentlyLoadedObjects().size(), 1u);
  }
}

TEST_F(VirtualObjectLoaderTest, ALoaderNoSharedPtrOwnsRefusesDownloadsAndServesTheRest) {
  LocalHttpServer server({{"/a.zip", {200, MakeZip(folder_, {{"a.scn", Scene("top")}})}}});
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"an address to download", server.URL("/a.zip")},
      {"text that forms no URL", "not a url"},
  };
  // No shared_ptr owns either loader: one lives on the stack, the other in a unique_ptr.
  VirtualObjectLoader by_value;
  auto in_unique_ptr = std::make_unique<VirtualObjectLoader>();
  for (VirtualObjectLoader* loader : {&by_value, in_unique_ptr.get()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (loader == &by_value ? ", by value" : ", in a unique_ptr"));
      ConsoleCapture console;
      bool finished = false;
      // NotOwnedOutcome gives the thrown text. Both cases throw, even text that forms no URL,
      // because ownership is checked before any lookup or parsing.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] {
                  loader->loadObjectFromURL(
                      c.url, [&](const std::shared_ptr<VirtualObject>&, bool) { finished = true; });
                }),
                "VirtualObjectLoader::loadObjectFromURL");
      EXPECT_FALSE(finished);
      // No request, no console line and no temporary folder: the refusal comes before anything
      // starts.
      EXPECT_EQ(server.RequestCount(), 0);
      EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
      EXPECT_FALSE(fs::exists(Temp()));
    }
    // Bundle loads, unloading, listing and the folder's removal keep nothing past their return.
    ConsoleCapture console;
    std::shared_ptr<VirtualObject> chair;
    // "works" means neither call threw, because these methods do not need shared ownership.
    EXPECT_EQ(platform::objc::NotOwnedOutcome([&] {
                chair = loader->loadObject("chair", "art.scnassets");
                loader->deleteTempFolder();
              }),
              "works");
    ASSERT_NE(chair, nullptr);
    EXPECT_EQ(chair->childNodes().size(), 1u);
    EXPECT_EQ(loader->currentlyLoadedObjects(), std::vector<std::shared_ptr<VirtualObject>>{chair});
    loader->unloadObject("chair");
    EXPECT_TRUE(loader->currentlyLoadedObjects().empty());
    EXPECT_TRUE(chair->childNodes().empty());
    // Only the folder removal printed, because the folder had never been made.
    ExpectLines(console.lines(), {"Folder was not deleted: *"});
  }
}

}  // namespace
