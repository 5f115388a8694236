#!/usr/bin/env python3
"""Small HTTP/1.1 upstream for the HTTP client tests.

Listens on 127.0.0.1 at a free port, prints "port N" on stdout, and exits when its
standard input closes (the test that started it has gone). With "--tls CERT KEY" it
speaks HTTPS with that certificate.

Routes:
  /echo                 JSON: method, path, headers (in order), body, client port
  /multipart            JSON: the multipart/form-data parts as parsed here
  /redirect/N           302 to /redirect/N-1; /redirect/0 answers "arrived"
  /redirect-to?url=U    302 to U
  /encoded/CODING       a known text compressed with gzip, deflate, br or zstd
  /bytes?n=N            N bytes of "x"
  /slow?ms=N            answers after N milliseconds
  /status/N             status N with a short body
  /headers              repeated fields
  /hangup               closes the connection without answering
  /reply?status=N&type=T&body=B   that status, Content-Type (when given) and body
  /truncated            announces 100 bytes of body, sends 10 and closes
  /seen                 JSON: the path of every request before this one
"""

import email.parser
import email.policy
import gzip
import json
import ssl
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SEEN = []
TEXT = ("The quick brown fox jumps over the lazy dog. " * 200).encode()


def compress(coding, data):
    if coding == "gzip":
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    if coding in ("br", "zstd"):
        tool = ["brotli", "-c"] if coding == "br" else ["zstd", "-q", "-c"]
        return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True).stdout
    raise ValueError(coding)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        SEEN.append(self.path)
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        body = self.read_body()
        route = parts[0]

        if route == "echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "client_port": self.client_address[1],
            }
            self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif route == "multipart":
            raw = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
            out = []
            for part in msg.iter_parts():
                out.append({
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "content_type": part["Content-Type"],
                    "data": part.get_payload(decode=True).decode("latin-1"),
                })
            self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif route == "redirect":
            n = int(parts[1])
            if n == 0:
                self.reply(200, b"arrived")
            else:
                self.reply(302, b"moving", [("Location", f"/redirect/{n - 1}")])
        elif route == "redirect-to":
            self.reply(302, b"", [("Location", query["url"][0])])
        elif route == "encoded":
            coding = parts[1]
            data = compress(coding, TEXT)
            self.reply(200, data, [("Content-Encoding", coding), ("Content-Type", "text/plain"),
                                   ("X-Decoded-Length", str(len(TEXT)))])
        elif route == "bytes":
            self.reply(200, b"x" * int(query["n"][0]))
        elif route == "slow":
            time.sleep(int(query["ms"][0]) / 1000)
            self.reply(200, b"late")
        elif route == "status":
            self.reply(int(parts[1]), b"status body")
        elif route == "headers":
            self.reply(200, b"", [("Set-Cookie", "a=1"), ("X-Multi", "first"), ("Set-Cookie", "b=2")])
        elif route == "reply":
            headers = [("Content-Type", query["type"][0])] if "type" in query else []
            self.reply(int(query["status"][0]), query.get("body", [""])[0].encode(), headers)
        elif route == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif route == "seen":
            self.reply(200, json.dumps(SEEN[:-1]).encode(), [("Content-Type", "application/json")])
        elif route == "hangup":
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)
        else:
            self.reply(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


class Server(ThreadingHTTPServer):
    request_queue_size = 256
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # returns when the test goes away


if __name__ == "__main__":
    main()
