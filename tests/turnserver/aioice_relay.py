#!/usr/bin/python3
"""aioice as a TURN client over TCP or TLS: relays datagrams to a local UDP echo peer and
closes (Refresh with LIFETIME 0). Usage: aioice_relay.py PORT USER PASSWORD [CAFILE]
Prints "echoed N" and exits 0 when every datagram came back."""
import asyncio
import ssl
import sys


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


class Collect(asyncio.DatagramProtocol):
    def __init__(self):
        self.received = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.received.put_nowait(data)


async def main():
    from aioice import turn
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = False
    if len(sys.argv) > 4:
        context = ssl.create_default_context(cafile=sys.argv[4])
        context.check_hostname = False
    loop = asyncio.get_event_loop()
    echo_transport, _ = await loop.create_datagram_endpoint(Echo, local_addr=("127.0.0.1", 0))
    peer = echo_transport.get_extra_info("sockname")
    relay, client = await turn.create_turn_endpoint(
        Collect, server_addr=("127.0.0.1", port), username=user, password=password, ssl=context, transport="tcp")
    count = 20
    for i in range(count):
        relay.sendto(b"datagram %d" % i, peer)
    got = set()
    for _ in range(count):
        got.add(await asyncio.wait_for(client.received.get(), 5))
    relay.close()
    await asyncio.sleep(0.5)
    echo_transport.close()
    print("echoed", len(got))
    return 0 if len(got) == count else 1


sys.exit(asyncio.run(asyncio.wait_for(main(), 30)))
