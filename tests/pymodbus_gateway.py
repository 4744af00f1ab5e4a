#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# An independent Modbus TCP server: pymodbus's, on 127.0.0.1 at a free port it prints
# ("port N"), holding registers 0 and 1 at 253 and 625 for every unit id, until killed.
#   pymodbus_gateway.py
import asyncio

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer


async def main():
    registers = ModbusSequentialDataBlock(0, [253, 625] + [0] * 8)
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=registers, zero_mode=True),
                                  single=True)
    server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("port", server.server.sockets[0].getsockname()[1], flush=True)
    await task


asyncio.run(main())
