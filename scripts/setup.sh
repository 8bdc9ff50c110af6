#!/bin/sh
# Installs what Dalvenor needs to build and test, if any of it is missing.
# Debian packages: one list a feature in scripts/packages/*.list.
# Other set-up (npm packages for the browser tests, ...): scripts/setup.d/*.sh,
# each run after the packages and each quick when there is nothing to do.
# As root it runs apt-get itself; otherwise it prints the one line to run and fails.
set -e
here=$(dirname "$0")
PKGS=$(cat "$here"/packages/*.list | sed 's/#.*//' | tr -s ' \t' '\n' | sort -u)
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "setup: installing$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends $missing > /tmp/dalvenor-apt.log 2>&1 \
            || { tail -30 /tmp/dalvenor-apt.log; exit 1; }
    else
        echo "setup: these Debian packages are missing. Run:"
        echo "  sudo apt-get install$missing"
        exit 1
    fi
fi
for s in "$here"/setup.d/*.sh; do
    [ -e "$s" ] || continue
    sh "$s"
done
