"""Runs Debian's tshark with the dissector and returns its per-frame field values."""
import os
import subprocess
from pathlib import Path

DISSECTOR = Path(__file__).resolve().parents[1] / "korvane.lua"
AGGREGATOR = "|"


def tshark(*args):
    """tshark with the dissector loaded; returns stdout and stderr, fails on a non-zero exit."""
    # -G must come first on tshark's command line.
    lead = list(args[:2]) if args[:1] == ("-G",) else []
    cmd = ["tshark", *lead, "-X", "lua_script:" + str(DISSECTOR), *args[len(lead):]]
    done = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=300,
                          env=dict(os.environ, LC_ALL="C"))
    if done.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (" ".join(cmd), done.returncode, done.stderr))
    return done.stdout, done.stderr


def frames(capture, fields, *options):
    """{frame number: {field: [values]}} for the frames the display filter keeps.

    A field that occurs once per telegram gives one value per telegram of the frame, in
    stream order; one that is absent gives an empty list.
    """
    args = ["-r", str(capture), *options, "-T", "fields", "-E", "separator=/t",
            "-E", "aggregator=" + AGGREGATOR, "-E", "occurrence=a", "-e", "frame.number"]
    for field in fields:
        args += ["-e", field]
    out, _ = tshark(*args)
    result = {}
    for line in out.splitlines():
        cells = line.split("\t")
        cells += [""] * (len(fields) + 1 - len(cells))
        result[int(cells[0])] = {f: (c.split(AGGREGATOR) if c else []) for f, c in zip(fields, cells[1:])}
    return result


def dissector_loaded():
    """True when tshark knows the dissector's fields (Lua may be switched off, for example
    for the superuser by run_user_scripts_when_superuser = false in Wireshark's init.lua)."""
    out, _ = tshark("-G", "protocols")
    return any(line.split("\t")[-1:] == ["korvane"] for line in out.splitlines())
