#!/usr/bin/env python3
"""Stand-in checkpoint-sync providers over HTTPS on loopback, for the light-client tests.

  checkpoint_provider.py --cert CERT.pem --key KEY.pem --answers FILE --log FILE

Listens on 127.0.0.1 at a free port, prints "port N" on stdout and exits when its
standard input closes. Each provider is a path prefix: GET /NAME/eth/v1/beacon/states/
head/finality_checkpoints answers from FILE, read again for every request, a JSON object
mapping NAME to {"epoch": E, "root": R} (a 200 reply naming that finalized checkpoint)
or to {"status": N} (that status). A NAME not in FILE gets 404. Every request's path is
appended to the log FILE, one per line.
"""

import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

SUFFIX = "/eth/v1/beacon/states/head/finality_checkpoints"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    answers_path = ""
    log_path = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urlsplit(self.path).path
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(path + "\n")
        if not path.endswith(SUFFIX):
            return self.reply(404, {"code": 404, "message": "not found"})
        name = path[: -len(SUFFIX)].strip("/")
        with open(self.answers_path, encoding="utf-8") as f:
            answers = json.load(f)
        answer = answers.get(name)
        if answer is None:
            return self.reply(404, {"code": 404, "message": "not found"})
        if "status" in answer:
            return self.reply(int(answer["status"]), {"code": int(answer["status"]), "message": "scripted"})
        checkpoint = {"epoch": str(answer["epoch"]), "root": answer["root"]}
        zero = {"epoch": "0", "root": "0x" + "00" * 32}
        self.reply(200, {"execution_optimistic": False, "finalized": True,
                         "data": {"previous_justified": zero, "current_justified": zero, "finalized": checkpoint}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answers", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    handler = type("ProviderHandler", (Handler,), {"answers_path": args.answers, "log_path": args.log})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"port {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
