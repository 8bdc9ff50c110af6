#!/bin/sh
# make test-arm64: the arm64 build without the window (in BUILD), run on this
# machine under qemu-user: every unit-test program once whole, the fuzz corpus
# replays, and the end-to-end keying of a client and a server
# (tests/e2e/test_network.py) with both programs emulated; then a short
# bench_tick run, a sign of life only (an emulated CPU says nothing of a real
# board's timing).
#   sh scripts/test_arm64.sh BUILD [JOBS]
set -e
# JACK (under PortAudio) keeps a Berkeley DB in /dev/shm/jack_db-<uid>; one
# made by this machine's own amd64 programs makes the arm64 library print
# "Build signature doesn't match environment". A real board has no such mix:
# as root, the tests get a /dev/shm of their own (nothing outside is changed).
if [ -z "$DALVENOR_ARM64_SHM" ] && [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null; then
    export DALVENOR_ARM64_SHM=own
    exec unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec sh "$0" "$@"' "$0" "$@"
fi
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
top=$(pwd)
# What qemu-user itself does not do, so no program can pass there: the
# termios2 ioctls for baud rates without a B constant (ENOSYS) and the
# kernel's TCP_INFO figures (all zero).
filter="PtyTest.RatesWithoutABConstantAreSetExactly:NetSocket.LinkStatsOfAConnectedSocketAndOfANonSocket"
bin="$build/dalvenor"
tool="$build/tests/tools/dalvenor_settings_tool"
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    # Without binfmt an arm64 program cannot start another one: leave out the
    # tests whose program starts itself again, and run the end-to-end
    # programs through qemu by name.
    filter="$filter:DswDevices.NothingPrintedWhileProbing:DswWavKill.FileStaysValidAfterSigterm"
    mkdir -p "$build/qemu-bin"
    for prog in "$bin" "$tool"; do
        wrapper="$build/qemu-bin/$(basename "$prog")"
        printf '#!/bin/sh\nexec qemu-aarch64 %s "$@"\n' "$prog" > "$wrapper"
        chmod +x "$wrapper"
    done
    bin="$build/qemu-bin/dalvenor"
    tool="$build/qemu-bin/dalvenor_settings_tool"
fi
echo "test-arm64: unit tests and fuzz replays under qemu-aarch64 (left out: $filter)"
(cd "$build" && GTEST_FILTER="-$filter" ctest --output-on-failure -j "$jobs" -R '_whole$|^fuzz_replay_')
echo "test-arm64: client and server keying (tests/e2e/test_network.py) under qemu-aarch64"
DALVENOR_BIN="$bin" DALVENOR_SETTINGS_TOOL="$tool" DALVENOR_WINDOW=0 DALVENOR_EMULATED=1 PYTHONDONTWRITEBYTECODE=1 \
    python3 "$top/tests/e2e/test_network.py" -v
if [ -x "$build/bench/bench_tick" ]; then
    echo "test-arm64: bench_tick under qemu-aarch64 (a sign of life, not a board's figure)"
    qemu-aarch64 "$build/bench/bench_tick" 10
fi
