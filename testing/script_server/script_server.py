#!/usr/bin/env python3
"""HTTPS test server on loopback that answers from a script and records every request.

Usage: script_server.py FOLDER

At start it makes a test certificate authority and a server certificate for the names tests use
(sorvel.localhost and its qa-/dev- forms, blobs.localhost, localhost, 127.0.0.1) in FOLDER, with
"ca.pem" the authority's certificate, listens on a free port of 127.0.0.1 and prints that port on
one line of standard output.

Request number N (from 0) is answered with entry N of the JSON array in FOLDER/script.json,
re-read for every request: {"status": 200, "body": "...", "headers": [["Name", "value"], ...]}.
The server adds a Content-Length field of the body's length after the scripted fields. Hostile
answers take more keys: "bodyHex" (the body as hexadecimal bytes, in place of "body", for bytes
that are no UTF-8), "noLength": true (no Content-Length field of the server's own), "beforeHex"
(bytes sent before the status line, such as interim answers) and "afterHex" (bytes sent after the
body, not counted in its length) and "paceMs" (the body sent a byte at a time, that many
milliseconds apart: a slow server). Past the end of the script the answer is
599. Before answering, the request is appended as one
JSON line to FOLDER/requests.jsonl: method, target, version, headers (in order, as sent) and
body.

The server ends when its standard input closes, after 1000 requests, or after 10 minutes.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

MAX_REQUESTS = 1000
LIFETIME_SECONDS = 600
NAMES = ["sorvel.localhost", "qa-sorvel.localhost", "dev-sorvel.localhost", "blobs.localhost",
         "localhost"]


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Kovrane Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=sorvel.localhost")
    san = ",".join(["DNS:" + name for name in NAMES] + ["IP:127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=" + san + "\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def handle_one(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with server.lock:
            number = server.count
            server.count += 1
            record = {
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
            }
            with open(os.path.join(server.folder, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")
            try:
                with open(os.path.join(server.folder, "script.json")) as script_file:
                    script = json.load(script_file)
            except (OSError, ValueError):
                script = []
        answer = script[number] if number < len(script) else {"status": 599, "body": "no answer"}
        if "bodyHex" in answer:
            payload = bytes.fromhex(answer["bodyHex"])
        else:
            payload = answer.get("body", "").encode("utf-8")
        self.wfile.write(bytes.fromhex(answer.get("beforeHex", "")))
        self.send_response_only(int(answer.get("status", 200)))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if not answer.get("noLength", False):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            pace = answer.get("paceMs", 0) / 1000.0
            if pace > 0:
                self.wfile.flush()
                try:
                    for i in range(len(payload)):
                        self.wfile.write(payload[i:i + 1])
                        self.wfile.flush()
                        time.sleep(pace)
                except OSError:  # the client gave up and closed the connection
                    self.close_connection = True
                    return
                payload = b""
            try:
                self.wfile.write(payload + bytes.fromhex(answer.get("afterHex", "")))
                self.wfile.flush()
            except OSError:  # the client stopped reading and closed the connection
                self.close_connection = True
                return
        self.wfile.flush()
        if server.count >= MAX_REQUESTS:
            threading.Thread(target=server.shutdown, daemon=True).start()

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = handle_one

    def log_message(self, format, *args):
        pass


def main():
    folder = sys.argv[1]
    # Every socket, the TLS handshake of an accepted one included, gives up after 30 s.
    socket.setdefaulttimeout(30)
    make_certificates(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    server.count = 0
    server.lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop_when_stdin_closes():
        sys.stdin.buffer.read()
        server.shutdown()

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Timer(LIFETIME_SECONDS, server.shutdown).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
