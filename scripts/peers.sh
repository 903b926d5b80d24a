#!/usr/bin/env bash
# Loopback test peers for the integration tests.
#   peers.sh start DIR [peer...]   start peers (default: all) detached, wait until each answers its protocol,
#                                   write DIR/peers.env with their addresses
#   peers.sh stop DIR               stop every peer started under DIR (SIGTERM, then SIGKILL after 10 s)
# Peers: redis redis-cluster mosquitto (plain, password and TLS listeners) mariadb influxdb. Every port
# is on 127.0.0.1.
set -euo pipefail

cmd=${1:?usage: peers.sh start|stop DIR [peer...]}
dir=${2:?usage: peers.sh start|stop DIR [peer...]}
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

REDIS_PORT=16379
REDIS_CLUSTER_PORTS=(17001 17002 17003)
MQTT_PORT=11883
MQTT_AUTH_PORT=11884
MQTT_TLS_PORT=11885
MYSQL_PORT=13306
INFLUX_PORT=18086
INFLUX_RPC_PORT=18088

log() { printf '[peers %(%T)T] %s\n' -1 "$*" >&2; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
tcp_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
alive() { [[ -d /proc/$1 && $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }

# spawn NAME -- CMD... : detached, logs to DIR/NAME.log, pid in DIR/NAME.pid
spawn() {
  local name=$1; shift 2
  setsid "$@" > "$dir/$name.log" 2>&1 < /dev/null &
  echo $! > "$dir/$name.pid"
  log "started $name pid $!"
}

# wait_ready NAME TIMEOUT_S CHECK... : poll the check; fail fast when the peer died
wait_ready() {
  local name=$1 timeout=$2; shift 2
  local t0 pid; t0=$(now_ms); pid=$(cat "$dir/$name.pid")
  until "$@" >/dev/null 2>&1; do
    if ! alive "$pid"; then log "$name died"; tail -n 40 "$dir/$name.log" >&2; return 1; fi
    if (( $(now_ms) - t0 > timeout * 1000 )); then log "$name not ready after ${timeout}s"; tail -n 40 "$dir/$name.log" >&2; return 1; fi
    sleep 0.05
  done
  log "$name ready after $(( $(now_ms) - t0 )) ms"
}

redis_ping() { redis-cli -h 127.0.0.1 -p "$1" ping | grep -q PONG; }

start_redis() {
  mkdir -p "$dir/redis"
  spawn redis -- redis-server --bind 127.0.0.1 --port $REDIS_PORT --save '' --appendonly no --dir "$dir/redis" --daemonize no
  echo "CORVANE_REDIS_ADDR=127.0.0.1:$REDIS_PORT" >> "$dir/peers.env.new"
}
ready_redis() { wait_ready redis 30 redis_ping $REDIS_PORT; }

start_redis_cluster() {
  local p
  for p in "${REDIS_CLUSTER_PORTS[@]}"; do
    mkdir -p "$dir/cluster-$p"
    rm -f "$dir/cluster-$p/nodes.conf"  # a node that remembers the last run's cluster refuses "cluster create"
    spawn "redis-cluster-$p" -- redis-server --bind 127.0.0.1 --port "$p" --save '' --appendonly no --dir "$dir/cluster-$p" \
      --cluster-enabled yes --cluster-config-file "$dir/cluster-$p/nodes.conf" --cluster-node-timeout 5000 --daemonize no
  done
  echo "CORVANE_REDIS_CLUSTER=$(printf '127.0.0.1:%s,' "${REDIS_CLUSTER_PORTS[@]}" | sed 's/,$//')" >> "$dir/peers.env.new"
}
cluster_ok() {
  local p
  for p in "${REDIS_CLUSTER_PORTS[@]}"; do redis-cli -h 127.0.0.1 -p "$p" cluster info | grep -q 'cluster_state:ok' || return 1; done
}
ready_redis_cluster() {
  local p nodes=()
  for p in "${REDIS_CLUSTER_PORTS[@]}"; do wait_ready "redis-cluster-$p" 30 redis_ping "$p"; nodes+=("127.0.0.1:$p"); done
  redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes > "$dir/redis-cluster-create.log" 2>&1 || {
    cat "$dir/redis-cluster-create.log" >&2; return 1; }
  wait_ready "redis-cluster-${REDIS_CLUSTER_PORTS[0]}" 30 cluster_ok
}

# A test authority that signs the TLS listener's certificate (127.0.0.1) and one client certificate.
make_mqtt_pki() {
  local d=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=corvane-test-ca -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$d/san.ext"
  openssl x509 -req -days 30 -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -extfile "$d/san.ext" -out "$d/server.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=corvane-test-client -keyout "$d/client.key" -out "$d/client.csr" 2>/dev/null
  openssl x509 -req -days 30 -in "$d/client.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/client.crt" 2>/dev/null
}

start_mosquitto() {
  local d=$dir/mosquitto; mkdir -p "$d"
  mosquitto_passwd -c -b "$d/passwd" gwuser gwpass
  make_mqtt_pki "$d"
  cat > "$d/mosquitto.conf" <<CONF
per_listener_settings true
user root
persistence false
log_dest stdout
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
listener $MQTT_AUTH_PORT 127.0.0.1
allow_anonymous false
password_file $d/passwd
listener $MQTT_TLS_PORT 127.0.0.1
allow_anonymous true
cafile $d/ca.crt
certfile $d/server.crt
keyfile $d/server.key
require_certificate true
CONF
  spawn mosquitto -- mosquitto -c "$d/mosquitto.conf"
  { echo "CORVANE_MQTT_ADDR=127.0.0.1:$MQTT_PORT"; echo "CORVANE_MQTT_AUTH_ADDR=127.0.0.1:$MQTT_AUTH_PORT";
    echo "CORVANE_MQTT_USER=gwuser"; echo "CORVANE_MQTT_PASSWORD=gwpass";
    echo "CORVANE_MQTT_TLS_ADDR=127.0.0.1:$MQTT_TLS_PORT"; echo "CORVANE_MQTT_TLS_CA=$d/ca.crt";
    echo "CORVANE_MQTT_TLS_CERT=$d/client.crt"; echo "CORVANE_MQTT_TLS_KEY=$d/client.key"; } >> "$dir/peers.env.new"
}
mqtt_ready() { tcp_open 127.0.0.1 $MQTT_PORT && tcp_open 127.0.0.1 $MQTT_AUTH_PORT && tcp_open 127.0.0.1 $MQTT_TLS_PORT; }
ready_mosquitto() { wait_ready mosquitto 30 mqtt_ready; }

start_mariadb() {
  local d=$dir/mariadb; rm -rf "$d"; mkdir -p "$d"
  cat > "$d/init.sql" <<'SQL'
ALTER USER 'root'@'localhost' IDENTIFIED BY 'rootpw';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'rootpw';
ALTER USER 'root'@'::1' IDENTIFIED BY 'rootpw';
CREATE USER IF NOT EXISTS 'corvane'@'127.0.0.1' IDENTIFIED BY 'corvane-test';
CREATE USER IF NOT EXISTS 'corvane'@'localhost' IDENTIFIED BY 'corvane-test';
GRANT ALL PRIVILEGES ON *.* TO 'corvane'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'corvane'@'localhost';
SQL
  mariadb-install-db --no-defaults --user=root --datadir="$d/data" --auth-root-authentication-method=normal \
    --skip-test-db > "$d/install-db.log" 2>&1 || { cat "$d/install-db.log" >&2; return 1; }
  spawn mariadb -- mariadbd --no-defaults --user=root --datadir="$d/data" --socket="$d/mysqld.sock" --port=$MYSQL_PORT \
    --bind-address=127.0.0.1 --pid-file="$d/mysqld.pid" --skip-name-resolve --innodb-buffer-pool-size=64M \
    --max-connections=500 --init-file="$d/init.sql"
  { echo "CORVANE_MYSQL_ADDR=127.0.0.1:$MYSQL_PORT"; echo "CORVANE_MYSQL_USER=corvane";
    echo "CORVANE_MYSQL_PASSWORD=corvane-test"; } >> "$dir/peers.env.new"
}
mysql_ready() {
  mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P $MYSQL_PORT -ucorvane -pcorvane-test -N -e 'SELECT 1' | grep -q 1
}
ready_mariadb() { wait_ready mariadb 60 mysql_ready; }

start_influxdb() {
  local d=$dir/influxdb; rm -rf "$d"; mkdir -p "$d"
  cat > "$d/influxdb.conf" <<CONF
reporting-enabled = false
bind-address = "127.0.0.1:$INFLUX_RPC_PORT"
[meta]
  dir = "$d/meta"
[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$INFLUX_PORT"
  auth-enabled = false
  log-enabled = false
[logging]
  level = "warn"
CONF
  spawn influxdb -- influxd run -config "$d/influxdb.conf"
  echo "CORVANE_INFLUXDB_URL=http://127.0.0.1:$INFLUX_PORT" >> "$dir/peers.env.new"
}
influx_ready() { curl -sf -o /dev/null "http://127.0.0.1:$INFLUX_PORT/ping"; }
ready_influxdb() { wait_ready influxdb 30 influx_ready; }

stop_all() {
  local f pid name
  shopt -s nullglob
  for f in "$dir"/*.pid; do
    pid=$(cat "$f"); alive "$pid" && kill "$pid" 2>/dev/null || true
  done
  for f in "$dir"/*.pid; do
    pid=$(cat "$f"); name=$(basename "$f" .pid)
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then log "$name ignored SIGTERM, SIGKILL"; kill -9 "$pid" 2>/dev/null || true; fi
    rm -f "$f"
  done
}

case "$cmd" in
  start)
    peers=("$@")
    [ ${#peers[@]} -eq 0 ] && peers=(mariadb redis redis_cluster mosquitto influxdb)
    stop_all
    rm -f "$dir/peers.env.new"
    for p in "${peers[@]}"; do "start_${p//-/_}"; done
    for p in "${peers[@]}"; do "ready_${p//-/_}" || { stop_all; exit 1; }; done
    mv "$dir/peers.env.new" "$dir/peers.env"
    ;;
  stop) stop_all ;;
  *) echo "usage: peers.sh start|stop DIR [peer...]" >&2; exit 2 ;;
esac
