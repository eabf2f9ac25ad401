#!/usr/bin/env bash
# Builds qproxy_VERSION_ARCH.deb and qturnserver_VERSION_ARCH.deb into OUT (default build-pkg/).
#   deploy/build-packages.sh [OUT]
# Only QProxy and qturnserver are compiled (release flags, no tests), in OUT/cmake; the staging
# folder OUT/qproxy-src (debian/ and links to the tree and the build) stays for later builds there.
# QPROXY_DEB_VERSION=X overrides the package version (an upgrade test builds a higher one).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/build-pkg}" && cd "${1:-$ROOT/build-pkg}" && pwd)"

stage="$OUT/qproxy-src"
rm -rf "$stage"
mkdir -p "$stage" "$OUT/cmake"
cp -r "$ROOT/deploy/debian" "$stage/debian"
ln -s "$ROOT" "$stage/source"
ln -s "$OUT/cmake" "$stage/build"

if [[ -n "${QPROXY_DEB_VERSION:-}" ]]; then
  entry="$(mktemp)"
  {
    echo "qproxy ($QPROXY_DEB_VERSION) unstable; urgency=medium"
    echo
    echo "  * Rebuilt as version $QPROXY_DEB_VERSION."
    echo
    echo " -- QProxy developers <qproxy@quorvel.example>  $(date -R)"
    echo
    cat "$stage/debian/changelog"
  } >"$entry"
  mv "$entry" "$stage/debian/changelog"
fi
version="$(cd "$stage" && dpkg-parsechangelog -S Version)"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
# One version at a time in OUT, so that "apt-get install ./OUT/qproxy_*.deb" names one package.
rm -f "$OUT"/{qproxy,qturnserver}{,-dbgsym}_*.deb "$OUT"/qproxy_*.{buildinfo,changes}

# Binary packages only; no signing. The compiler cache, when set up, is kept.
(cd "$stage" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc --no-pre-clean >"$OUT/dpkg-buildpackage.log" 2>&1) ||
  { tail -40 "$OUT/dpkg-buildpackage.log" >&2; exit 1; }
ls "$OUT/qproxy_${version}_${arch}.deb" "$OUT/qturnserver_${version}_${arch}.deb"
