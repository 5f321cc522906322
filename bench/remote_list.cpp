// Listing a folder of 100,000 files on the local backend: RemoteFS.list (request, JSON
// decoding, RemoteEntry values) against the same "operations/list" request on one bare,
// reused libcurl handle whose reply is kept as bytes and never parsed. Run from a Release
// build; prints the medians, their ratio and the memory the listing took.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::median;
using tarnwick::bench::seconds;

namespace {

// libcurl may hand over one reply in many pieces, so each is appended. Returning any number other
// than the bytes received would make libcurl abort the transfer with an error.
size_t keep(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The highest resident size so far, in kilobytes on Linux. It never falls, so the difference of
// two readings shows only growth beyond the earlier peak.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  constexpr int files = 100'000;
  constexpr int rounds = 5;
  tarnwick::testing::IsolatedHome home;
  tarnwick::testing::TemporaryDirectory data;
  tarnwick::bench::makeEmptyFiles(data.path() / "many", files);
  tarnwick::bench::writeAliasRemote(home.container(), "tk0123456789", data.path());

  RcloneDaemon::Options options;
  options.container = home.container();
  options.password = "6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B";
  auto daemon = RcloneDaemon::create(options);
  RemoteFS fs{"tk0123456789", "", daemon};

  auto base = daemon->ensureStarted();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  // Joined without a slash between, so the address from ensureStarted has to end in one.
  std::string url = base + "operations/list";
  std::string body =
      JSON{{"fs", fs.fsString("")}, {"remote", "many"}, {"opt", {{"noMimeType", true}}}}.dump();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A name with nothing after the colon removes a header libcurl would send by itself. Without
  // "Expect", no request can wait for the server's go-ahead before sending its body.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERPWD, ("tarnwick:" + *options.password).c_str());
  // libcurl keeps only the pointer here, so `body` must live until the last request, as must
  // `headers` and `reply`. The address and the credentials are copied, which is why a temporary
  // string is enough for the latter.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // Bypasses proxies for every host, so one set in the environment cannot add its time to the bare
  // request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);

  auto bare = [&] {
    reply.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) std::exit(1);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) std::exit(1);
  };
  // Warm the engine's and the kernel's caches before timing.
  bare();
  size_t replyBytes = reply.size();
  // Read after the bare request, whose reply is already in memory and so is not counted as growth.
  // Only the first listing is measured, since later ones can reuse memory already counted in the
  // peak.
  long before = peakKilobytes();
  size_t listed = fs.list("many").size();
  long after = peakKilobytes();
  if (listed != size_t(files)) {
    std::fprintf(stderr, "listed %zu of %d\n", listed, files);
    return 1;
  }

  std::vector<double> viaRemoteFS, viaHandle;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    bare();
    viaHandle.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    auto entries = fs.list("many");
    // The clock is read while `entries` still exists, so freeing 100,000 values is not part of the
    // time.
    viaRemoteFS.push_back(seconds(Clock::now() - start));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  double listing = median(viaRemoteFS), request = median(viaHandle);
  std::printf("operations/list of %d files, %d rounds (median)\n", files, rounds);
  std::printf("  RemoteFS.list:              %8.1f ms\n", listing * 1e3);
  std::printf("  bare request, no parsing:   %8.1f ms\n", request * 1e3);
  std::printf("  ratio:                      %8.3f (goal: at most 1.5)\n", listing / request);
  std::printf("  reply size:                 %8.1f MB\n", double(replyBytes) / 1e6);
  // A growth of 50,000 kilobytes, for example, prints as 48.8 MB and 512 bytes per entry.
  std::printf("  peak memory growth on first RemoteFS.list: %.1f MB (%.0f bytes per entry)\n",
              double(after - before) / 1024, double(after - before) * 1024 / files);
  return 0;
}
