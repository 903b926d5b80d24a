#!/usr/bin/python3
"""A LoRa gateway in front of a Modbus RTU device reached over TCP.

  modbus_lora_gateway.py LISTEN_HOST LISTEN_PORT DEVICE_HOST:PORT GATEWAY_ID_HEX NODE_ID_HEX

Each request from the gateway's client is a 9-byte header (gateway ID in bytes 0-3, node ID in
bytes 4-7, length of the RTU frame in byte 8) and the RTU frame. Frames for another gateway or
node are dropped. The frame goes to the device; its reply (ended by 30 ms of silence, at most
256 bytes, or nothing after 1 s) goes back behind a 27-byte header: gateway ID, node ID, radio
fields (zero here), and the reply length big-endian in bytes 25-26. Prints "READY <port>".
"""
import socket
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_reply(device):
    data = b""
    device.settimeout(1.0)
    try:
        data = device.recv(256)
        device.settimeout(0.03)
        while data and len(data) < 256:
            chunk = device.recv(256 - len(data))
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def serve(client, device_address, gateway_id, node_id):
    host, port = device_address.rsplit(":", 1)
    device = socket.create_connection((host, int(port)), timeout=5)
    try:
        while True:
            header = read_exact(client, 9)
            frame = read_exact(client, header[8])
            if header[0:4] != gateway_id[0:4] or header[4:8] != node_id[0:4]:
                continue
            device.sendall(frame)
            reply = read_reply(device)
            head = gateway_id[0:4].ljust(4, b"\0") + node_id[0:4].ljust(4, b"\0") + bytes(17)
            client.sendall(head + len(reply).to_bytes(2, "big") + reply)
    except (EOFError, OSError):
        pass
    finally:
        device.close()
        client.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(4)
    print("READY", listener.getsockname()[1], flush=True)
    gateway_id = bytes.fromhex(sys.argv[4])
    node_id = bytes.fromhex(sys.argv[5])
    while True:
        client, _ = listener.accept()
        serve(client, sys.argv[3], gateway_id, node_id)


main()
