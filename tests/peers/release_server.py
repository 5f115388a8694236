#!/usr/bin/env python3
"""A release server over HTTPS on loopback, for the node-program installation tests.

  release_server.py --root DIR --cert CERT.pem --key KEY.pem --log FILE

Listens on 127.0.0.1 at a free port, prints "port N" on stdout and exits when its
standard input closes. GET /<path> answers the file DIR/<path> (application/gzip);
a missing file gets 404 with the page "404 page not found\n". Every request line's
path is appended to FILE, one per line.
"""

import argparse
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

NOT_FOUND = b"404 page not found\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""
    log_path = ""

    def log_message(self, *args):
        pass

    def reply(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(path + "\n")
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return self.reply(404, "text/plain; charset=utf-8", NOT_FOUND)
        with open(full, "rb") as f:
            self.reply(200, "application/gzip", f.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    handler = type("ReleaseHandler", (Handler,), {"root": args.root, "log_path": args.log})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
