#!/usr/bin/env bash
# Usage: cross_compile.sh <source root> <output folder>
set -euo pipefail
root=$1
out=$2
cc32=$(command -v i686-w64-mingw32-g++-posix || true)
cc64=$(command -v x86_64-w64-mingw32-g++-posix || true)
if [ -z "$cc32" ] || [ -z "$cc64" ]; then
  echo "mingw-w64 (posix threads) is not installed: skipped"
  exit 77
fi
mkdir -p "$out/include"
# The gateway's headers use fmt; its headers are portable, the host's other headers are not.
ln -sfn /usr/include/fmt "$out/include/fmt"
flags=(-std=c++23 -Wall -Wextra -Werror -DFMT_HEADER_ONLY -I"$root/src" -isystem "$out/include")

# Linked against the shared C++ runtime: with -static, GCC 12's C++23 inline
# type_info::operator== clashes with the copy in libstdc++.a.
echo "tarnbridge COM layer (i686)"
"$cc32" "${flags[@]}" "$root/src/tarnbridge/com_access.cpp" "$root/src/tarnbridge/platform_windows.cpp" \
  "$root/tests/windows/com_probe.cpp" -lole32 -loleaut32 -luuid -o "$out/com_probe.exe"

echo "service-manager binding (x86_64)"
"$cc64" "${flags[@]}" "$root/src/app/windows_service.cpp" "$root/tests/windows/service_probe.cpp" \
  -ladvapi32 -o "$out/service_probe.exe"

file "$out/com_probe.exe" "$out/service_probe.exe" 2>/dev/null || ls -l "$out"/*.exe
echo "cross compile: ok"
