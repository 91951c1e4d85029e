"""A WebSocket caller of the WEB line for tests: relays between a stream socket on its standard
input (its other end is the test's) and a WebSocket, as a caller's terminal would.

    python3 ws_caller.py URL [CAFILE]

The bytes the test writes go out as binary messages (one a read, at most 64 KiB); binary
messages that arrive are written back as they are. A text message is written to standard error
as "text <message>", and the end as "close <code>". The program ends when either side ends:
status 0 when the line closed the WebSocket normally (1000), 1 otherwise.
"""

import asyncio
import socket
import ssl
import sys

import websockets

READ_BYTES = 65536


async def relay(url, cafile):
    stream = socket.socket(fileno=0)
    stream.setblocking(False)
    loop = asyncio.get_running_loop()
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=cafile)
    try:
        ws = await websockets.connect(url, ssl=context, compression=None, max_size=None,
                                      open_timeout=30, close_timeout=5)
    except Exception as e:  # refused, a status other than 101, a failed handshake
        sys.stderr.write("refused %s\n" % e)
        return 1

    async def to_line():
        while True:
            data = await loop.sock_recv(stream, READ_BYTES)
            if not data:
                await ws.close()
                return
            await ws.send(data)

    async def from_line():
        try:
            async for message in ws:
                if isinstance(message, str):
                    sys.stderr.write("text %s\n" % message)
                    sys.stderr.flush()
                else:
                    await loop.sock_sendall(stream, message)
        except websockets.ConnectionClosed:
            pass

    sending = asyncio.ensure_future(to_line())
    await from_line()
    sending.cancel()
    code = ws.close_code
    sys.stderr.write("close %s\n" % code)
    sys.stderr.flush()
    try:
        stream.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    return 0 if code == 1000 else 1


def main():
    url = sys.argv[1]
    cafile = sys.argv[2] if len(sys.argv) > 2 else None
    sys.exit(asyncio.run(relay(url, cafile)))


if __name__ == "__main__":
    main()
