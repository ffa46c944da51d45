#!/usr/bin/env python3
"""A stand-in object store for the client tests, on 127.0.0.1.

Usage: store_server.py ROOT [--tls CERT KEY]

Answers GET requests from ROOT/routes.json, read afresh for every request:
an object mapping a route key to an answer. The route key is the request's
raw path, followed by "?" and its raw query with any "t=" parameter taken
out (when anything of the query is left). An answer is an object with
  "status"    the status code (default 200)
  "body"      the body as text (default empty), or
  "body_hex"  the body as hexadecimal bytes
  "truncate"  when true, announce more bytes than are sent, then close
  "headers"   an object of further headers, e.g. {"Location": "/x"}
  "raw_hex"   bytes written as they are instead of a formed answer
              (status, headers and body), as hexadecimal
  "then"      after "raw_hex": "close" (default), "stall" (send nothing
              more and keep the connection until the client closes it) or
              "endless" (send bytes until the client closes it)
Unknown keys get 404 with the body "not found".

Every request is appended to ROOT/requests.jsonl as one JSON object with
"path" (raw, with the query) and "headers". Once listening, the port is
written to ROOT/port.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def route_key(raw_path):
    path, _, query = raw_path.partition("?")
    kept = [p for p in query.split("&") if p and not p.startswith("t=")] if query else []
    return path + ("?" + "&".join(kept) if kept else "")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(os.path.join(root, "routes.json"), encoding="utf-8") as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        answer = routes.get(route_key(self.path))
        if answer is None:
            answer = {"status": 404, "body": "not found"}
        if "raw_hex" in answer:
            self.raw(bytes.fromhex(answer["raw_hex"]), answer.get("then", "close"))
            return
        if "body_hex" in answer:
            body = bytes.fromhex(answer["body_hex"])
        else:
            body = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if answer.get("truncate"):
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def raw(self, data, then):
        self.close_connection = True
        try:
            self.wfile.write(data)
            self.wfile.flush()
            if then == "stall":
                while self.rfile.read(1):
                    pass
            elif then == "endless":
                chunk = b"x" * 65536
                while True:
                    self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    root = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(root, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
