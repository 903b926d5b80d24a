#!/usr/bin/python3
"""A stand-in for the Huawei Cloud IoT platform's device access, on loopback.

Usage: huawei_platform.py DIR PORT DEVICE SECRET CERT KEY CA

It runs a mosquitto with one TLS listener (CERT/KEY, issued by CA) that admits the device only with the
platform's password: HMAC-SHA256 of SECRET keyed with the UTC hour "YYYYMMDDHH", as hex. The
platform itself logs in as "platform". Lines on standard output:
  READY                          the broker and the platform's subscription are up
  CONNECT <client id> <user>     a client was admitted
  REFUSED <client id>            a client was turned away (bad user name or password)
  UP <json>                      a device message from $oc/devices/DEVICE/sys/messages/up
  RESP <request id> <json>       a command response
Commands are sent by dropping files into DIR/outbox: each holds {"request_id": ..., "command": {...}}
and is published on $oc/devices/DEVICE/sys/commands/request_id=<id>, then removed.
"""
import datetime
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

d, port, device, secret, cert, key, ca = sys.argv[1:8]
# The broker and the clients end with the script.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
os.makedirs(os.path.join(d, "outbox"), exist_ok=True)
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


# Stay clear of an hour change between computing the password and the device's login.
now = datetime.datetime.now(datetime.timezone.utc)
if now.minute == 59 and now.second > 30:
    time.sleep(61 - now.second)
hour = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H")
device_password = hmac.new(hour.encode(), secret.encode(), hashlib.sha256).hexdigest()
platform_password = "platform-" + hashlib.sha256(os.urandom(16)).hexdigest()[:16]

passwd = os.path.join(d, "passwd")
open(passwd, "w").close()
for user, pw in (("platform", platform_password), (device, device_password)):
    subprocess.run(["mosquitto_passwd", "-b", passwd, user, pw], check=True)
acl = os.path.join(d, "acl")
with open(acl, "w") as f:
    f.write("user platform\ntopic readwrite $oc/#\n\n")
    f.write("user %s\ntopic readwrite $oc/devices/%s/#\n" % (device, device))
conf = os.path.join(d, "mosquitto.conf")
log = os.path.join(d, "broker.log")
open(log, "w").close()
with open(conf, "w") as f:
    f.write("per_listener_settings true\nuser root\npersistence false\nlog_dest file %s\nlog_type all\n" % log)
    f.write("listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\nacl_file %s\n" % (port, passwd, acl))
    f.write("certfile %s\nkeyfile %s\n" % (cert, key))

broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
connected = re.compile(r"New client connected from \S+ as (\S+) \(.*u'([^']*)'\)")
refused = re.compile(r"Client (\S+) disconnected, not authori[sz]ed")


def broker_lines():
    # The broker's log file, followed as it grows (the broker flushes each line to it).
    with open(log) as f:
        while True:
            line = f.readline()
            if line:
                yield line
            else:
                time.sleep(0.02)


def watch_broker():
    for line in broker_lines():
        m = connected.search(line)
        if m:
            say("CONNECT %s %s" % (m.group(1), m.group(2)))
            continue
        m = refused.search(line)
        if m:
            say("REFUSED %s" % m.group(1))


threading.Thread(target=watch_broker, daemon=True).start()
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(port)), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)

tls = ["-h", "127.0.0.1", "-p", port, "--cafile", ca, "-u", "platform", "-P", platform_password, "-q", "1"]
base = "$oc/devices/%s/sys/" % device
sub = subprocess.Popen(["mosquitto_sub", "-v", "-i", "platform-sub", "-t", base + "messages/up",
                        "-t", base + "commands/response/#"] + tls, stdout=subprocess.PIPE, text=True)


def watch_sub():
    for line in sub.stdout:
        topic, _, payload = line.rstrip("\n").partition(" ")
        if topic == base + "messages/up":
            say("UP " + payload)
        elif topic.startswith(base + "commands/response/request_id="):
            say("RESP %s %s" % (topic.rsplit("=", 1)[1], payload))


threading.Thread(target=watch_sub, daemon=True).start()
time.sleep(0.3)
say("READY")

outbox = os.path.join(d, "outbox")
try:
    while broker.poll() is None:
        for name in sorted(os.listdir(outbox)):
            path = os.path.join(outbox, name)
            if not name.endswith(".json"):
                continue
            with open(path) as f:
                msg = json.load(f)
            subprocess.run(["mosquitto_pub", "-i", "platform-pub", "-t", base + "commands/request_id=" + msg["request_id"],
                            "-m", json.dumps(msg["command"])] + tls, check=False)
            os.remove(path)
        time.sleep(0.05)
finally:
    sub.terminate()
    broker.terminate()
