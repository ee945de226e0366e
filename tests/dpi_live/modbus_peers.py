"""Modbus peers for the industrial live test, both from python3-pymodbus.

Usage: modbus_peers.py server HOST PORT
       modbus_peers.py read HOST PORT     (read holding registers 0-9 of unit 1)
       modbus_peers.py umas HOST PORT     (one request of function 0x5A)"""
import sys

from pymodbus.pdu import ModbusRequest


class UmasRequest(ModbusRequest):
    """Function 0x5A with a two-byte body; the server answers with an
    exception, which is all the client needs."""
    function_code = 0x5A
    _rtu_frame_size = 6

    def __init__(self, body=b"\x00\x02", **kwargs):
        super().__init__(**kwargs)
        self.body = body

    def encode(self):
        return self.body

    def decode(self, data):
        self.body = data


def main():
    role, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if role == "server":
        from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
        from pymodbus.server import StartTcpServer
        store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100))))
        StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=(host, port))
        return
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient(host, port=port, timeout=3, retries=0)
    if not client.connect():
        sys.exit(f"no connection to {host}:{port}")
    try:
        if role == "read":
            r = client.read_holding_registers(0, 10, slave=1)
            if r.isError() or len(r.registers) != 10:
                sys.exit(f"read failed: {r}")
        else:
            try:
                client.execute(UmasRequest(slave=1))
            except Exception:  # noqa: BLE001 - only the request on the wire matters
                pass
    finally:
        client.close()


if __name__ == "__main__":
    main()
