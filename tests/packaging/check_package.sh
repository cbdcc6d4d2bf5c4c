#!/usr/bin/env bash
# Builds the Debian package in a build directory of its own (Release, no
# tests), checks what it holds, asks lintian for its verdict, and verifies
# the systemd units against the package's own files: inside a private mount
# namespace, /usr is the package's /usr over the machine's, so the units'
# programs and manual pages are where the units say, and nothing is left
# behind on the machine.
#
#   check_package.sh SOURCE_DIR
set -euo pipefail
top=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (a private mount namespace)"; exit 77; fi
for tool in cpack dpkg-deb lintian systemd-analyze unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$top" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_TESTS=OFF >/dev/null
ninja -C "$work/build" zandreld zandrelctl zandrel_manpages >/dev/null
(cd "$work/build" && cpack >/dev/null 2>&1)
deb=$(ls "$work"/build/zandreld_*_*.deb)

status=0
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/sbin/zandreld ./usr/bin/zandrelctl ./etc/default/zandreld \
            ./usr/lib/systemd/system/zandreld.service \
            ./usr/lib/systemd/system/zandrel-prune-observations.service \
            ./usr/lib/systemd/system/zandrel-prune-observations.timer \
            ./usr/share/man/man8/zandreld.8.gz ./usr/share/man/man1/zandrelctl.1.gz \
            ./usr/share/doc/zandreld/copyright ./usr/share/doc/zandreld/changelog.gz; do
  grep -q " $file\$" <<<"$contents" || { echo "the package lacks $file"; status=1; }
done
# The API's JSON Schemas: every document of the repository's schema/ folder.
for file in $(cd "$top/schema" && find . -type f | sort); do
  grep -q " ./usr/share/zandreld/schema/${file#./}\$" <<<"$contents" ||
    { echo "the package lacks the schema document ${file#./}"; status=1; }
done
dpkg-deb --field "$deb" Depends | grep -q podman || { echo "the package does not depend on podman"; status=1; }
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/zandreld ] ||
  { echo "/etc/default/zandreld is not a conffile"; status=1; }

# lintian refuses to run as root unless told it may.
lintian --allow-root --fail-on error "$deb" || { echo "lintian reports errors"; status=1; }

dpkg-deb -x "$deb" "$work/root"
unshare --mount --propagation private sh -c '
  mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
  systemd-analyze verify /usr/lib/systemd/system/zandreld.service \
    /usr/lib/systemd/system/zandrel-prune-observations.service \
    /usr/lib/systemd/system/zandrel-prune-observations.timer' verify "$work/root" ||
  { echo "systemd-analyze verify fails"; status=1; }

[ $status = 0 ] && echo "package $(basename "$deb"): contents, lintian and unit verification pass"
exit $status
