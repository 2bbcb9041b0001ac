#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing: all
# of them, or only those named (each must be on the list).
#   install-packages.sh [PACKAGE...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t listed < <(grep -v '^#' "$here/packages.txt" | grep -v '^$')
if [ $# -eq 0 ]; then
  wanted=("${listed[@]}")
else
  wanted=("$@")
  for package in "${wanted[@]}"; do
    printf '%s\n' "${listed[@]}" | grep -qxF "$package" \
      || { echo "install-packages: $package is not in scripts/packages.txt" >&2; exit 2; }
  done
fi
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
