#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing),
# configures and builds it, and makes `import pyorvane` work for
# /usr/bin/python3 in any shell.
#
#   scripts/setup.sh [build-dir]        ORVANE_SANITIZE=1 for an ASan/UBSan build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVANE_BUILD_DIR:-$root/build}}

packages=(g++ cmake ninja-build ccache pkg-config python3 python3-dev python3-numpy python3-pytest python3-sklearn
          pybind11-dev libgtest-dev libbenchmark-dev libboost-dev libboost-filesystem-dev
          libzstd-dev libssl-dev clang-format nlohmann-json3-dev pybind11-json-dev protobuf-compiler
          libprotobuf-dev python3-onnx libhdf5-dev zlib1g-dev)
# The Python tests encrypt AES blocks on the client side with python3-cryptography.
packages+=(python3-cryptography)
# The encrypted CNN example trains its networks with python3-torch on Debian's Fashion-MNIST images.
packages+=(python3-torch dataset-fashion-mnist)
# The boosted-trees fixtures are made by hand with python3-xgboost (tests/fixtures/classical/xgboost).
packages+=(python3-xgboost)
# The HDF5 weight-file fixtures are made by hand with python3-h5py (tests/fixtures/hdf5, tests/fixtures/nn).
packages+=(python3-h5py)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Compiler cache shared between checkouts in different folders.
export CCACHE_BASEDIR=$root
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3)
if [ "${ORVANE_SANITIZE:-0}" = 1 ]; then
  cmake_args+=(-DORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
mkdir -p "$build"
cmake -S "$root" -B "$build" "${cmake_args[@]}" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

# Make the package importable by /usr/bin/python3, the way an editable
# install does: a .pth file in the interpreter's site directory.
site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
if [ -w "$(dirname "$site")" ] || [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$site"
  echo "$root/python" > "$site/pyorvane.pth"
fi
