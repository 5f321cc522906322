// What reading another program's connection file costs at the readers' size limit (4 MiB):
// a FileZilla site manager of servers nested in each other's values (the worst case for a
// reader that gathers the text below an element), one of as many plain servers as fit, and
// bookmark files nested as deep as the reader lets through and deeper. Goal: under a second each.
//
//   ./build-bench/bin/bench_import_readers
#include <benchmark/benchmark.h>

#include <string>

#include "App/Import/ImportSource.h"

namespace {

using tarnwick::ImportSource;

// Servers nested inside each other's Host values until the file is full.
std::string nestedSiteManager() {
  std::string open, close;
  const std::string head = "<FileZilla3><Servers>", tail = "</Servers></FileZilla3>";
  for (int i = 0;; ++i) {
    std::string start = "<Server><Host>h" + std::to_string(i) + "<Host>";
    const std::string end = "</Host></Host></Server>";
    if (head.size() + open.size() + close.size() + start.size() + end.size() + tail.size() >
        ImportSource::maximumFileSize)
      break;
    open += start;
    close += end;
  }
  return head + open + close + tail;
}

std::string flatSiteManager() {
  std::string text = "<FileZilla3><Servers>";
  const std::string tail = "</Servers></FileZilla3>";
  for (int i = 0;; ++i) {
    std::string server = "<Server><Host>files" + std::to_string(i) +
                         ".example.com</Host><Port>21</Port><Protocol>0</Protocol><User>u</User>"
                         "<Pass encoding=\"base64\">cGFzc3dvcmQ=</Pass><Name>Site " +
                         std::to_string(i) + "</Name></Server>";
    if (text.size() + server.size() + tail.size() > ImportSource::maximumFileSize) break;
    text += server;
  }
  return text + tail;
}

std::string deepXMLPlist() {
  std::string text = "<plist>";
  const size_t levels = (ImportSource::maximumFileSize - 20) / 15;
  for (size_t i = 0; i < levels; ++i) text += "<array>";
  for (size_t i = 0; i < levels; ++i) text += "</array>";
  return text + "</plist>";
}

void siteManager(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ImportSource::siteManagerCandidates(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void bookmark(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(ImportSource::bookmarkCandidate(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK_CAPTURE(siteManager, nestedServers, nestedSiteManager())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(siteManager, flatServers, flatSiteManager())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bookmark, deepXML, deepXMLPlist())->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
