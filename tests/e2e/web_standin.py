"""Stand-in for the host's WEB front while the browser test runs against the TCP front: serves
the page's directory (GET /) and bridges the WebSocket /line, binary messages both ways, to one
TCP connection to the host per call. The host's BUSY answer and its hang-up pass through as
bytes and a close.

    /usr/bin/python3 web_standin.py PAGE_DIR LISTEN_PORT HOST_PORT
"""

import asyncio
import mimetypes
import os
import sys
from http import HTTPStatus

import websockets

TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css"}


def page_file(root, path):
    """The file under root for a request path, or None (nothing outside root)."""
    path = path.split("?", 1)[0]
    if path.endswith("/"):
        path += "index.html"
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
        return None
    return full


def make_server(root, host_port):
    async def serve_file(path, headers):
        if path == "/line":
            return None  # the WebSocket handshake goes on
        full = page_file(root, path)
        if full is None:
            return HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"
        ext = os.path.splitext(full)[1]
        kind = TYPES.get(ext) or mimetypes.guess_type(full)[0] or "application/octet-stream"
        with open(full, "rb") as f:
            body = f.read()
        return HTTPStatus.OK, [("Content-Type", kind), ("Content-Length", str(len(body)))], body

    async def line(ws, path):
        reader, writer = await asyncio.open_connection("127.0.0.1", host_port)

        async def up():
            async for message in ws:
                if isinstance(message, bytes):
                    writer.write(message)
                    await writer.drain()

        async def down():
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                await ws.send(data)

        tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
        writer.close()
        await ws.close()

    return serve_file, line


async def main(root, listen_port, host_port):
    serve_file, line = make_server(root, host_port)
    async with websockets.serve(line, "127.0.0.1", listen_port, process_request=serve_file,
                                max_size=None, compression=None):
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
