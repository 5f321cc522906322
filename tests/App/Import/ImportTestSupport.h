#pragma once

// Files of other programs and a model to import them into, for the import's tests.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "App/Import/ImportSource.h"
#include "App/Model/ModelTestSupport.h"
#include "Platform/Foundation/MainQueue.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A FileZilla site manager file around the given Server elements.
inline std::string siteManager(const std::string& servers) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<FileZilla3 version=\"3.63.2\" platform=\"*nix\">\n<Servers>\n" +
         servers + "</Servers>\n</FileZilla3>\n";
}

// One Server element with the given children (and any further text inside it).
inline std::string server(const std::map<std::string, std::string>& children,
                          const std::string& extra = "") {
  std::string text = "<Server>";
  for (const auto& [name, value] : children) text += "<" + name + ">" + value + "</" + name + ">";
  return text + extra + "</Server>\n";
}

// Runs the main queue until `done` holds; false only after the suite's patience.
template <class Condition>
bool drainUntil(Condition done) {
  return waitUntil([&] { return static_cast<bool>(done()); }, [] {
    platform::MainQueue::shared().drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

// A WebDAV server whose every folder is empty.
inline StubHTTPServer::Response emptyDAVFolder(const StubHTTPServer::Request& request) {
  if (request.method != "PROPFIND") return {405, {}, ""};
  return {207,
          {{"Content-Type", "application/xml; charset=utf-8"}},
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
          "<d:href>" +
              request.target +
              "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
              "</d:multistatus>"};
}

// The model of ModelTest, with a home and configuration folder of its own for the sources.
class ImportTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    places.home = folder.path() / "home";
    places.config = folder.path() / "home/.config";
    platform::createDirectories(places.home);
  }

  std::filesystem::path sourceFile(ImportSource::Kind kind, const std::string& contents) {
    auto path = ImportSource(kind).location(places).path;
    writeTextFile(path, contents);
    return path;
  }

  // A model over a scripted engine with the catalogue loaded.
  std::shared_ptr<AppModel> modelWithCatalogue(ScriptedEngine& engine) {
    auto model = makeModel(engine.daemon);
    onWorker([&] { model->loadCatalog(); });
    return model;
  }

  ImportSource::Places places;
};

}  // namespace tarnwick::testing
