#!/usr/bin/env bash
# Set-up, build and run on a Debian machine.
#   scripts/kavrel.sh example   install what is missing, build, run the example job
#   scripts/kavrel.sh test      install what is missing, check the folder floors, build the
#                               checked build, run every test
#   scripts/kavrel.sh build     install what is missing, build the release program
#   scripts/kavrel.sh bench     build the benchmark programs (release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
what=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

# Each stage of the test command says how long it took, so that a slow
# stage shows in the log of every run.
stage_start=$SECONDS
stage_done() {  # name
  echo "== $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

need=(g++ cmake ninja-build libgtest-dev libfmt-dev libopenblas-openmp-dev liblapacke-dev pkg-config python3
      libcairo2-dev libfltk1.3-dev fonts-dejavu-core xvfb xdotool ghostscript libexpat1-dev
      pxlib-dev libgsf-1-dev libsndfile1-dev libreadstat-dev
      libfreexl-dev)
# The iteration benchmark compares with CHOLMOD; nothing else needs it.
[ "$what" = bench ] && need+=(libsuitesparse-dev)
bash scripts/install_missing.sh "${need[@]}"
stage_done "packages"

configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  stage_done "configure $dir"
  cmake --build "$dir" -j "$jobs"
  stage_done "build $dir"
}

case "$what" in
  build)
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=OFF
    ;;
  example)
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=OFF
    mkdir -p build/example
    cp examples/*.kv examples/*.dat build/example/ 2>/dev/null || true
    cd build/example
    "$root/build/release/kavrel" -Q rail.kv
    ;;
  test)
    # Dependencies between the folders run one way (declared in CMakeLists.txt).
    bash scripts/check_floors.sh
    stage_done "floors"
    # The checked build: bounds checks, AddressSanitizer and UndefinedBehaviorSanitizer;
    # a warning fails it.  Line tables only (-g1): the sanitizers' reports name the
    # file and line of every frame, at a third less compile time and a tenth of the
    # link than full debug information.
    configure_build build/check -DCMAKE_BUILD_TYPE=Debug -DKAVREL_SANITIZE=ON -DKAVREL_WERROR=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
    export ASAN_OPTIONS=detect_leaks=0
    export OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive
    # Every test but the plot pages on screen runs without a display, so no
    # page can wait for a key; the x11 tests get a display of their own.
    ( unset DISPLAY; ctest --test-dir build/check --output-on-failure -j "$jobs" -LE x11 )
    stage_done "tests"
    xdisplay=":$(( 90 + $$ % 100 ))"
    Xvfb "$xdisplay" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      DISPLAY="$xdisplay" xdotool getmouselocation >/dev/null 2>&1 && break
      sleep 0.5
    done
    DISPLAY="$xdisplay" ctest --test-dir build/check --output-on-failure -L x11
    stage_done "x11 tests"
    ;;
  bench)
    configure_build build/bench -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=OFF -DKAVREL_BENCH=ON
    ;;
  *)
    echo "usage: scripts/kavrel.sh build|example|test|bench" >&2
    exit 2
    ;;
esac
