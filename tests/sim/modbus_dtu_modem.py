#!/usr/bin/python3
"""A DTU modem: connects to the gateway's DTU server, sends its ID, then carries bytes both ways
between that connection and a Modbus RTU device reached over TCP.

  modbus_dtu_modem.py GATEWAY_HOST:PORT DTU_ID DEVICE_HOST:PORT [HEARTBEATS]

HEARTBEATS (default 0): how many "####" heartbeats go to the gateway before the first bytes of
each reply. Prints "READY" once the ID is sent; ends when either side closes.
"""
import select
import socket
import sys


def connect(text):
    host, port = text.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=5)


def main():
    gateway = connect(sys.argv[1])
    device = connect(sys.argv[3])
    heartbeats = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    gateway.sendall(sys.argv[2].encode())
    print("READY", flush=True)
    awaiting_reply = False
    while True:
        ready, _, _ = select.select([gateway, device], [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(4096)
            if not data:
                return
            if s is gateway:
                device.sendall(data)
                awaiting_reply = True
            else:
                if awaiting_reply and heartbeats:
                    gateway.sendall(b"####" * heartbeats)
                awaiting_reply = False
                gateway.sendall(data)


main()
