#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# An independent reader: pymodbus's client with its RTU framer over TCP reads holding
# registers 0 and 1 of address 1 on 127.0.0.1:PORT and prints them as two numbers.
#   pymodbus_read.py PORT
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), framer=ModbusRtuFramer, timeout=3)
if not client.connect():
    sys.exit("cannot connect")
reply = client.read_holding_registers(0, 2, slave=1)
client.close()
if reply.isError():
    sys.exit(f"no reading: {reply}")
print(*reply.registers)
