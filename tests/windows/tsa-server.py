#!/usr/bin/python3
"""An RFC 3161 time-stamp server on loopback for the signing tests, answering with `openssl ts`:

    tsa-server.py CERT KEY PORTFILE

signs with CERT/KEY (extended key usage timeStamping), listens on 127.0.0.1 at a free port and
writes the port into PORTFILE. Runs until killed."""
import http.server
import os
import subprocess
import sys
import tempfile

cert, key, portfile = sys.argv[1:4]
work = tempfile.mkdtemp(prefix="kalvora-tsa-")
config = os.path.join(work, "tsa.cnf")
with open(os.path.join(work, "serial"), "w") as f:
    f.write("01\n")
with open(config, "w") as f:
    f.write(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {work}
serial = {work}/serial
signer_cert = {cert}
signer_key = {key}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = os.path.join(work, "query.tsq")
        reply = os.path.join(work, "reply.tsr")
        with open(query, "wb") as f:
            f.write(self.rfile.read(int(self.headers["Content-Length"])))
        subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query,
                        "-out", reply], check=True, capture_output=True)
        with open(reply, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".part", portfile)
server.serve_forever()
