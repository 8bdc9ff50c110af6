#!/bin/sh
# Renders the window's tabs for the manual and the program icon for make
# install (the window test ManualImages under the offscreen platform) and
# copies them into docs/manual/images/ and packaging/. Run after a build:
#   scripts/manual_images.sh [BUILD_DIR]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
DALVENOR_SCREENSHOTS="$out" QT_QPA_PLATFORM=offscreen \
    "$build/tests/test_ui" --gtest_filter='ManualImages.*:AppIconFile.*' > "$out/log" 2>&1 || true
for f in tab_io_config tab_keyer_settings tab_audio tab_network tab_debug tab_memory tab_test tab_trx; do
    cp "$out/manual/$f.png" "$here/docs/manual/images/$f.png"
done
cp "$out/manual/dalvenor.png" "$here/packaging/dalvenor.png"
ls -l "$here"/docs/manual/images/tab_*.png "$here/packaging/dalvenor.png"
