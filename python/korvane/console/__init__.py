"""A local web console for one gateway: ``korvane-console`` or ``python3 -m korvane.console``.

The server (:mod:`korvane.console.server`) serves one static page and a small JSON API over
the standard library's HTTP server; :mod:`korvane.console.session` holds the supervised
connection and the traffic log; :mod:`korvane.console.guard` decides who may talk to it.
"""
