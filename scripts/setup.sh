#!/bin/sh
# Installs the Debian packages Dalvenor needs to build and test, if any are missing.
# As root it runs apt-get itself; otherwise it prints the one line to run and fails.
set -e
PKGS="cmake g++ make pkg-config clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev \
qt6-base-dev libgl-dev portaudio19-dev libasound2-dev libvorbis-dev libogg-dev libsodium-dev \
socat vorbis-tools python3"
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup: these Debian packages are missing. Run:"
    echo "  sudo apt-get install$missing"
    exit 1
fi
