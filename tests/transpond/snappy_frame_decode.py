#!/usr/bin/env python3
"""Decodes a snappy framing-format stream (file given as the argument) to standard output.

Written from the framing format and the snappy block format descriptions, without any snappy
library: stream identifier, compressed and uncompressed data chunks with masked CRC-32C, padding
and skippable chunks. Exits 1 on any fault of the stream.
"""
import sys


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def masked(crc):
    return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def uncompress_block(b):
    pos, length, shift = 0, 0, 0
    while True:
        c = b[pos]
        pos += 1
        length |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            break
    out = bytearray()
    while pos < len(b):
        tag = b[pos]
        pos += 1
        kind = tag & 3
        if kind == 0:
            n = tag >> 2
            if n >= 60:
                extra = n - 59
                n = int.from_bytes(b[pos:pos + extra], "little")
                pos += extra
            n += 1
            out += b[pos:pos + n]
            pos += n
            continue
        if kind == 1:
            n = ((tag >> 2) & 7) + 4
            off = ((tag >> 5) << 8) | b[pos]
            pos += 1
        elif kind == 2:
            n = (tag >> 2) + 1
            off = int.from_bytes(b[pos:pos + 2], "little")
            pos += 2
        else:
            n = (tag >> 2) + 1
            off = int.from_bytes(b[pos:pos + 4], "little")
            pos += 4
        if off == 0 or off > len(out):
            raise ValueError("bad copy offset")
        for _ in range(n):
            out.append(out[-off])
    if len(out) != length:
        raise ValueError("length mismatch")
    return bytes(out)


def decode(stream):
    pos, out, seen_id = 0, bytearray(), False
    while pos < len(stream):
        if pos + 4 > len(stream):
            raise ValueError("short chunk header")
        ctype = stream[pos]
        clen = int.from_bytes(stream[pos + 1:pos + 4], "little")
        body = stream[pos + 4:pos + 4 + clen]
        if len(body) != clen:
            raise ValueError("short chunk")
        pos += 4 + clen
        if ctype == 0xFF:
            if body != b"sNaPpY":
                raise ValueError("bad stream identifier")
            seen_id = True
            continue
        if not seen_id:
            raise ValueError("stream does not start with the identifier")
        if ctype in (0x00, 0x01):
            crc = int.from_bytes(body[:4], "little")
            data = uncompress_block(body[4:]) if ctype == 0 else body[4:]
            if len(data) > 65536:
                raise ValueError("chunk holds more than 65536 bytes")
            if masked(crc32c(data)) != crc:
                raise ValueError("crc mismatch")
            out += data
        elif 0x02 <= ctype <= 0x7F:
            raise ValueError("reserved unskippable chunk")
        # 0x80-0xFE: padding and skippable chunks
    return bytes(out)


if __name__ == "__main__":
    try:
        with open(sys.argv[1], "rb") as f:
            sys.stdout.buffer.write(decode(f.read()))
    except Exception as e:  # noqa: BLE001
        print(e, file=sys.stderr)
        sys.exit(1)
