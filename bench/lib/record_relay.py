"""A JSON-RPC relay that writes each request body as one line to a log, then forwards it.

    record_relay.py PORT UPSTREAM_URL LOG_FILE
"""
import http.server, sys, urllib.request
port, upstream, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        with open(log, "ab") as f:
            f.write(body.replace(b"\n", b"") + b"\n")
        req = urllib.request.Request(upstream, body, {"content-type": "application/json"})
        answer = urllib.request.urlopen(req).read()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Relay).serve_forever()
