#!/usr/bin/env python3
"""Raw HTTP/1.1 upstream for the pooled client and streamed-answer tests.

Listens on 127.0.0.1 at a free port, prints "port N", exits when stdin closes.
Every TCP connection gets a number (from 1, in accept order); /chunked and the three
routes after /silent-close send it as X-Connection.

Routes:
  /echo[?...]        JSON: method, target, headers (in order), body, connection number
  /bytes?n=N         N bytes of "x" with Content-Length
  /chunked?n=N       N bytes of "y", chunked, in pieces of 1000
  /endless           chunked, without end, 64 KiB pieces while the reader keeps up
  /cut               Content-Length 100000, then 1000 bytes and a close
  /stall             the header of a chunked answer, then nothing until the client closes
  /silent-close      answers like /echo, then closes the connection without saying so
  /drop-next         answers like /echo; the next request on the connection is read, noted
                     in "dropped" ("METHOD target") and the connection closed unanswered
  /interim           "100 Continue" and "103 Early Hints", then "final" (Content-Length)
  /close-delimited   "until close" without length or chunks, then a close
  /stray             "ok" (Content-Length 2), 20 ms later an answer nobody asked for
  /stats             JSON: connections, open (connections not yet closed, this one
                     included), endless_open, endless_written, stall_open, stray_sent,
                     dropped
"""

import asyncio
import json
import sys
import threading
from urllib.parse import parse_qs, urlsplit

state = {"connections": 0, "open": 0, "endless_open": 0, "endless_written": 0, "stall_open": 0, "stray_sent": 0,
         "dropped": []}


async def read_request(reader):
    line = await reader.readline()
    if not line:
        return None
    method, target, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers = []
    while True:
        h = (await reader.readline()).decode("latin-1").rstrip("\r\n")
        if not h:
            break
        name, value = h.split(":", 1)
        headers.append([name, value.strip()])
    length = 0
    chunked = False
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
        if name.lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    body = b""
    if chunked:
        while True:
            size = int((await reader.readline()).strip(), 16)
            if size == 0:
                await reader.readline()
                break
            body += await reader.readexactly(size)
            await reader.readline()
    elif length:
        body = await reader.readexactly(length)
    return method, target, headers, body


def head(status, fields):
    text = f"HTTP/1.1 {status} X\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields) + "\r\n"
    return text.encode()


async def serve(reader, writer):
    state["connections"] += 1
    state["open"] += 1
    number = state["connections"]
    drop_next = False
    try:
        while True:
            request = await read_request(reader)
            if request is None:
                return
            method, target, headers, body = request
            if drop_next:
                state["dropped"].append(f"{method} {target}")
                return
            url = urlsplit(target)
            query = parse_qs(url.query)
            path = url.path
            if path in ("/echo", "/silent-close", "/drop-next") or path.startswith("/echo/"):
                data = json.dumps({"method": method, "target": target, "headers": headers,
                                   "body": body.decode("latin-1"), "connection": number}).encode()
                writer.write(head(200, [("Content-Type", "application/json"), ("Content-Length", len(data)),
                                        ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")]))
                if method != "HEAD":
                    writer.write(data)
                await writer.drain()
                if path == "/silent-close":
                    writer.close()
                    return
                drop_next = path == "/drop-next"
            elif path == "/bytes":
                n = int(query["n"][0])
                writer.write(head(200, [("Content-Length", n)]))
                if method != "HEAD":
                    writer.write(b"x" * n)
                await writer.drain()
            elif path == "/chunked":
                n = int(query["n"][0])
                writer.write(head(200, [("Transfer-Encoding", "chunked"), ("X-Connection", number)]))
                sent = 0
                while sent < n:
                    piece = min(1000, n - sent)
                    writer.write(b"%x\r\n" % piece + b"y" * piece + b"\r\n")
                    sent += piece
                    await writer.drain()
                writer.write(b"0\r\n\r\n")
                await writer.drain()
            elif path == "/interim":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n" + head(103, [("Link", "</a>; rel=preload")]))
                writer.write(head(200, [("Content-Length", 5), ("X-Connection", number)]))
                if method != "HEAD":
                    writer.write(b"final")
                await writer.drain()
            elif path == "/close-delimited":
                writer.write(head(200, [("X-Connection", number)]) + b"until close")
                await writer.drain()
                writer.close()
                return
            elif path == "/stray":
                writer.write(head(200, [("Content-Length", 2), ("X-Connection", number)]) + b"ok")
                await writer.drain()
                await asyncio.sleep(0.02)
                writer.write(head(200, [("Content-Length", 0)]))
                await writer.drain()
                state["stray_sent"] += 1
            elif path == "/endless":
                writer.write(head(200, [("Transfer-Encoding", "chunked")]))
                piece = b"z" * 65536
                state["endless_open"] += 1
                try:
                    while True:
                        writer.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                        await writer.drain()
                        state["endless_written"] += len(piece)
                except (ConnectionError, OSError):
                    return
                finally:
                    state["endless_open"] -= 1
            elif path == "/cut":
                writer.write(head(200, [("Content-Length", 100000)]) + b"c" * 1000)
                await writer.drain()
                writer.close()
                return
            elif path == "/stall":
                writer.write(head(200, [("Transfer-Encoding", "chunked")]))
                await writer.drain()
                state["stall_open"] += 1
                try:
                    await reader.read()  # until the client closes
                finally:
                    state["stall_open"] -= 1
                return
            elif path == "/stats":
                data = json.dumps(state).encode()
                writer.write(head(200, [("Content-Length", len(data))]) + data)
                await writer.drain()
            else:
                writer.write(head(404, [("Content-Length", 0)]))
                await writer.drain()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        state["open"] -= 1
        try:
            writer.close()
        except Exception:
            pass


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(done.set_result, None)),
                     daemon=True).start()
    await done


asyncio.run(main())
