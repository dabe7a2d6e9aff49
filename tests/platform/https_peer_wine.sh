#!/usr/bin/env bash
# Runs a Windows test program under Wine next to an HTTPS server on the host's loopback, whose
# certificate comes from a CA made for this run (names: localhost and update.test).
#   https_peer_wine.sh <test program.exe> [arguments]
# The program learns the port from BEXLOR_TEST_HTTPS_PORT and the CA file from BEXLOR_TEST_CA.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bexlor test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:update.test\nextendedKeyUsage=serverAuth\n' >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null

# A small HTTPS server that answers every GET with "ok"; it tells its port through a file.
python3 - "$work" <<'PY' &
import http.server, ssl, sys
work = sys.argv[1]
class Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ok)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(f"{work}/leaf.pem", f"{work}/leaf.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(f"{work}/port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
__import__("os").rename(f"{work}/port.tmp", f"{work}/port")
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do
  [ -f "$work/port" ] && break
  sleep 0.1
done
port=$(cat "$work/port")

export BEXLOR_TEST_HTTPS_PORT=$port
export BEXLOR_TEST_CA="Z:${work//\//\\}\\ca.pem"
"$root/scripts/wine-run" "$@"
