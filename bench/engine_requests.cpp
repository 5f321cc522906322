// Remote-control requests through the engine client against the same requests on one bare,
// reused libcurl handle, and the engine's start-up time through the client against `rclone
// rcd` alone. Run from a Release build; prints the figures and the ratio.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::median;
using tarnwick::bench::seconds;

namespace {

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// `rclone rcd` started directly, until its readiness line.
double bareEngineStart(const std::filesystem::path& folder) {
  std::mutex mutex;
  std::condition_variable ready;
  std::string output;
  bool seen = false;
  platform::Process::Configuration configuration;
  configuration.executable = RcloneDaemon::rcloneExecutableURL();
  configuration.arguments = {"rcd",       "--config",    (folder / "bare.conf").string(),
                             "--rc-addr", "127.0.0.1:0", "--rc-no-auth"};
  configuration.environment = {"PATH=/nonexistent", "HOME=" + folder.string()};
  configuration.onStandardError = [&](std::string_view chunk) {
    std::lock_guard lock(mutex);
    output.append(chunk);
    if (output.find("Serving remote control on ") != std::string::npos) {
      seen = true;
      ready.notify_all();
    }
  };
  auto start = Clock::now();
  auto process = platform::Process::run(configuration);
  {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return seen; });
  }
  double elapsed = seconds(Clock::now() - start);
  process->terminate();
  process->waitUntilExit();
  return elapsed;
}

}  // namespace

int main() {
  tarnwick::testing::IsolatedHome home;
  constexpr int rounds = 5;
  constexpr int requests = 2000;

  RcloneDaemon::Options options;
  options.container = home.container();
  options.password = "5E0F3C2B-9A7D-4E61-8B1C-2D3F4A5B6C7D";
  auto daemon = RcloneDaemon::create(options);

  std::vector<double> clientStarts, bareStarts;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    daemon->call("rc/noop", JSON::object(), 60);
    clientStarts.push_back(seconds(Clock::now() - start));
    daemon->stop();
    bareStarts.push_back(bareEngineStart(home.root()));
  }

  auto base = daemon->ensureStarted();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string url = base + "rc/noop";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERPWD, ("tarnwick:" + *options.password).c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);

  std::vector<double> viaClient, viaHandle;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) daemon->call("rc/noop", JSON::object(), 60);
    viaClient.push_back(seconds(Clock::now() - start) / requests);
    start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK) return 1;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return 1;
    }
    viaHandle.push_back(seconds(Clock::now() - start) / requests);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  double client = median(viaClient), handle = median(viaHandle);
  std::printf("rc/noop, %d sequential requests x %d rounds (median per request)\n", requests,
              rounds);
  std::printf("  RcloneDaemon.call:   %8.1f us\n", client * 1e6);
  std::printf("  bare libcurl handle: %8.1f us\n", handle * 1e6);
  std::printf("  ratio:               %8.3f (goal: at most 1.2)\n", client / handle);
  std::printf("engine start (median of %d)\n", rounds);
  std::printf("  first request to ready engine: %7.1f ms\n", median(clientStarts) * 1e3);
  std::printf("  rclone rcd to readiness line:  %7.1f ms\n", median(bareStarts) * 1e3);
  return 0;
}
