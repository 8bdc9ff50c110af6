#!/bin/sh
# Set-up for the arm64 cross build: the machine's own set-up (setup.sh: the
# cross compiler and qemu-user), Debian's arm64 architecture, then the arm64
# libraries of scripts/packages-arm64/*.list. Quick when nothing is missing.
# As root it runs dpkg/apt-get itself; otherwise it prints what to run and fails.
set -e
here=$(dirname "$0")
sh "$here/setup.sh"
PKGS=$(cat "$here"/packages-arm64/*.list | sed 's/#.*//' | tr -s ' \t' '\n' | sort -u)
need_arch=""
dpkg --print-foreign-architectures | grep -qx arm64 || need_arch=yes
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$need_arch$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "setup-arm64: the arm64 libraries are missing. Run:"
    [ -n "$need_arch" ] && echo "  sudo dpkg --add-architecture arm64 && sudo apt-get update"
    echo "  sudo apt-get install$missing"
    exit 1
fi
[ -n "$need_arch" ] && dpkg --add-architecture arm64
echo "setup-arm64: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing > /tmp/dalvenor-apt-arm64.log 2>&1 \
    || { tail -30 /tmp/dalvenor-apt-arm64.log; exit 1; }
