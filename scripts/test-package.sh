#!/usr/bin/env bash
# The package tier: builds the Debian package and the Windows .zip with the
# one command each that the README gives, then checks them as a user gets
# them (tests/release/package_check.py): the package unpacked and run on a
# small tree; the .zip's README.txt and HTML manual, and its .exe stripped
# and carrying its version resource.
# Installs what is missing on Debian (as root). Runs unattended.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
# dpkg-dev: dpkg-shlibdeps computes the package's dependencies; file: CPack
# finds the programs to inspect with it; man-db renders the packaged page;
# mandoc turns it into the HTML page of the .zip.
need_packages cmake make g++ pkg-config liburing-dev nlohmann-json3-dev gzip dpkg-dev file python3 man-db mandoc g++-mingw-w64-x86-64-posix </dev/null
version=$(sed -n 's/^project(direvive VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

echo "== Debian package"
rm -f build/packages/direvive_*.deb build/packages/direvive-*.zip
cmake --workflow --preset deb >/dev/null
echo "== Windows .zip"
cmake --workflow --preset windows-zip >/dev/null
dpkg-deb -I "build/packages/direvive_${version}_amd64.deb"
python3 tests/release/package_check.py --version "$version" \
  --deb "build/packages/direvive_${version}_amd64.deb" --zip "build/packages/direvive-${version}-win64.zip"
