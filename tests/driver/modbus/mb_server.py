#!/usr/bin/python3
"""Modbus slaves for the collector tests, on pymodbus 3.0 (Debian; run with /usr/bin/python3).

  mb_server.py tcp|rtu-tcp HOST PORT [options]    Modbus TCP, or RTU framing over TCP (port 0: free)
  mb_server.py serial DEVICE BAUD [options]       RTU on a serial device (8N1)

Options: --units 1,2,44 (default 1,2); --offset N adds N to every preset register value;
--set 0=0x4120,1=0 presets holding registers (after the rest).
Prints "READY <port or device>" once it serves. Requests to a unit that does not exist get no
answer. SIGUSR1 mutes unit 2 (its requests get no answer from then on), SIGUSR2 unmutes it.
Wire address N is block index N, per unit:
  coils 0..2999           1,0,1,1,0,0,0,1, then 0
  discrete inputs 0..2999 0,1,0,1, then 0
  holding registers 0..299 100+i+offset, except 20-21 = 41 20 00 00 (10.0) and 30-31 = "ABCD"
  input registers 0..299  1000+i+offset
"""
import argparse
import asyncio
import logging
import signal

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

logging.basicConfig(level=logging.WARNING)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


def store(offset, preset):
    hr = [(100 + i + offset) & 0xFFFF for i in range(300)]
    hr[20:22] = [0x4120, 0x0000]
    hr[30:32] = [0x4142, 0x4344]
    for addr, value in preset.items():
        hr[addr] = value
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1, 0, 1, 1, 0, 0, 0, 1] + [0] * 2992),
        di=ModbusSequentialDataBlock(0, [0, 1, 0, 1] + [0] * 2996),
        hr=ModbusSequentialDataBlock(0, hr),
        ir=ModbusSequentialDataBlock(0, [(1000 + i + offset) & 0xFFFF for i in range(300)]),
        zero_mode=True,
    )


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode")
    ap.add_argument("where")
    ap.add_argument("port")
    ap.add_argument("--units", default="1,2")
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--set", default="")
    a = ap.parse_args()
    preset = {}
    for item in filter(None, a.set.split(",")):
        k, v = item.split("=")
        preset[int(k, 0)] = int(v, 0)
    slaves = {int(u): store(a.offset, preset) for u in a.units.split(",")}
    context = ModbusServerContext(slaves=slaves, single=False)
    muted = {}

    def mute():
        if 2 in context:
            muted[2] = context[2]
            del context[2]

    def unmute():
        if 2 in muted:
            context[2] = muted.pop(2)

    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, mute)
    loop.add_signal_handler(signal.SIGUSR2, unmute)
    if a.mode in ("tcp", "rtu-tcp"):
        framer = ModbusSocketFramer if a.mode == "tcp" else ModbusRtuFramer
        server = await StartAsyncTcpServer(context=context, address=(a.where, int(a.port)), framer=framer,
                                           defer_start=True, allow_reuse_address=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print("READY", server.server.sockets[0].getsockname()[1], flush=True)
        await task
    else:
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=a.where,
                                              baudrate=int(a.port), bytesize=8, parity="N", stopbits=1,
                                              defer_start=True)
        await server.start()
        print("READY", a.where, flush=True)
        await server.serve_forever()


asyncio.run(main())
