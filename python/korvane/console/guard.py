"""Who may talk to the console: the holder of its token, through its own host name.

A request passes when
- its Host header is one of the console's own names (a page on another site that points a
  name of its own at this address, DNS rebinding, arrives with that foreign name);
- its Origin header, when the browser sends one, is the console's own origin, and
  Sec-Fetch-Site, when sent, does not say cross-site (cross-site requests and forms);
- it carries the token: as the ``token`` query parameter, the ``X-Console-Token`` header or
  the cookie the console sets when the page is loaded with the token.
"""

from __future__ import annotations

import hmac
import ipaddress
import secrets
import socket
from typing import Iterable, Mapping, Optional, Set, Tuple

__all__ = ["Guard", "is_loopback", "host_names"]

TOKEN_HEADER = "X-Console-Token"


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def _with_port(name: str, port: int) -> str:
    return f"[{name}]:{port}" if ":" in name else f"{name}:{port}"


def host_names(address: str, port: int, extra: Iterable[str] = ()) -> Set[str]:
    """The Host header values that name this console: the loopback names always; the listen
    address itself; for a wildcard address this machine's own names and addresses; and
    *extra* names given by the user."""
    names = {"127.0.0.1", "localhost", "::1"}
    names.update(extra)
    if ipaddress.ip_address(address).is_unspecified:
        own = {socket.gethostname(), socket.getfqdn()}
        for name in list(own):
            try:
                own.update(info[4][0] for info in socket.getaddrinfo(name, None))
            except OSError:
                pass
        names.update(own)
    else:
        names.add(address)
    return {_with_port(n.lower(), port) for n in names if n}


class Guard:
    """Checks every request before it is served; see the module text for the rules."""

    def __init__(self, hosts: Set[str], port: int, token: Optional[str] = None) -> None:
        self.token = token or secrets.token_urlsafe(24)
        self.hosts = {h.lower() for h in hosts}
        self.origins = {f"http://{h}" for h in self.hosts}
        # The port is part of the name: cookies are shared by every port of a host, and two
        # consoles side by side must not overwrite each other's.
        self.cookie_name = f"korvane_console_{port}"

    def has_token(self, value: Optional[str]) -> bool:
        return value is not None and hmac.compare_digest(value.encode(), self.token.encode())

    def check(self, headers: Mapping[str, str], query_token: Optional[str],
              cookies: Mapping[str, str]) -> Optional[Tuple[int, str]]:
        """None when the request may pass, else (HTTP status, reason)."""
        host = (headers.get("Host") or "").strip().lower()
        if host not in self.hosts:
            return 403, f"refused: Host '{host}' is not this console's"
        origin = headers.get("Origin")
        if origin is not None and origin.strip().lower() not in self.origins:
            return 403, f"refused: Origin '{origin}' is not this console's"
        site = headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            return 403, f"refused: a {site} request"
        if not any(self.has_token(t) for t in (query_token, headers.get(TOKEN_HEADER), cookies.get(self.cookie_name))):
            return 401, "refused: the console's token is missing or wrong (open the URL it printed)"
        return None
