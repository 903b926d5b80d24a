#!/usr/bin/python3
"""Modbus test peer on pymodbus 3.0 (Debian; run with /usr/bin/python3).

  mb_server.py tcp HOST PORT          Modbus TCP (port 0: a free port)
  mb_server.py rtu-tcp HOST PORT      RTU framing over TCP
  mb_server.py serial DEVICE BAUD     RTU on a serial device (8N1)

Prints "READY <port or device>" once it serves. Units 1 and 2 exist; requests to any other unit
get no answer. Wire address N is block index N.
  coils 0..99             1,0,1,1,0,0,0,1, then 0
  discrete inputs 0..99   0,1,0,1, then 0
  holding registers 0..99 100..199, except 20-21 = 41 20 00 00 (10.0 as float32) and
                          30-31 = "ABCD"
  input registers 0..99   1000..1099
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

logging.basicConfig(level=logging.WARNING)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


def store():
    hr = list(range(100, 200))
    hr[20:22] = [0x4120, 0x0000]
    hr[30:32] = [0x4142, 0x4344]
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1, 0, 1, 1, 0, 0, 0, 1] + [0] * 92),
        di=ModbusSequentialDataBlock(0, [0, 1, 0, 1] + [0] * 96),
        hr=ModbusSequentialDataBlock(0, hr),
        ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
        zero_mode=True,
    )


async def main():
    mode = sys.argv[1]
    context = ModbusServerContext(slaves={1: store(), 2: store()}, single=False)
    if mode in ("tcp", "rtu-tcp"):
        framer = ModbusSocketFramer if mode == "tcp" else ModbusRtuFramer
        server = await StartAsyncTcpServer(context=context, address=(sys.argv[2], int(sys.argv[3])),
                                           framer=framer, defer_start=True, allow_reuse_address=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print("READY", server.server.sockets[0].getsockname()[1], flush=True)
        await task
    elif mode == "serial":
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[2],
                                              baudrate=int(sys.argv[3]), bytesize=8, parity="N", stopbits=1,
                                              defer_start=True)
        await server.start()  # opens the port (serve_forever alone does not)
        print("READY", sys.argv[2], flush=True)
        await server.serve_forever()
    else:
        sys.exit("unknown mode " + mode)


asyncio.run(main())
