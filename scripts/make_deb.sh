#!/bin/sh
# make deb: Debian packages from this tree, checked by lintian.
#   sh scripts/make_deb.sh ARCH [JOBS] [headless]
# The tree (without build folders) is copied to build-deb-ARCH/dalvenor with
# packaging/debian as its debian/ folder, dpkg-buildpackage builds there, and
# the .deb files are copied to the top of the tree. For another architecture
# than this machine's (arm64) only dalvenor-headless is built, with the cross
# compiler; "headless" asks for only that package here too.
set -e
arch=$1
jobs=${2:-$(nproc)}
only=$3
host=$(dpkg --print-architecture)
stage=build-deb-$arch
opts="-b -us -uc -j$jobs"
profiles="nocheck"
if [ "$arch" != "$host" ]; then
    opts="$opts -a$arch"
    profiles="$profiles,cross"
    only=headless
fi
if [ "$only" = headless ]; then
    profiles="$profiles,pkg.dalvenor.nowindow"
    made="dalvenor-headless"
else
    made="dalvenor dalvenor-headless"
fi
rm -rf "$stage"
mkdir -p "$stage/dalvenor"
tar --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude='./*.deb' \
    --exclude=node_modules --exclude=./screenshots --exclude='*.log' -cf - . | tar -C "$stage/dalvenor" -xf -
rm -rf "$stage/dalvenor/debian"
cp -a packaging/debian "$stage/dalvenor/debian"
echo "deb: building $made for $arch (log: $stage/build.log)"
if ! (cd "$stage/dalvenor" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage $opts -P"$profiles") > "$stage/build.log" 2>&1; then
    tail -40 "$stage/build.log"
    exit 1
fi
for p in $made; do
    rm -f "${p}"_*_"$arch".deb
    cp "$stage/${p}"_*_"$arch".deb .
done
# Errors fail the build; warnings and notes are shown.
echo "deb: lintian (log: $stage/lintian.log)"
rc=0
lintian --fail-on error --display-info "$stage"/*.changes > "$stage/lintian.log" 2>&1 || rc=$?
cat "$stage/lintian.log"
[ $rc -eq 0 ] || { echo "deb: lintian found errors"; exit $rc; }
for p in $made; do
    ls -l "${p}"_*_"$arch".deb
done
