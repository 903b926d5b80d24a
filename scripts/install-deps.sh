#!/usr/bin/env bash
# Installs the Debian packages Corvane builds and tests with. Idempotent: apt-get runs only when
# something is missing. Usage: install-deps.sh [--peers]  (--peers adds the test peers)
set -euo pipefail

BUILD_PKGS=(
  g++ cmake ninja-build ccache pkg-config make lld  # lld: the optimised link orders the start-up code
  libboost1.81-dev libboost-system1.81-dev
  libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  libsqlite3-dev libmariadb-dev libpq-dev unixodbc-dev tdsodbc
  libhiredis-dev libpaho-mqtt-dev libpaho-mqttpp-dev libsnmp-dev
  libxlsxwriter-dev libzip-dev zipcmp zipmerge ziptool zlib1g-dev libsnappy-dev libpugixml-dev
  duktape-dev libcrypt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev
)
PEER_PKGS=(
  redis-server redis-tools mosquitto mosquitto-clients mariadb-server mariadb-client influxdb influxdb-client
  snmpd snmp socat curl procps iproute2 tzdata
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll chromium chromium-driver python3-openpyxl
  nodejs tshark
  # Windows cross compilers: the CI compile check of tarnbridge's COM layer (32-bit) and the
  # service-manager binding (64-bit); posix threads for the standard library's std::thread.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  postgresql clickhouse-server  # external SQL databases: each test starts a server of its own
)

pkgs=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--peers" ]; then pkgs+=("${PEER_PKGS[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then missing+=("$p"); fi
done
# npm ships with some node builds and is a package of its own in Debian's.
if [ "${1:-}" = "--peers" ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  # Servers are started by our own scripts on loopback; keep the packages' own services from starting.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers (tests/peers-js): installed from the lock file, again only when the lock changed.
# Native parts (node-snap7) are built from source against the installed node's headers.
if [ "${1:-}" = "--peers" ]; then
  js="$(cd "$(dirname "$0")/.." && pwd)/tests/peers-js"
  stamp="$js/node_modules/.corvane-lock.sha256"
  want=$(sha256sum "$js/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "install-deps: npm ci in tests/peers-js"
    (cd "$js" && npm_config_nodedir=/usr npm_config_build_from_source=true npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
