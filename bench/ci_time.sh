#!/usr/bin/env bash
# The time of the whole CI run (.ci/run) in a fresh clone, step by step, on COUNT cores:
#   cold  a compiler cache of its own, empty: nothing of these sources was built before;
#   warm  a second fresh clone on the cache the cold run filled: the machine has built the
#         same sources before (as CI's clone after a developer's build, or the next run).
#
#   bench/ci_time.sh [COUNT, default 2] [cold|warm|both, default both]
#   (TARVION_CI_TIME_CACHE=DIR: the compiler cache to use and keep)
#
# The run is `taskset -c CPUS env TARVION_JOBS=COUNT CI=true bash .ci/run` with CPUS the first
# COUNT of the CPUs this script may use (it says which). The clone is of the committed HEAD.
# Targets: on 2 cores 40 minutes cold and 15 warm; on 8 cores 15 minutes cold. The exit
# status is 1 when a run fails or misses its target. A machine shared with other work
# stretches every figure; the compiler's CPU time (from the build's .ninja_log, printed
# per run) is what such load changes least.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-2}"
which="${2:-both}"

source bench/lib/common.sh
cpus="$(cpus_at 0 "$count")"
if [ -z "$cpus" ]; then
  echo "ci_time: needs $count CPUs, allowed ${allowed_cpus[*]}" >&2
  exit 1
fi
say_cpus ci="$cpus"

root="$(mktemp -d "${TMPDIR:-/tmp}/tarvion-ci-time.XXXXXX")"
trap 'rm -rf "$root"' EXIT
# The clones find the shared fixtures where a checkout does, beside it (../shared).
[ -d ../shared ] && ln -s "$(cd ../shared && pwd)" "$root/shared"
# TARVION_CI_TIME_CACHE: a compiler cache that outlives the script (a cold run fills it
# when empty; a warm run then needs no filling run of its own).
export CCACHE_DIR="${TARVION_CI_TIME_CACHE:-$root/ccache}"
mkdir -p "$CCACHE_DIR"
head="$(git rev-parse HEAD)"

# The compile and link seconds of one build directory, from ninja's log (each line: start
# and end in ms, mtime, output); a target built twice counts once, its last build.
ninja_seconds() {
  [ -f "$1/.ninja_log" ] || return 0
  awk 'NR > 1 { t[$4] = $2 - $1; o[$4] = $4 }
       END { for (k in t) { if (k ~ /\.o$/) c += t[k]; else l += t[k] }
             printf "%s: compiling %.0f s, linking and the rest %.0f s (summed over jobs)\n", dir, c / 1000, l / 1000 }' \
    dir="$(basename "$1")" "$1/.ninja_log"
}

status=0
run_once() {
  local kind="$1" limit="$2" clone="$root/$1"
  git clone -q --no-local "$PWD" "$clone"
  git -C "$clone" checkout -q "$head"
  local start=$SECONDS
  echo "== $kind run on CPUs $cpus (TARVION_JOBS=$count)"
  local failed=""
  if ! (cd "$clone" && taskset -c "$cpus" env TARVION_JOBS="$count" CI=true bash .ci/run) >"$root/$kind.log" 2>&1; then
    failed=" (the run FAILED: its time is of the steps before the failure)"
    # The whole log outlives the run's folder: the failing test's output is in it.
    local kept="${TMPDIR:-/tmp}/tarvion-ci-time-$kind.log"
    cp "$root/$kind.log" "$kept"
    echo "$kind run FAILED; its last lines (the whole log: $kept):"
    tail -40 "$root/$kind.log"
    status=1
  fi
  local took=$((SECONDS - start))
  # The steps as .ci/run prints them: "== NAME (T s so far, S s for the step before)".
  python3 - "$root/$kind.log" <<'PY'
import re, sys
steps = []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"== (.*) \((\d+)s so far, (\d+)s for the step before\)", line)
    if m:
        steps.append((m.group(1), int(m.group(2))))
for (name, at), (_, end) in zip(steps, steps[1:]):
    print("  %-50s %6d s" % (name, end - at))
# What ran beside the suite, as .ci/run prints it: "(NAME: S s)".
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"\((naming|sanitizer and fuzz build): (\d+) s\)$", line.strip())
    if m:
        print("    beside it: %-39s %6d s" % (m.group(1), int(m.group(2))))
PY
  ninja_seconds "$clone/build"
  ninja_seconds "$clone/build-san"
  ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses):' | sed 's/^ */  ccache /'
  local verdict="within"
  [ "$took" -le "$limit" ] || { verdict="MISSED"; status=1; }
  printf '%s on %s cores: %d s (%d min %d s; target %d min) %s%s\n' "$kind" "$count" "$took" "$((took / 60))" \
    "$((took % 60))" "$((limit / 60))" "$verdict" "$failed"
  rm -rf "$clone"
}

cold_limit=$((count >= 8 ? 15 * 60 : 40 * 60))
warm_limit=$((15 * 60))
case "$which" in
  cold) run_once cold "$cold_limit" ;;
  warm)
    # Warm needs a filled cache: the first run fills it unmeasured, unless
    # TARVION_CI_TIME_CACHE names one that a run of the same commit filled.
    if [ -z "${TARVION_CI_TIME_CACHE:-}" ]; then
      run_once fill "$cold_limit" >/dev/null || true
    fi
    ccache --zero-stats >/dev/null
    run_once warm "$warm_limit"
    ;;
  both)
    run_once cold "$cold_limit"
    ccache --zero-stats >/dev/null
    run_once warm "$warm_limit"
    ;;
  *) echo "usage: bench/ci_time.sh [COUNT] [cold|warm|both]" >&2; exit 2 ;;
esac
exit "$status"
