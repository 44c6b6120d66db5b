"""korvane-console refuses every request that lacks its token or comes through a foreign Host
or Origin, before anything reaches the bus. Plain HTTP over loopback against the console
on a real simulator; the digital lines, read with korvane-i2c, show whether a refused
request did anything."""

from __future__ import annotations

import http.client
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]

# The simulator fixture of the Python package's tests: a korvane-gwsim on a free port index.
_spec = importlib.util.spec_from_file_location("korvane_python_conftest", ROOT / "python" / "tests" / "conftest.py")
_conftest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_conftest)
Simulator = _conftest.Simulator


def env(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (scripts/stages/console.sh sets it)")
    return value


class Console:
    def __init__(self, port_index: int) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "korvane.console", "-p", str(port_index)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PYTHONPATH": str(ROOT / "python"), "PYTHONDONTWRITEBYTECODE": "1"})
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline().strip()
        match = re.fullmatch(r"console on http://127\.0\.0\.1:(\d+)/\?token=([\w-]+)", line)
        assert match, f"first line: {line!r}; stderr: {self.proc.stderr.read() if self.proc.poll() is not None else ''}"
        self.port = int(match.group(1))
        self.token = match.group(2)

    def request(self, method: str, path: str, headers: Dict[str, str], body: bytes = b"") -> Tuple[int, Dict[str, str], bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body or None, headers=headers)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def stop(self) -> None:
        Simulator._stop(self.proc, [])  # by its PID: terminate, wait, kill if it hangs


@pytest.fixture(scope="module")
def sim() -> Iterator[Simulator]:
    started = Simulator(env("KORVANE_GWSIM"), [])
    yield started
    started.stop()


@pytest.fixture(scope="module")
def console(sim: Simulator) -> Iterator[Console]:
    env("KORVANE_LIBRARY")
    started = Console(sim.port_index)
    yield started
    started.stop()


def gpio(sim: Simulator, *value: str) -> str:
    return subprocess.run([env("KORVANE_I2C"), "-p", str(sim.port_index), "gpio", *value], check=True,
                          capture_output=True, text=True).stdout.strip()


TOGGLE = ("POST", "/api/lines/toggle", b'{"line": 5}')

# name, (method, path, body), headers ({port}, {other} = port + 1 and {token} filled in), status
REFUSED = [
    ("no token", ("GET", "/api/state", b""), {}, 401),
    ("wrong token", ("GET", "/api/state?token=x{token}", b""), {}, 401),
    ("token of another console in the cookie", ("GET", "/api/state", b""),
     {"Cookie": "korvane_console_{other}={token}"}, 401),
    ("no token on an action", TOGGLE, {"Content-Type": "application/json"}, 401),
    ("foreign Host: DNS rebinding", ("GET", "/?token={token}", b""), {"Host": "attacker.example:{port}"}, 403),
    ("foreign Host on an action", TOGGLE, {"Host": "attacker.example:{port}", "X-Console-Token": "{token}",
                                           "Content-Type": "application/json"}, 403),
    ("own address, other port", ("GET", "/api/state", b""), {"Host": "127.0.0.1:{other}", "X-Console-Token": "{token}"}, 403),
    ("no Host", ("GET", "/api/state", b""), {"Host": "", "X-Console-Token": "{token}"}, 403),
    ("foreign Origin: cross-site request", TOGGLE, {"Origin": "http://attacker.example", "X-Console-Token": "{token}",
                                                    "Content-Type": "application/json"}, 403),
    ("Origin null", TOGGLE, {"Origin": "null", "X-Console-Token": "{token}", "Content-Type": "application/json"}, 403),
    ("Origin on another port", TOGGLE, {"Origin": "http://127.0.0.1:{other}", "X-Console-Token": "{token}",
                                        "Content-Type": "application/json"}, 403),
    ("https Origin", TOGGLE, {"Origin": "https://127.0.0.1:{port}", "X-Console-Token": "{token}",
                              "Content-Type": "application/json"}, 403),
    ("cross-site fetch", TOGGLE, {"Sec-Fetch-Site": "cross-site", "Cookie": "korvane_console_{port}={token}",
                                  "Content-Type": "application/json"}, 403),
    ("form post", TOGGLE, {"X-Console-Token": "{token}", "Content-Type": "text/plain"}, 415),
]


def fill(headers: Dict[str, str], console: Console) -> Dict[str, str]:
    values = {"port": console.port, "other": console.port + 1, "token": console.token}
    return {k: v.format(**values) for k, v in headers.items()}


def test_refused_requests_never_reach_the_bus(console: Console, sim: Simulator) -> None:
    before = gpio(sim)
    for name, (method, path, body), headers, status in REFUSED:
        got, _, text = console.request(method, path.format(token=console.token), fill(headers, console), body)
        assert got == status, f"{name}: {got} {text!r}"
        assert console.token.encode() not in text, name
    assert gpio(sim) == before, "a refused request changed the lines"
    # The same action with the token through the console's own name and origin is served.
    got, _, text = console.request(*TOGGLE[:2], fill({"Host": "localhost:{port}", "Origin": "http://localhost:{port}",
                                                      "X-Console-Token": "{token}",
                                                      "Content-Type": "application/json"}, console), TOGGLE[2])
    assert got == 200, text
    assert int(gpio(sim).split()[-1], 16) == int(before.split()[-1], 16) ^ (1 << 5)


def test_the_page_loaded_with_the_token_sets_a_cookie_that_admits_later_requests(console: Console) -> None:
    status, headers, page = console.request("GET", f"/?token={console.token}", {"Sec-Fetch-Site": "none"})
    assert status == 200 and b"<title>Korvane console</title>" in page
    cookie = headers["Set-Cookie"]
    assert cookie.startswith(f"korvane_console_{console.port}={console.token};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    pair = cookie.split(";")[0]
    for path in ("/static/console.js", "/api/state"):
        status, _, _ = console.request("GET", path, {"Cookie": pair, "Host": f"[::1]:{console.port}"})
        assert status == 200, path


NAMESPACE_SETUP = ("ip link set lo up && ip link add v0 type veth peer name v1 && "
                   "ip addr add 10.99.0.1/24 dev v0 && ip link set v0 up && exec \"$@\"")


def test_listening_beyond_loopback_is_stated() -> None:
    # A private network namespace with one non-loopback address: the console binds it, and
    # nothing is sent anywhere.
    probe = subprocess.run(["unshare", "-n", "sh", "-c", NAMESPACE_SETUP, "sh", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private network namespace here: {probe.stderr.strip()}")
    env("KORVANE_LIBRARY")
    proc = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", NAMESPACE_SETUP, "sh", sys.executable, "-m", "korvane.console",
         "--listen", "10.99.0.1:0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "python"), "PYTHONDONTWRITEBYTECODE": "1"})
    try:
        assert proc.stdout is not None and proc.stderr is not None
        line = proc.stdout.readline().strip()
        assert re.fullmatch(r"console on http://10\.99\.0\.1:\d+/\?token=[\w-]+", line), line
        warning = proc.stderr.readline()
        assert "WARNING: listening on 10.99.0.1:" in warning and "beyond loopback" in warning, warning
    finally:
        Simulator._stop(proc, [])
