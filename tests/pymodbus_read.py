#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# An independent reader: pymodbus's client with its RTU framer reads holding registers 0 and 1
# of address 1 and prints them as two numbers, a line a read. PORT, a number, is a TCP port on
# 127.0.0.1; anything else is a serial device, read at 9600 baud, 8N1, COUNT times (default 1).
#   pymodbus_read.py PORT
#   pymodbus_read.py DEVICE [COUNT]
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

target = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1
if target.isdigit():
    client = ModbusTcpClient("127.0.0.1", port=int(target), framer=ModbusRtuFramer, timeout=3)
else:
    client = ModbusSerialClient(port=target, baudrate=9600, bytesize=8, parity="N", stopbits=1,
                                timeout=1)
if not client.connect():
    sys.exit("cannot connect")
for _ in range(count):
    reply = client.read_holding_registers(0, 2, slave=1)
    if reply.isError():
        sys.exit(f"no reading: {reply}")
    print(*reply.registers, flush=True)
client.close()
