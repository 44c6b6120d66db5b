"""korvane-console: a local web console for one gateway, on the standard library's HTTP server.

    korvane-console [-H HOST] [-p PORT_INDEX] [-b KBIT] [-t TIMEOUT_MS] [--listen ADDR:PORT]

prints ``console on http://127.0.0.1:PORT/?token=TOKEN`` and serves one page until SIGINT or
SIGTERM. Live events (connection state, traffic, line changes, transfer progress) go to the
page as server-sent events on /api/events; actions are JSON POSTs under /api/.
"""

from __future__ import annotations

import argparse
import base64
import http.cookies
import ipaddress
import json
import queue
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from .. import KorvaneError, LibraryNotFoundError, load_library
from .guard import Guard, host_names, is_loopback
from .session import Session, error_view, parse_hex, parse_raw_steps

__all__ = ["main", "make_server"]

STATIC_DIR = Path(__file__).resolve().parent / "static"
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/static/console.js": ("console.js", "text/javascript; charset=utf-8"),
    "/static/console.css": ("console.css", "text/css; charset=utf-8"),
}
MAX_BODY = 4 * 1024 * 1024  # an EEPROM image as hex, with room to spare
KEEP_ALIVE_S = 15.0

SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self' data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def _int(body: Dict[str, Any], key: str, default: Optional[int] = None) -> int:
    value = body.get(key, default)
    if value is None:
        raise ValueError(f"'{key}' is missing")
    if isinstance(value, bool):
        raise ValueError(f"'{key}' must be a number")
    if isinstance(value, str):
        try:
            return int(value.strip(), 0)
        except ValueError:
            raise ValueError(f"'{key}': '{value}' is not a number (decimal, or hex with 0x)") from None
    if isinstance(value, int):
        return value
    raise ValueError(f"'{key}' must be a number")


def _data(body: Dict[str, Any]) -> bytes:
    """The bytes of a write: 'text' (UTF-8), 'hex' or 'base64' (a file)."""
    if "base64" in body:
        try:
            return base64.b64decode(body["base64"], validate=True)
        except ValueError:
            raise ValueError("'base64' is not base64") from None
    if "hex" in body:
        return parse_hex(str(body["hex"]))
    if "text" in body:
        return str(body["text"]).encode("utf-8")
    raise ValueError("no data: give text, hex or base64")


class ConsoleServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: Tuple[str, int], session: Session, allow_hosts=()) -> None:
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.session = session
        host, port = self.server_address[:2]
        self.listen_host = host
        self.port = port
        self.loopback = is_loopback(host)
        self.guard = Guard(host_names(host, port, allow_hosts), port)
        self.stopping = threading.Event()

    @property
    def listen(self) -> str:
        return f"[{self.listen_host}]:{self.port}" if ":" in self.listen_host else f"{self.listen_host}:{self.port}"

    @property
    def url(self) -> str:
        name = self.listen_host
        if ipaddress.ip_address(name).is_unspecified:
            name = socket.gethostname()
        shown = f"[{name}]" if ":" in name else name
        return f"http://{shown}:{self.port}/?token={self.guard.token}"

    def routes(self) -> Dict[str, Callable[[Dict[str, Any]], Any]]:
        s = self.session
        return {
            "/api/reconnect": lambda b: s.reconnect() or {"reconnecting": True},
            "/api/status": lambda b: {"status": s.call_status()},
            "/api/reset": lambda b: s.bus_reset() or {"reset": True},
            "/api/scan": lambda b: s.scan(str(b.get("mode", "auto"))),
            "/api/registers/dump": lambda b: s.dump(_int(b, "address"), _int(b, "width", 1), _int(b, "start", 0),
                                                    _int(b, "length", 256)),
            "/api/registers/write": lambda b: s.write_register(_int(b, "address"), _int(b, "width", 1),
                                                               _int(b, "register", 0), parse_hex(str(b.get("hex", "")))),
            "/api/eeprom/read": lambda b: s.eeprom_read_job(_int(b, "cs", 0), _int(b, "mode", 0), _int(b, "offset", 0),
                                                            _int(b, "length"), _int(b, "block", 256)).view(),
            "/api/eeprom/write": lambda b: s.eeprom_write_job(_int(b, "cs", 0), _int(b, "mode", 0),
                                                              _int(b, "offset", 0), _data(b), _int(b, "block", 256),
                                                              _int(b, "poll", 100)).view(),
            "/api/eeprom/verify": lambda b: s.eeprom_verify_job(_int(b, "cs", 0), _int(b, "mode", 0),
                                                                _int(b, "offset", 0), _data(b),
                                                                _int(b, "block", 256)).view(),
            "/api/lines/read": lambda b: s.read_lines(),
            "/api/lines/write": lambda b: s.write_lines(_int(b, "value")),
            "/api/lines/toggle": lambda b: s.toggle_line(_int(b, "line")),
            "/api/sequence": lambda b: s.sequence(parse_hex(str(b.get("hex", ""))), _int(b, "size", 256)),
            "/api/raw": lambda b: s.raw(parse_raw_steps(str(b.get("steps", "")))),
        }


class Handler(BaseHTTPRequestHandler):
    server: ConsoleServer
    server_version = "korvane-console"
    sys_version = ""

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass  # the page's traffic log is the record; refusals are logged in _refuse

    # -- plumbing -----------------------------------------------------------------------

    def _send(self, status: int, body: bytes, content_type: str, extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in {**SECURITY_HEADERS, **(extra or {})}.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status: int, value: Any) -> None:
        self._send(status, json.dumps(value).encode(), "application/json")

    def _refuse(self, status: int, reason: str) -> None:
        sys.stderr.write(f"korvane-console: {self.client_address[0]} {self.command} {self.path.split('?')[0]}: "
                         f"{reason}\n")
        self._send(status, (reason + "\n").encode(), "text/plain; charset=utf-8")

    def _admit(self) -> Optional[Tuple[str, Dict[str, list]]]:
        """The path and query of a request that passes the guard; None once refused."""
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        cookies: Dict[str, str] = {}
        if "Cookie" in self.headers:
            jar = http.cookies.SimpleCookie()
            try:
                jar.load(self.headers["Cookie"])
            except http.cookies.CookieError:
                pass
            cookies = {k: m.value for k, m in jar.items()}
        token = query.get("token", [None])[0]
        refusal = self.server.guard.check(self.headers, token, cookies)
        if refusal is not None:
            self._refuse(*refusal)
            return None
        return parts.path, query

    # -- methods ------------------------------------------------------------------------

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        admitted = self._admit()
        if admitted is None:
            return
        path, query = admitted
        if path in STATIC_FILES:
            name, content_type = STATIC_FILES[path]
            extra = {}
            if path == "/" and "token" in query:
                guard = self.server.guard
                extra["Set-Cookie"] = f"{guard.cookie_name}={guard.token}; Path=/; HttpOnly; SameSite=Strict"
            self._send(200, (STATIC_DIR / name).read_bytes(), content_type, extra)
        elif path == "/api/state":
            state = self.server.session.snapshot()
            state["traffic"] = self.server.session.traffic.snapshot()
            state["console"] = {"listen": self.server.listen, "loopback": self.server.loopback}
            self._json(200, state)
        elif path.startswith("/api/jobs/"):
            job = self.server.session.job(int(path.rsplit("/", 1)[1])) if path.rsplit("/", 1)[1].isdigit() else None
            if job is None:
                self._json(404, {"error": {"code": None, "hex": None, "text": "no such job"}})
            else:
                self._json(200, job.view())
        elif path == "/api/events":
            self._events()
        else:
            self._json(404, {"error": {"code": None, "hex": None, "text": f"no such page: {path}"}})

    def do_POST(self) -> None:  # noqa: N802
        admitted = self._admit()
        if admitted is None:
            return
        path, _ = admitted
        action = self.server.routes().get(path)
        if action is None:
            self._json(404, {"error": {"code": None, "hex": None, "text": f"no such action: {path}"}})
            return
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self._json(413, {"error": {"code": None, "hex": None, "text": "request body too large"}})
            return
        if length and "application/json" not in (self.headers.get("Content-Type") or ""):
            # A form cannot send this type cross-site without a preflight the console refuses.
            self._json(415, {"error": {"code": None, "hex": None, "text": "the body must be application/json"}})
            return
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
            result = action(body)
        except KorvaneError as exc:
            self._json(200, {"ok": False, "error": error_view(exc)})
        except (ValueError, OverflowError) as exc:
            self._json(400, {"ok": False, "error": error_view(exc)})
        else:
            self._json(200, {"ok": True, "result": result})

    def _events(self) -> None:
        events = self.server.session.events
        q = events.subscribe()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        for name, value in SECURITY_HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            self.wfile.flush()
            while not self.server.stopping.is_set():
                try:
                    item = q.get(timeout=KEEP_ALIVE_S)
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                if item is None:
                    break
                kind, data = item
                self.wfile.write(f"event: {kind}\ndata: {json.dumps(data)}\n\n".encode())
                self.wfile.flush()
        except OSError:
            pass  # the page went away
        finally:
            events.unsubscribe(q)
        self.close_connection = True


def parse_listen(text: str) -> Tuple[str, int]:
    """ADDR:PORT with a numeric address ([::1]:8000 for IPv6); 'localhost' means 127.0.0.1."""
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError(f"--listen wants ADDR:PORT, not '{text}'")
    host = host.strip("[]")
    if host == "localhost":
        host = "127.0.0.1"
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"--listen wants a numeric address, not '{host}'") from None
    if not port.isdigit() or int(port) > 65535:
        raise ValueError(f"--listen: '{port}' is not a port")
    return host, int(port)


def make_server(args: argparse.Namespace) -> ConsoleServer:
    session = Session(args.host, args.port_index, args.kbit * 1000, args.timeout, library=load_library())
    return ConsoleServer(parse_listen(args.listen), session, args.allow_host)


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="korvane-console",
        description="A local web console for a Korvane gateway: bus scan, registers, EEPROM, "
                    "digital lines, sequences and a live traffic log in the browser.")
    parser.add_argument("-H", dest="host", default="127.0.0.1", help="gateway host (default 127.0.0.1)")
    parser.add_argument("-p", dest="port_index", type=int, default=0,
                        help="port index: the gateway port is 5000 + 100 * N (default 0)")
    parser.add_argument("-b", dest="kbit", type=int, default=100, help="bus bit rate in kbit/s (default 100)")
    parser.add_argument("-t", dest="timeout", type=int, default=1000, metavar="TIMEOUT_MS", help="time-out of every wait in ms (default 1000)")
    parser.add_argument("--listen", default="127.0.0.1:0", metavar="ADDR:PORT",
                        help="where the console listens (default 127.0.0.1:0, a free loopback port)")
    parser.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                        help="a further host name the browser may use to reach the console (repeatable)")
    args = parser.parse_args(argv)
    if not 0 <= args.port_index <= 99:
        parser.error("the port index is 0 to 99")
    if not 1 <= args.kbit <= 0x7FFFFFFF // 1000:
        parser.error("-b is a bit rate in kbit/s")
    try:
        server = make_server(args)
    except LibraryNotFoundError as exc:
        print(f"korvane-console: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"korvane-console: cannot listen on {args.listen}: {exc}", file=sys.stderr)
        return 1
    except ValueError as exc:
        print(f"korvane-console: {exc}", file=sys.stderr)
        return 1
    if not server.loopback:
        print(f"korvane-console: WARNING: listening on {server.listen}, beyond loopback. "
              "Anyone who can reach this address and learns the token drives the bus; the token and all "
              "traffic cross the network unencrypted (plain HTTP).", file=sys.stderr)

    def stop(*_: object) -> None:
        # shutdown() waits for serve_forever(), which runs in this thread: ask from another.
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.session.start()
    print(f"console on {server.url}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.session.stop()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
