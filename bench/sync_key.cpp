// What deriving a Sync folder's key costs this computer: scrypt at the previous folders'
// N = 2^15, at a new folder's N = 2^17 (aimed at about half a second of a desktop's time),
// and at 2^18, the most a folder may ask for. The key is derived once per computer, when the
// user enters the passphrase.
//
//   ./build-bench/bin/bench_sync_key
#include <benchmark/benchmark.h>

#include "Platform/CloudSync/Crypto.h"

namespace {

void deriveKey(benchmark::State& state) {
  const auto cost = std::uint64_t(1) << state.range(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tarnwick::platform::scryptKey("correct horse battery", "sixteen byte sal", cost));
}

}  // namespace

BENCHMARK(deriveKey)->Arg(15)->Arg(17)->Arg(18)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
