#!/usr/bin/env bash
# The package round trip: builds the Debian packages (scripts/build-packages.sh),
# installs them with apt-get into this machine, builds tests/consumer against
# the installed libtavi-lidar-dev, runs the installed tools and imports the
# installed module with the system's interpreter, then removes the packages
# again (also when a check fails). Needs root: meant for CI's throwaway
# machine, not for a developer's own system.
#
#   TAVI_LIDAR_PACKAGE_BUILD_DIR build directory (default build-packages)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "check-packages: needs root (installs packages into the system); skipped"
  exit 1
fi
build_dir=${TAVI_LIDAR_PACKAGE_BUILD_DIR:-build-packages}
packages=(python3-tavi-lidar tavi-lidar-tools tavi-lidar-doc libtavi-lidar-dev libtavi-lidar)
for p in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == *"install ok installed"* ]]; then
    echo "check-packages: $p is installed already; remove it first"
    exit 1
  fi
done

bash scripts/build-packages.sh
debs=("$PWD/$build_dir"/packages/*.deb)
if [ ${#debs[@]} -ne ${#packages[@]} ]; then
  echo "check-packages: expected ${#packages[@]} packages, found ${#debs[@]}"
  exit 1
fi

work=$(mktemp -d)
cleanup() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# No debug information shipped.
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$work/unpacked"
done
while IFS= read -r elf; do
  # Whole listings, not a pipe into grep -q: under pipefail an early exit of
  # grep breaks the writer's pipe and reads as a failure.
  if readelf -S "$elf" | grep -c '\.debug_info' >/dev/null; then
    echo "check-packages: $elf carries debug information"
    exit 1
  fi
done < <(find "$work/unpacked" -type f \( -name '*.so*' -o -path '*/bin/*' \))

# A copyright file in every package, the guide in the doc package, and no
# conffile anywhere.
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  contents=$(dpkg-deb -c "$deb")
  if ! grep -q "\./usr/share/doc/$package/copyright$" <<<"$contents"; then
    echo "check-packages: $package has no /usr/share/doc/$package/copyright"
    exit 1
  fi
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
  if grep -q 'conffiles$' <<<"$control"; then
    echo "check-packages: $package ships conffiles"
    exit 1
  fi
done
test -f "$work/unpacked/usr/share/doc/tavi-lidar-doc/guide/cli.md"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "${debs[@]}"

tavi-lidar --version
tavi-lidar-sim --version
test -f /usr/share/man/man1/tavi-lidar.1
test -f /usr/share/man/man1/tavi-lidar-record.1
test -f /usr/share/man/man5/tavi-lidar.toml.5
test -f /usr/share/man/man1/tavi-lidar-sim.1
test -f /usr/share/bash-completion/completions/tavi-lidar

# The consumer against the installed package only (no prefix given).
cmake -S tests/consumer -B "$work/consumer" -G Ninja
cmake --build "$work/consumer"
"$work/consumer/consumer"
# and through pkg-config
read -r -a flags <<<"$(pkg-config --cflags --libs tavi_lidar)"
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.cpp "${flags[@]}" \
  -o "$work/pkg-consumer"
"$work/pkg-consumer"

# The module from /usr/lib/python3/dist-packages, not from a build tree.
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c \
  'import tavi_lidar, sys; assert tavi_lidar.__file__.startswith("/usr/lib/python3/"), tavi_lidar.__file__; print("module", tavi_lidar.__version__, tavi_lidar.__file__)')
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -m tavi_lidar --version)
# Removed (not purged), only libtavi-lidar stays in the "rc" state, for the
# postrm of its ldconfig call; a purge leaves nothing.
apt-get remove -y -q "${packages[@]}" >/dev/null
mapfile -t left < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
  awk '$1 == "rc" { print $2 }')
if [ "${left[*]:-}" != "libtavi-lidar" ]; then
  echo "check-packages: left in the rc state after removal: ${left[*]:-none}"
  exit 1
fi
dpkg --purge "${packages[@]}" >/dev/null
echo "check-packages: installed, used and removed ${#debs[@]} packages"
