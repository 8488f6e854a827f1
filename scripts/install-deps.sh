#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libspdlog-dev libfmt-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libuv1-dev
  libfoonathan-memory-dev
  libprotobuf-dev protobuf-compiler
  libzstd-dev zlib1g-dev liblz4-dev
  # the lz4 program: lz4 chunks for the reader's tests (written by the npm writer)
  lz4
  # the DDS publisher (optional component) and the live WebSocket server
  cyclonedds-dev cyclonedds-tools
  libwebsocketpp-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libpng-dev
  libcpp-httplib-dev
  chromium
  iproute2
  pybind11-dev python3-dev python3-numpy python3-pytest mypy
  # the reference (docs target), the manual pages, the Python install backend's
  # tools (pip, venv) and the bash completion
  doxygen help2man python3-pip python3-venv python3-setuptools python3-wheel bash-completion
  # fuzz targets (libFuzzer) and the format check
  clang-14 libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The MCAP conformance check needs node and npm; a machine may carry them from
# another source than Debian's packages, so only the commands are tested.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
