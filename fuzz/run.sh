#!/usr/bin/env bash
# Runs every fuzz target on its seed corpus for a while.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET…]
# New inputs that libFuzzer finds go to a scratch folder, never into the seeds; a crash
# leaves its reproducer in the current folder (crash-…) and fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-10}"
shift $(( $# >= 2 ? 2 : $# ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# The largest input a target takes: the import readers read files up to their own cap (4 MiB);
# the others leave it to libFuzzer. An import reader must end within a second or two on any
# file it takes; the time-out leaves room for a busy machine.
limits() {
  case "$1" in
    import_*) echo "-max_len=4194304 -timeout=30" ;;
    *) echo "-timeout=10" ;;
  esac
}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Seeds too large to keep with the others, made afresh: bookmark files that once kept the
# property-list library busy for minutes within the size cap.
seeds() {
  mkdir -p "$scratch/seeds/$1"
  case "$1" in
    import_bookmark)
      perl "$here/large_bookmarks.pl" "$scratch/seeds/$1" ;;
  esac
}

for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  seeds "$target"
  echo "fuzz_$target: ${seconds}s"
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    $(limits "$target") -print_final_stats=0 "$scratch/$target" "$here/corpus/$target" \
    "$scratch/seeds/$target" 2>"$scratch/$target.log" || {
    tail -n 40 "$scratch/$target.log"
    exit 1
  }
done
