#!/usr/bin/env python3
"""Soak and fault run of the real gateway: Modbus TCP channels against a fast local server whose
register values follow the wall clock, simulator channels beside them, the Redis cache, InfluxDB 1.x
history and MQTT v3 forwarding to mosquitto, all on loopback in a network namespace of its own.

Every value the server produces is known from the clock: register i holds (i + slot) & 0xFFFF in
slot = unix_ms // period. A slot counts as produced for a point when the server and the gateway were
both up over the whole slot (after a start or restart of either, a grace time passes first: that is
the fault's recovery cost, reported on its own). Each sink is checked for every produced value:
InfluxDB and the broker must hold it; Redis, which keeps only the latest value, must be current on
every sample taken while it is up. Values a sink misses during its own outage are its fault cost;
values it misses at any other time are lost, unless the gateway never read them: the server logs the
first read of each register range in each slot, and a value whose slot saw no read (a poll more than
a slot late) is counted apart as not read, not as lost by a sink. One fault stops InfluxDB and kills and restarts the
gateway meanwhile without excusing anything: those values must reach InfluxDB after all.

  soak.py --binary CORVANE --server MODBUS_FAST_SERVER --seed SOAK_SEED [--duration S] [--short]

Prints produced / delivered / lost per sink, each fault's recovery time, and CPU and RSS over time;
exits 1 when a value is lost, the configuration database fails its integrity check or the gateway
does not come back.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

REDIS_PORT, MQTT_PORT, INFLUX_PORT, INFLUX_RPC_PORT, MODBUS_PORT, HTTP_PORT = 16379, 11883, 18086, 18088, 15020, 19005
GATEWAY = "soak"
PASSWORD = "Soak-run-pw1"


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def now_ms():
    return int(time.time() * 1000)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(check, timeout, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(step)
    return check()


class Proc:
    """One child process with its log file; kill -9, SIGSTOP/SIGCONT and restart with the same command."""

    def __init__(self, name, argv, work, ready, env=None):
        self.name, self.argv, self.work, self.ready, self.env = name, argv, work, ready, env
        self.p = None

    def start(self, timeout=30):
        out = open(os.path.join(self.work, self.name + ".log"), "ab")
        self.p = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  env=self.env, start_new_session=True)
        def ready():
            if self.p.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.p.returncode} (see {self.name}.log)")
            return self.ready()
        if not wait_for(ready, timeout):
            raise RuntimeError(f"{self.name} did not start (see {self.name}.log)")

    def kill9(self):
        if self.p and self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
            self.p.wait()

    def signal(self, sig):
        if self.p and self.p.poll() is None:
            self.p.send_signal(sig)

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.kill9()


def influx_ping():
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{INFLUX_PORT}/ping", timeout=1).status == 204
    except OSError:
        return False


def influx_query(q):
    url = f"http://127.0.0.1:{INFLUX_PORT}/query?" + urllib.parse.urlencode({"db": GATEWAY, "q": q, "epoch": "ms"})
    with urllib.request.urlopen(url, timeout=120) as r:
        return json.loads(r.read())


class Ledger:
    """Per sink and point: which slots' values arrived (a byte per slot)."""

    def __init__(self, channels, points, k0, nslots):
        self.points, self.k0, self.n = points, k0, nslots
        self.marks = {c: [bytearray(nslots) for _ in range(points)] for c in range(channels)}
        self.lock = threading.Lock()
        self.count = 0  # values marked for the first time

    def mark(self, device, point, value):
        if not device.startswith("mb") or not point.startswith("p"):
            return
        try:
            c, i, v = int(device[2:]), int(point[1:]), int(value)
        except (TypeError, ValueError):
            return
        if c not in self.marks or i >= self.points:
            return
        off = ((v - i) - self.k0) & 0xFFFF
        if off < self.n:
            with self.lock:
                if not self.marks[c][i][off]:
                    self.marks[c][i][off] = 1
                    self.count += 1


class Served:
    """The server's log of register reads: which slots of which point the gateway read."""

    def __init__(self, path, channels, points, k0, nslots):
        self.path, self.channels, self.points, self.k0, self.n = path, channels, points, k0, nslots
        self.marks = {c: [bytearray(nslots) for _ in range(points)] for c in range(channels)}
        self.offset = 0
        self.lock = threading.Lock()

    def update(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except OSError:
                return
            end = data.rfind(b"\n") + 1  # a line still being written waits for the next update
            self.offset += end
            for line in data[:end].split(b"\n"):
                try:
                    unit, k, fc, start, qty = (int(x) for x in line.split())
                except ValueError:
                    continue
                c, off = unit - 1, k - self.k0
                if fc != 3 or c not in self.marks or not 0 <= off < self.n:
                    continue
                for i in range(start, min(start + qty, self.points)):
                    self.marks[c][i][off] = 1

    def read(self, c, i, k):
        off = k - self.k0
        return 0 <= off < self.n and self.marks[c][i][off] == 1


class Soak:
    def __init__(self, a):
        self.a = a
        self.work = a.work or tempfile.mkdtemp(prefix="corvane-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.period = a.period_ms
        self.up = {"server": [], "gateway": []}   # [start_ms, end_ms or None]
        self.outage = {"redis": [], "influxdb": [], "mqtt": []}
        self.faults = []                          # (name, start_ms, end_ms, recovery_s)
        self.graces = []                          # windows after a source or gateway restart
        self.samples = []                         # (t, cpu_s, rss_kib)
        self.redis_checks = [0, 0, 0, 0]          # samples, current, stale outside outages, behind unread slots
        self.failures = []
        self.stop_evt = threading.Event()
        self.quiet = True      # no Redis samples while the cache, the source or the gateway is down
        self.quiet_until = 0
        # A sample takes seconds (one HGETALL per device): a fault waits for the one in progress,
        # so a peer killed mid-sample is never counted as stale values.
        self.sample_lock = threading.Lock()

    # ---- peers and the gateway ----

    def make_peers(self):
        w = self.work
        self.redis = Proc("redis", ["redis-server", "--port", str(REDIS_PORT), "--bind", "127.0.0.1", "--save", "",
                                    "--appendonly", "no"], w, lambda: port_open(REDIS_PORT))
        mconf = os.path.join(w, "mosquitto.conf")
        with open(mconf, "w") as f:
            f.write(f"listener {MQTT_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.mqtt = Proc("mosquitto", ["mosquitto", "-c", mconf], w, lambda: port_open(MQTT_PORT))
        d = os.path.join(w, "influxdb")
        os.makedirs(d, exist_ok=True)
        iconf = os.path.join(d, "influxdb.conf")
        with open(iconf, "w") as f:
            f.write(f'reporting-enabled = false\nbind-address = "127.0.0.1:{INFLUX_RPC_PORT}"\n'
                    f'[meta]\n  dir = "{d}/meta"\n[data]\n  dir = "{d}/data"\n  wal-dir = "{d}/wal"\n'
                    f'  query-log-enabled = false\n[monitor]\n  store-enabled = false\n'
                    f'[http]\n  bind-address = "127.0.0.1:{INFLUX_PORT}"\n  auth-enabled = false\n'
                    f'  log-enabled = false\n  max-row-limit = 0\n[logging]\n  level = "warn"\n')
        self.influx = Proc("influxdb", ["influxd", "run", "-config", iconf], w, influx_ping)
        self.served_log = os.path.join(w, "served.log")
        self.server = Proc("modbus", [self.a.server, str(MODBUS_PORT), "--clock", str(self.period),
                                      "--served", self.served_log], w,
                           lambda: port_open(MODBUS_PORT))
        os.makedirs(os.path.join(w, "config"), exist_ok=True)
        with open(os.path.join(w, "config", "config.toml"), "w") as f:
            f.write(f'GatewayID = "{GATEWAY}"\nSN = "SN-{GATEWAY}"\nDatabaseType = "SQLite"\nDefaultAdminPassword = "{PASSWORD}"\n'
                    f'\n[Redis]\nAddr = "127.0.0.1:{REDIS_PORT}"\n'
                    f'\n[TSDB]\nEnabled = true\nType = "InfluxDB"\nAddress = "http://127.0.0.1:{INFLUX_PORT}"\n'
                    f'Database = "{GATEWAY}"\n'
                    f'\n[MQTT]\nEnabled = true\nHost = "127.0.0.1"\nPort = {MQTT_PORT}\nCompressionType = "none"\n')
        env = {"PATH": os.environ.get("PATH", ""), "VELMORA_WD": w, "DATABASE_TYPE": "SQLite",
               "HTTP_PORT": str(HTTP_PORT), "LOG_LEVEL": "warn"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.gateway = Proc("gateway", [self.a.binary], w, self.gateway_ready, env)

    def gateway_ready(self):
        try:
            with open(os.path.join(self.work, "gateway.log"), "rb") as f:
                text = f.read()
            return text.count(b"Startup complete") > self.gateway_starts and port_open(HTTP_PORT)
        except OSError:
            return False

    def start_gateway(self):
        self.gateway_starts = getattr(self, "gateway_starts", 0)
        self.gateway.start(timeout=120)
        self.gateway_starts += 1
        self.up["gateway"].append([now_ms(), None])

    # ---- the sinks ----

    def mqtt_reader(self):
        topics = [f"api/v3/event/real/{GATEWAY}", f"api/v3/event/his/{GATEWAY}"]
        while not self.stop_evt.is_set():
            argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT), "-v", "-q", "1", "-i", "soak-reader"]
            for t in topics:
                argv += ["-t", t]
            p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
            self.mqtt_sub = p
            for line in p.stdout:
                topic, _, payload = line.partition(" ")
                try:
                    items = json.loads(payload)
                except ValueError:
                    continue
                for d in items if isinstance(items, list) else []:
                    if isinstance(d, dict) and d.get("quality", 0) == 0:
                        self.mqtt_ledger.mark(str(d.get("deviceID", "")), str(d.get("pointID", "")), d.get("value"))
            p.wait()
            time.sleep(0.5)

    def redis_sample(self):
        """Every modbus point's cached value must be the current or the previous slot's value."""
        with self.sample_lock:
            if self.quiet or now_ms() < self.quiet_until:
                return
            self._redis_sample()

    def _redis_sample(self):
        current = stale = unread = 0
        stale_where = []
        for c in range(self.a.modbus_channels):
            # The answer shows Redis at some moment between these two clocks; judging it by the
            # earlier one never counts a value stale because this process itself was slow.
            self.served.update()
            k_sent = now_ms() // self.period
            r = subprocess.run(["redis-cli", "-p", str(REDIS_PORT), "--raw", "HGETALL", f"corvane:data:mb{c}"],
                               capture_output=True, text=True, timeout=30)
            k = now_ms() // self.period
            lines = r.stdout.split("\n")
            got = {}
            for j in range(0, len(lines) - 1, 2):
                try:
                    got[lines[j]] = json.loads(lines[j + 1])
                except ValueError:
                    pass
            for i in range(self.a.points):
                d = got.get(f"p{i}")
                v = d.get("value") if isinstance(d, dict) else None
                ok = False
                if isinstance(v, int):
                    kv = k - (((k & 0xFFFF) - ((v - i) & 0xFFFF)) & 0xFFFF)  # the value's slot
                    if kv == k - 0xFFFF:
                        kv = k + 1  # the slot turned while the answer was on its way
                    ok = k_sent - 2 <= kv <= k + 1
                    # Behind only because the gateway read no newer slot early enough to be cached by now.
                    if not ok and not any(self.served.read(c, i, s) for s in range(kv + 1, k_sent - 1)):
                        unread += 1
                        continue
                current += ok
                stale += not ok
                if not ok and (not stale_where or not stale_where[-1].startswith(f"mb{c}/")):
                    stale_where.append(f"mb{c}/p{i}={v}")
        self.redis_checks[0] += 1
        self.redis_checks[1] += current
        self.redis_checks[2] += stale
        self.redis_checks[3] += unread
        if stale:
            log(f"redis: {stale} of {current + stale} points stale: " + ", ".join(stale_where[:10]))
        if unread:
            log(f"redis: {unread} points behind because the gateway read no newer slot in time")

    def monitor(self):
        last = 0
        while not self.stop_evt.wait(1):
            p = self.gateway.p
            if p and p.poll() is None and time.time() - last >= 10:
                last = time.time()
                try:
                    with open(f"/proc/{p.pid}/stat") as f:
                        parts = f.read().rsplit(")", 1)[1].split()
                    cpu = (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
                    with open(f"/proc/{p.pid}/status") as f:
                        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                    self.samples.append((time.time(), cpu, rss))
                except (OSError, StopIteration, IndexError):
                    pass
                try:
                    self.redis_sample()
                except (subprocess.SubprocessError, OSError) as e:
                    log(f"redis sample failed: {e}")

    # ---- windows ----

    @staticmethod
    def in_window(t, windows, after=0):
        return any(s <= t < (e if e is not None else 1 << 62) + after for s, e in windows)

    def settled(self, t):
        return not self.in_window(t, self.graces)

    def produced(self, k):
        s, e = k * self.period, (k + 1) * self.period
        def covered(ws):
            return any(a <= s and (b is None or e <= b) for a, b in ws)
        return covered(self.up["server"]) and covered(self.up["gateway"]) and \
            not any(a < e and s < b for a, b in self.graces)

    # ---- faults ----

    def recovery(self, check, limit=120):
        t0 = time.time()
        ok = wait_for(check, limit, 0.5)
        return round(time.time() - t0, 1) if ok else None

    def fresh_in_redis(self, since_ms=None):
        """Point p0 of every modbus channel shows a value read after since_ms (default: now)."""
        k_min = (since_ms if since_ms is not None else now_ms()) // self.period + 1
        cmds = "".join(f"HGET corvane:data:mb{c} p0\n" for c in range(self.a.modbus_channels))
        r = subprocess.run(["redis-cli", "-p", str(REDIS_PORT), "--raw"], input=cmds, capture_output=True, text=True)
        lines = r.stdout.splitlines()
        if len(lines) != self.a.modbus_channels:
            return False
        for line in lines:
            try:
                v = json.loads(line)["value"]
            except (ValueError, KeyError, TypeError):
                return False
            # v is slot & 0xFFFF for p0: the slot must not be older than k_min.
            if ((v - k_min) & 0xFFFF) > 0x7FFF:
                return False
        return True

    def fresh_since(self):
        mark = now_ms()
        return lambda: self.fresh_in_redis(mark)

    def fault(self, name):
        with self.sample_lock:
            self.quiet = name in ("redis", "modbus", "gateway", "influxdb-gateway")
        t0 = now_ms()
        log(f"fault: {name}")
        outage = self.a.outage
        if name in ("redis", "influxdb", "mqtt"):
            proc = {"redis": self.redis, "influxdb": self.influx, "mqtt": self.mqtt}[name]
            self.outage[name].append([t0, None])
            proc.kill9()
            time.sleep(outage)
            proc.start()
            self.outage[name][-1][1] = now_ms()
            rec = self.recovery(self.fresh_since() if name == "redis" else self.sink_fresh(name))
        elif name == "stop-influxdb":
            self.outage["influxdb"].append([t0, None])
            self.influx.signal(signal.SIGSTOP)
            time.sleep(30 if not self.a.short else 20)
            self.influx.signal(signal.SIGCONT)
            self.outage["influxdb"][-1][1] = now_ms()
            rec = self.recovery(self.sink_fresh("influxdb"))
        elif name == "influxdb-gateway":
            # The store down, and the gateway killed and started again meanwhile. No window is
            # excused: the values of the store's outage must arrive, from the gateway's disk spool.
            self.influx.kill9()
            time.sleep(outage / 2)
            self.up["gateway"][-1][1] = now_ms()
            self.gateway.kill9()
            self.integrity_check()
            self.start_gateway()
            self.graces.append((self.up["gateway"][-1][0], now_ms() + 3 * self.period))
            time.sleep(outage / 2)
            self.influx.start()
            rec = self.recovery(self.sink_fresh("influxdb"))
        elif name == "modbus":
            self.up["server"][-1][1] = t0
            self.server.kill9()
            time.sleep(outage)
            self.server.start()
            self.up["server"].append([now_ms(), None])
            rec = self.recovery(self.fresh_since())
            self.graces.append((self.up["server"][-1][0], now_ms() + 3 * self.period))
        elif name == "gateway":
            self.up["gateway"][-1][1] = t0
            self.gateway.kill9()
            self.integrity_check()
            self.start_gateway()
            rec = self.recovery(self.fresh_since())
            self.graces.append((self.up["gateway"][-1][0], now_ms() + 3 * self.period))
        else:
            raise ValueError(name)
        self.faults.append((name, t0, now_ms(), rec))
        self.quiet_until = now_ms() + 3 * self.period
        self.quiet = False
        log(f"fault {name}: recovered in {rec} s" if rec is not None else f"fault {name}: NOT recovered")
        if rec is None:
            self.failures.append(f"{name}: no recovery within 120 s")

    def sink_fresh(self, name):
        mark = now_ms()
        if name == "influxdb":
            def check():
                try:
                    r = influx_query('SELECT last("v") FROM "mb0_p0"')
                    return r["results"][0]["series"][0]["values"][0][0] > mark
                except (OSError, KeyError, IndexError, ValueError):
                    return False
            return check
        base = self.mqtt_ledger.count
        return lambda: self.mqtt_ledger.count > base

    def integrity_check(self):
        for path in glob.glob(os.path.join(self.work, "db", "*.db")):
            try:
                con = sqlite3.connect(path)
                res = con.execute("PRAGMA integrity_check").fetchall()
                con.close()
            except sqlite3.Error as e:
                res = [(str(e),)]
            ok = res == [("ok",)]
            log(f"integrity_check {os.path.basename(path)}: {'ok' if ok else res}")
            if not ok:
                self.failures.append(f"integrity_check of {path}: {res}")

    # ---- the run ----

    def history_ledger(self, end_ms):
        led = Ledger(self.a.modbus_channels, self.a.points, self.k0, self.nslots)
        for c in range(self.a.modbus_channels):
            r = influx_query(f'SELECT "v","q" FROM /^mb{c}_p[0-9]+$/ WHERE time >= {self.t0}ms')
            for s in r["results"][0].get("series", []):
                dev, _, pt = s["name"].partition("_")
                for _, v, q in s["values"]:
                    if q == 0:
                        led.mark(dev, pt, v)
        return led

    def run(self):
        a = self.a
        self.make_peers()
        log(f"work folder {self.work}")
        subprocess.run([a.seed, self.work, str(MODBUS_PORT), str(a.modbus_channels), str(a.sim_channels),
                        str(a.points), str(a.poll_ms or self.period // 2), PASSWORD], check=True)
        for p in (self.redis, self.mqtt, self.influx):
            p.start()
        self.server.start()
        self.up["server"].append([now_ms(), None])
        self.t0 = now_ms()
        self.k0 = self.t0 // self.period
        self.nslots = (a.duration * 1000) // self.period + 600_000 // self.period
        self.mqtt_ledger = Ledger(a.modbus_channels, a.points, self.k0, self.nslots)
        self.served = Served(self.served_log, a.modbus_channels, a.points, self.k0, self.nslots)
        threading.Thread(target=self.mqtt_reader, daemon=True).start()
        time.sleep(1)
        self.start_gateway()
        self.graces.append((self.up["gateway"][-1][0], self.up["gateway"][-1][0] + a.warmup * 1000))
        threading.Thread(target=self.monitor, daemon=True).start()
        log(f"gateway up: {a.modbus_channels} modbus + {a.sim_channels} simulator channels x {a.points} points")
        time.sleep(a.warmup)
        self.quiet = False
        schedule = ["redis", "influxdb", "mqtt", "modbus", "stop-influxdb", "gateway", "influxdb-gateway"] \
            if a.faults else []
        if a.short:
            for f in schedule:
                self.fault(f)
                time.sleep(10)
        else:
            end = self.t0 + a.duration * 1000 - a.settle * 1000
            i = 0
            while now_ms() < end:
                if schedule:
                    self.fault(schedule[i % len(schedule)])
                    i += 1
                time.sleep(min(a.fault_gap, max(0, (end - now_ms()) / 1000)))
        time.sleep(a.settle)
        t_end = now_ms()
        self.stop_evt.set()
        self.report(t_end)
        self.gateway.stop()
        self.integrity_check()
        if getattr(self, "mqtt_sub", None):
            self.mqtt_sub.terminate()
        for p in (self.server, self.influx, self.mqtt, self.redis):
            p.stop()
        if not a.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failures else 0

    def report(self, t_end):
        # Slots whose values could have reached every sink by now: the last settle time is left out.
        last_k = (t_end - self.a.settle * 1000 // 2) // self.period
        slots = [k for k in range(self.k0, last_k) if self.produced(k)]
        hist = self.history_ledger(t_end)
        self.served.update()
        print("\n== soak report", flush=True)
        print(f"duration {round((t_end - self.t0) / 1000)} s; {self.a.modbus_channels} modbus channels x "
              f"{self.a.points} points counted (+{self.a.sim_channels} simulator channels); period {self.period} ms")
        print(f"produced slots per point: {len(slots)}; produced values: {len(slots) * self.a.modbus_channels * self.a.points}")
        for name, led, outages in (("influxdb", hist, self.outage["influxdb"]), ("mqtt", self.mqtt_ledger, self.outage["mqtt"])):
            delivered = lost = cost = unread = unlogged = 0
            lost_at, unread_at = {}, {}
            for k in slots:
                off = k - self.k0
                in_outage = self.in_window(k * self.period, outages, after=self.period) or \
                    self.in_window((k + 1) * self.period, outages, after=self.period)
                for c in range(self.a.modbus_channels):
                    for i in range(self.a.points):
                        if led.marks[c][i][off]:
                            delivered += 1
                            unlogged += not self.served.read(c, i, k)
                        elif in_outage:
                            cost += 1
                        elif not self.served.read(c, i, k):
                            unread += 1
                            key = (round((k * self.period - self.t0) / 1000), c)
                            unread_at[key] = unread_at.get(key, 0) + 1
                        else:
                            lost += 1
                            key = (round((k * self.period - self.t0) / 1000), c)
                            lost_at[key] = lost_at.get(key, 0) + 1
            print(f"{name}: delivered {delivered}, lost {lost}, missed during its own outages {cost}, "
                  f"not read by the gateway in their slot {unread}")
            if unread_at:
                print(f"  {name} slots not read (+seconds, channel: values): " +
                      ", ".join(f"+{t} mb{c}: {n}" for (t, c), n in sorted(unread_at.items())[:40]))
            if lost_at:
                print(f"  {name} losses (+seconds, channel: values): " +
                      ", ".join(f"+{t} mb{c}: {n}" for (t, c), n in sorted(lost_at.items())[:40]))
            if lost:
                self.failures.append(f"{name}: {lost} values lost")
            if unlogged:
                # The read log must hold every value that arrived, or "not read" could hide losses.
                self.failures.append(f"{name}: {unlogged} values delivered that the server's read log lacks")
        n, cur, stale, behind = self.redis_checks
        print(f"redis: {n} full samples, {cur} point values current, {stale} stale outside its outages, "
              f"{behind} behind because no newer slot was read in time")
        if stale:
            self.failures.append(f"redis: {stale} stale values")
        for name, s, e, rec in self.faults:
            print(f"fault {name:14s} at +{round((s - self.t0) / 1000):5d} s, outage {round((e - s) / 1000)} s, "
                  f"recovered in {rec} s")
        if self.samples:
            print("time_s  cpu_s  rss_mib")
            step = max(1, len(self.samples) // 30)
            for t, cpu, rss in self.samples[::step] + [self.samples[-1]]:
                print(f"{round(t - self.t0 / 1000):6d} {cpu:6.1f} {rss / 1024:8.1f}")
        for f in self.failures:
            print(f"FAILED: {f}")
        print("result:", "FAILED" if self.failures else "passed", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--duration", type=int, default=3600, help="seconds")
    ap.add_argument("--short", action="store_true", help="one fault of each kind, small scale")
    ap.add_argument("--modbus-channels", type=int, default=90)
    ap.add_argument("--sim-channels", type=int, default=10)
    ap.add_argument("--points", type=int, default=1000)
    ap.add_argument("--period-ms", type=int, default=10000, help="source values change once a period")
    ap.add_argument("--poll-ms", type=int, default=0, help="update interval of the points (default: half a period)")
    ap.add_argument("--warmup", type=int, default=60)
    ap.add_argument("--settle", type=int, default=60)
    ap.add_argument("--outage", type=int, default=15, help="seconds a killed peer stays down")
    ap.add_argument("--fault-gap", type=int, default=120)
    ap.add_argument("--no-faults", dest="faults", action="store_false")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()
    if not 1 <= a.modbus_channels <= 247:
        ap.error("--modbus-channels: 1 to 247 (one Modbus unit each)")
    if a.short:
        a.modbus_channels, a.sim_channels, a.points = 9, 1, 100
        # A value lives 4 s and is polled every second: only a poll pass late by 3 s misses one,
        # so a loaded test machine does not pass for a lossy gateway or the other way round.
        a.period_ms, a.poll_ms, a.warmup, a.settle, a.outage = 4000, 1000, 20, 20, 8
        a.duration = 600
    # A private network namespace: the fixed peer ports never meet another run's.
    if os.environ.get("CORVANE_SOAK_NETNS") != "1" and shutil.which("unshare"):
        env = dict(os.environ, CORVANE_SOAK_NETNS="1")
        cmd = "ip link set lo up && exec " + " ".join(map(shlex_quote, [sys.executable] + sys.argv))
        return subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=env)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # ends through the clean-up below
    s = Soak(a)
    try:
        return s.run()
    finally:
        s.stop_evt.set()
        if getattr(s, "mqtt_sub", None):
            s.mqtt_sub.kill()
        for p in ("gateway", "server", "influx", "mqtt", "redis"):
            if hasattr(s, p):
                getattr(s, p).kill9()


def shlex_quote(s):
    import shlex
    return shlex.quote(s)


if __name__ == "__main__":
    sys.exit(main())
