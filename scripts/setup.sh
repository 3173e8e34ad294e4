#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the peers need (only
# what is missing), as root and without questions.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config python3 clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libjpeg62-turbo-dev libgdcm-dev libfreetype-dev fonts-dejavu-core libpng-dev
  dcmtk orthanc python3-pydicom python3-numpy dicom3tools libgdcm-tools pvrg-jpeg
  qt6-base-dev curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
