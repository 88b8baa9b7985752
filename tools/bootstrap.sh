#!/usr/bin/env bash
# Installs, from Debian's archive, every package the build and the tests need, and only those
# that are missing. Safe to run again and again: quiet when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build ccache make g++ clang lld libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev
  zlib1g-dev libssl-dev openssl python3
  g++-mips-linux-gnu binutils-mips-linux-gnu qemu-user gdb-multiarch
  tshark
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The machine model maps every kernel-segment page on its own; each such mapping costs the host
# two map entries, more than the default limit allows for a large kernel map.
want_maps=1048576
have_maps=$(cat /proc/sys/vm/max_map_count 2>/dev/null || echo 0)
if [ "$have_maps" -lt "$want_maps" ]; then
  if ! { [ "$(id -u)" -eq 0 ] && sysctl -q -w vm.max_map_count=$want_maps >/dev/null 2>&1; }; then
    echo "bootstrap: note: vm.max_map_count is $have_maps and could not be raised to $want_maps" >&2
  fi
fi
exit 0
