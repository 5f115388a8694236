"""An HTTP/1.1 upstream that reads every request body to its end (Content-Length or
chunked), throws it away and then answers 200 with a small JSON body; keep-alive.

    discard_server.py PORT
"""
import socket, socketserver, sys

CHUNK = 1 << 20


class Discard(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        pending = b""
        while True:
            while b"\r\n\r\n" not in pending:
                got = sock.recv(65536)
                if not got:
                    return
                pending += got
            head, pending = pending.split(b"\r\n\r\n", 1)
            fields = {}
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            received = 0
            if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
                pending = self.skip_chunked(sock, pending)
                if pending is None:
                    return
            else:
                left = int(fields.get(b"content-length", b"0"))
                take = min(left, len(pending))
                pending = pending[take:]
                left -= take
                while left > 0:
                    n = sock.recv_into(view[:min(left, CHUNK)])
                    if n == 0:
                        return
                    left -= n
                    received += n
            body = b'{"Name":"discarded"}\n'
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))

    @staticmethod
    def skip_chunked(sock, pending):
        """Reads a chunked body to its last chunk and trailer; returns the bytes after it."""
        def fill(need):
            nonlocal pending
            while len(pending) < need:
                got = sock.recv(CHUNK)
                if not got:
                    return False
                pending += got
            return True
        while True:
            while b"\r\n" not in pending:
                got = sock.recv(65536)
                if not got:
                    return None
                pending += got
            size_line, pending = pending.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while b"\r\n\r\n" not in b"\r\n" + pending:
                    got = sock.recv(65536)
                    if not got:
                        return None
                    pending += got
                return (b"\r\n" + pending).split(b"\r\n\r\n", 1)[1]
            while size > 0:
                if not pending and not fill(1):
                    return None
                take = min(size, len(pending))
                pending = pending[take:]
                size -= take
            if not fill(2):
                return None
            pending = pending[2:]


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


Server(("127.0.0.1", int(sys.argv[1])), Discard).serve_forever()
