"""A real OCI distribution registry (Debian's docker-registry) for the tests.

Each Registry runs /usr/bin/docker-registry on a free loopback port with its
own storage directory, optionally behind htpasswd basic authentication, TLS
with a certificate made here, or token authentication whose token endpoint
(TokenServer) is a small HTTP server in a process of its own. Tokens are JWTs
signed with the openssl command line; the registry trusts the certificate of
that key.
"""

from __future__ import annotations

import base64
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

REGISTRY_BINARY = "/usr/bin/docker-registry"


def available() -> bool:
    return os.access(REGISTRY_BINARY, os.X_OK) and shutil.which("openssl") is not None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key)."""
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qv-test",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return cert, key


def make_htpasswd(path: Path, users: dict[str, str]) -> None:
    for i, (user, password) in enumerate(users.items()):
        flags = "-Bbc" if i == 0 else "-Bb"
        subprocess.run(["htpasswd", flags, str(path), user, password], check=True, capture_output=True)


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class TokenServer:
    """The token endpoint of the registry's token authentication, in a process
    of its own (the module keeps the interpreter lock while it transfers).

    Grants the requested repository actions to the users it knows (HTTP basic
    credentials) and refuses everyone else with 401; writes a line to
    tokens.log per token issued.
    """

    def __init__(self, directory: Path, users: dict[str, str], service: str, issuer: str):
        self.directory = directory
        self.cert, self.key = make_certificate(directory)
        self.service, self.issuer = service, issuer
        self.port = free_port()
        self.log = directory / "tokens.log"
        self.log.write_text("")
        settings = directory / "token-server.json"
        settings.write_text(json.dumps({"users": users, "service": service, "issuer": issuer, "port": self.port,
                                        "cert": str(self.cert), "key": str(self.key), "log": str(self.log)}))
        self.process = subprocess.Popen([sys.executable, __file__, "token-server", str(settings)])
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the token server did not start")
                time.sleep(0.05)

    @property
    def realm(self) -> str:
        return f"http://127.0.0.1:{self.port}/token"

    @property
    def issued(self) -> int:
        return len(self.log.read_text().splitlines())

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


def serve_tokens(settings_path: str) -> None:
    settings = json.loads(Path(settings_path).read_text())
    der = subprocess.run(["openssl", "x509", "-in", settings["cert"], "-outform", "DER"], check=True,
                         capture_output=True).stdout
    x5c = base64.b64encode(der).decode()

    def sign(user: str, access: list) -> str:
        now = int(time.time())
        header = {"alg": "RS256", "typ": "JWT", "x5c": [x5c]}
        claims = {"iss": settings["issuer"], "sub": user, "aud": settings["service"], "exp": now + 300,
                  "nbf": now - 10, "iat": now, "jti": uuid.uuid4().hex, "access": access}
        signing_input = _b64url(json.dumps(header).encode()) + "." + _b64url(json.dumps(claims).encode())
        signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", settings["key"]],
                                   input=signing_input.encode(), check=True, capture_output=True).stdout
        with open(settings["log"], "a") as log:
            log.write(user + "\n")
        return signing_input + "." + _b64url(signature)

    def check(header: str) -> str | None:
        if not header.startswith("Basic "):
            return None
        user, _, password = base64.b64decode(header[6:]).decode().partition(":")
        return user if settings["users"].get(user) == password else None

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            user = check(self.headers.get("Authorization", ""))
            if user is None:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="qv-token"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            access = []
            for scope in query.get("scope", []):
                kind, _, rest = scope.partition(":")
                name, _, actions = rest.rpartition(":")
                access.append({"type": kind, "name": name, "actions": actions.split(",")})
            body = json.dumps({"token": sign(user, access), "expires_in": 300}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    http.server.ThreadingHTTPServer(("127.0.0.1", settings["port"]), Handler).serve_forever()


class Registry:
    """docker-registry on 127.0.0.1:{port}, storage under directory/storage."""

    def __init__(self, directory: Path, *, users: dict[str, str] | None = None, tls: bool = False,
                 token: TokenServer | None = None):
        self.directory = directory
        self.storage = directory / "storage"
        self.storage.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.ca_file: str | None = None
        self.process: subprocess.Popen | None = None
        lines = [
            "version: 0.1",
            "log:",
            "  level: error",
            "  accesslog:",
            "    disabled: true",
            "storage:",
            "  filesystem:",
            f"    rootdirectory: {self.storage}",
            "  delete:",
            "    enabled: true",
            "http:",
            f"  addr: 127.0.0.1:{self.port}",
        ]
        if tls:
            cert, key = make_certificate(directory)
            self.ca_file = str(cert)
            lines += ["  tls:", f"    certificate: {cert}", f"    key: {key}"]
        if users is not None:
            htpasswd = directory / "htpasswd"
            make_htpasswd(htpasswd, users)
            lines += ["auth:", "  htpasswd:", "    realm: qv-test", f"    path: {htpasswd}"]
        elif token is not None:
            lines += ["auth:", "  token:", f"    realm: {token.realm}", f"    service: {token.service}",
                      f"    issuer: {token.issuer}", f"    rootcertbundle: {token.cert}"]
        self.config = directory / "config.yml"
        self.config.write_text("\n".join(lines) + "\n")
        self.scheme = "https" if tls else "http"
        self.start()

    @property
    def host(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> None:
        self.log = open(self.directory / "registry.log", "ab")
        self.process = subprocess.Popen([REGISTRY_BINARY, "serve", str(self.config)], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        context = ssl.create_default_context(cafile=self.ca_file) if self.ca_file else None
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("docker-registry exited: " + (self.directory / "registry.log").read_text())
            try:
                urllib.request.urlopen(f"{self.scheme}://{self.host}/v2/", timeout=2, context=context)
                return
            except urllib.error.HTTPError:
                return  # 401: up, and asking for credentials
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        self.log.close()

    def kill(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.wait()
        self.process = None
        self.log.close()

    def blob_file(self, digest: str) -> Path:
        hex_digest = digest.split(":", 1)[1]
        return self.storage / "docker/registry/v2/blobs/sha256" / hex_digest[:2] / hex_digest / "data"


if __name__ == "__main__" and sys.argv[1:2] == ["token-server"]:
    serve_tokens(sys.argv[2])
