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
binfmt() {
    # arm64 programs run directly through qemu (binfmt), as the test programs
    # that start themselves again need. A machine without systemd (a container)
    # may have binfmt_misc unmounted and the format unregistered.
    f=/proc/sys/fs/binfmt_misc
    [ -e $f/qemu-aarch64 ] && return 0
    [ "$(id -u)" -eq 0 ] || { echo "setup-arm64: arm64 programs are not run by qemu (binfmt): some tests are left out"; return 0; }
    [ -e $f/register ] || mount -t binfmt_misc binfmt_misc $f 2> /dev/null || true
    if [ -e $f/register ] && [ -r /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
        cat /usr/lib/binfmt.d/qemu-aarch64.conf > $f/register || true
    fi
    [ -e $f/qemu-aarch64 ] || echo "setup-arm64: could not register qemu-aarch64 with binfmt: some tests are left out"
}
if [ -z "$need_arch$missing" ]; then
    binfmt
    exit 0
fi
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
binfmt
