#!/usr/bin/env python3
"""Checks the Declare statements of a Visual Basic 6 module against the built KorvaneI2CVB6.dll.

    check_module.py OBJDUMP DLL [MODULE]     check MODULE (default: Korvane.bas beside this file)
    check_module.py --self-test OBJDUMP DLL  also show that broken copies of the module fail

Every Declare must name KorvaneI2CVB6.dll and, as its alias, a name the DLL exports. The
decorated name "_" name "@" N says how many argument bytes the function removes from the
stack, so the arguments declared must add up to N (4 bytes for anything passed ByRef, for
ByVal Long, Integer, Byte, Boolean, Single and String; 8 for ByVal Double, Currency and
Date). Each argument must also have the kind of its parameter in KorvaneI2C.h: a pointer is
passed ByRef (an int as Long, a byte buffer as Byte) or, for a text, as ByVal String; a
value ByVal As Long. Every exported function must be declared exactly once.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "include", "KorvaneI2C.h")
DLL_NAME = "KorvaneI2CVB6.dll"

BYVAL_SIZES = {"long": 4, "integer": 4, "byte": 4, "boolean": 4, "single": 4, "string": 4,
               "double": 8, "currency": 8, "date": 8}
# What a C parameter may be declared as: (passing, VB type) pairs.
C_KINDS = {
    "int": {("byval", "long")},
    "unsigned int": {("byval", "long")},
    "int *": {("byref", "long")},
    "unsigned char *": {("byref", "byte")},
    "const unsigned char *": {("byref", "byte")},
    "char *": {("byval", "string"), ("byref", "byte")},
    "const char *": {("byval", "string")},
}


def exported_names(objdump, dll):
    """The names in the DLL's export table."""
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    names, in_table = set(), False
    for line in dump.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
        elif in_table and not line.strip():
            break
        elif in_table:
            names.add(line.split("]", 1)[1].strip())
    if not names:
        raise SystemExit(f"{dll}: objdump shows no exported names")
    return names


def header_functions(path=HEADER):
    """{name: [C parameter type, ...]} of the exported functions in the public header."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    functions = {}
    for name, params in re.findall(r"KORVANE_API\s+int\s+KORVANE_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        types = []
        for param in params.split(","):
            param = " ".join(param.split())
            # Drop the parameter's name: what stays is its type.
            ctype = re.sub(r"\s*\b\w+$", "", param).strip()
            ctype = re.sub(r"\s*\*\s*", " *", ctype)
            types.append(ctype)
        functions[name] = types
    return functions


def strip_comment(line):
    """The line without a ' comment (an apostrophe outside a string)."""
    in_string = False
    for i, ch in enumerate(line):
        if ch == '"':
            in_string = not in_string
        elif ch == "'" and not in_string:
            return line[:i]
    return line


def logical_lines(path):
    """(first line number, text) of each statement, continuation lines (" _") joined."""
    with open(path, encoding="latin-1") as f:
        raw = f.read().splitlines()
    lines, current, start = [], "", 0
    for number, line in enumerate(raw, 1):
        line = strip_comment(line).rstrip()
        if not current:
            start = number
        if line.endswith(" _"):
            current += line[:-2] + " "
            continue
        current += line
        if current.strip():
            lines.append((start, " ".join(current.split())))
        current = ""
    return lines


DECLARE = re.compile(
    r'^(?:(?:Public|Private)\s+)?Declare\s+(Function|Sub)\s+(\w+)\s+Lib\s+"([^"]*)"'
    r'(?:\s+Alias\s+"([^"]*)")?\s*\((.*)\)\s*(?:As\s+(\w+))?$', re.IGNORECASE)
ARGUMENT = re.compile(r'^(?:Optional\s+)?(?:(ByVal|ByRef)\s+)?(\w+)(\(\))?(?:\s+As\s+(\w+))?$', re.IGNORECASE)


def check(module, exports, functions):
    """The problems found in the module's Declare statements, as text lines."""
    problems, declared = [], {}
    for number, line in logical_lines(module):
        m = DECLARE.match(line)
        if not m:
            if re.search(r"\bDeclare\b", line, re.IGNORECASE):
                problems.append(f"line {number}: a Declare this check cannot read: {line}")
            continue
        kind, name, lib, alias, args, result = m.groups()
        where = f"line {number} ({name})"
        if lib.lower() != DLL_NAME.lower():
            problems.append(f"{where}: Lib \"{lib}\", expected \"{DLL_NAME}\"")
        if alias is None or alias not in exports:
            problems.append(f"{where}: alias {alias!r} is not exported by {DLL_NAME}")
            continue
        plain, stack_bytes = re.fullmatch(r"_(\w+)@(\d+)", alias).groups()
        declared.setdefault(plain, []).append(number)
        if kind.lower() != "function" or (result or "").lower() != "long":
            problems.append(f"{where}: must be a Function ... As Long (the result is a 32-bit integer)")
        params = functions.get(plain)
        if params is None:
            problems.append(f"{where}: {plain} is not in KorvaneI2C.h")
            continue
        arguments = [a.strip() for a in args.split(",")] if args.strip() else []
        total = 0
        for i, argument in enumerate(arguments):
            a = ARGUMENT.match(argument)
            if not a:
                problems.append(f"{where}: cannot read argument {argument!r}")
                continue
            passing, arg_name, array, vb_type = a.groups()
            passing = (passing or "ByRef").lower()  # VB passes ByRef unless told otherwise
            vb_type = (vb_type or "Variant").lower()
            if array:
                problems.append(f"{where}: {arg_name}() passes an array descriptor; pass the first element")
            if passing == "byref":
                total += 4
            elif vb_type in BYVAL_SIZES:
                total += BYVAL_SIZES[vb_type]
            else:
                problems.append(f"{where}: ByVal {arg_name} As {vb_type} has no fixed size on the stack")
            if i < len(params) and (passing, vb_type) not in C_KINDS.get(params[i], set()):
                problems.append(f"{where}: {passing} {arg_name} As {vb_type} does not fit the C parameter "
                                f"'{params[i]}'")
        if total != int(stack_bytes):
            problems.append(f"{where}: the arguments take {total} bytes, {alias} removes {stack_bytes}")
        if len(arguments) != len(params):
            problems.append(f"{where}: {len(arguments)} arguments, KorvaneI2C.h has {len(params)}")
    for plain in sorted(functions):
        lines = declared.get(plain, [])
        if len(lines) != 1:
            problems.append(f"{plain}: declared {len(lines)} times" + (f" (lines {lines})" if lines else ""))
    return problems


def run_check(module, exports, functions, quiet=False):
    problems = check(module, exports, functions)
    if not quiet:
        for p in problems:
            print(f"{os.path.basename(module)}: {p}", file=sys.stderr)
    return problems


# Broken copies of the module, each with the fault that the check must report: (what,
# text to replace, replacement, words that the report must contain).
MUTATIONS = [
    ("alias with the wrong byte count", '"_I2CRead@16"', '"_I2CRead@20"', "not exported"),
    ("alias without decoration", '"_I2CReset@4"', '"I2CReset"', "not exported"),
    ("an argument dropped", "ByVal SlaveAddress As Long, Buffer As Byte, ByVal Length As Long) As Long",
     "ByVal SlaveAddress As Long, Buffer As Byte) As Long", "take 12 bytes"),
    ("a Long widened to Double", "ByVal Offset As Long, Buffer As Byte, _\n     ByVal Length As Long, ByVal Mode As Long, ByVal PollLimit",
     "ByVal Offset As Double, Buffer As Byte, _\n     ByVal Length As Long, ByVal Mode As Long, ByVal PollLimit", "take 32 bytes"),
    ("the handle passed ByRef", '"_I2CCloseDevice@4" _\n    (ByVal Handle As Long)',
     '"_I2CCloseDevice@4" _\n    (Handle As Long)', "does not fit"),
    ("a text buffer passed ByRef String", '"_I2CErrorMessage@12" _\n    (ByVal Code As Long, ByVal Buffer As String',
     '"_I2CErrorMessage@12" _\n    (ByVal Code As Long, Buffer As String', "does not fit"),
    ("a buffer passed as an array", "(ByVal Handle As Long, Record As Byte)", "(ByVal Handle As Long, Record() As Byte)",
     "array descriptor"),
    ("a function left out", 'Public Declare Function I2CRAWStop Lib', "Private Function Unused_I2CRAWStop Lib",
     "I2CRAWStop: declared 0 times"),
]


def self_test(module, exports, functions):
    """The module passes, and every broken copy of it fails with the expected report."""
    failed = 0
    if run_check(module, exports, functions):
        print("self-test: the module itself does not pass", file=sys.stderr)
        return 1
    with open(module, encoding="latin-1") as f:
        original = f.read().replace("\r\n", "\n")
    work = tempfile.mkdtemp(prefix="vb6-check-")
    try:
        for what, old, new, expected in MUTATIONS:
            if original.count(old) != 1:
                print(f"self-test: '{what}': the text to break is not in the module once", file=sys.stderr)
                failed += 1
                continue
            copy = os.path.join(work, "Korvane.bas")
            with open(copy, "w", encoding="latin-1") as f:
                f.write(original.replace(old, new))
            problems = run_check(copy, exports, functions, quiet=True)
            if any(expected in p for p in problems):
                print(f"self-test: {what}: refused ({problems[0]})")
            else:
                print(f"self-test: {what}: not refused as expected ('{expected}'): {problems}", file=sys.stderr)
                failed += 1
    finally:
        shutil.rmtree(work)
    return 1 if failed else 0


def main(argv):
    args = list(argv[1:])
    testing = bool(args) and args[0] == "--self-test"
    if testing:
        args.pop(0)
    if len(args) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    objdump, dll = args[0], args[1]
    module = args[2] if len(args) == 3 else os.path.join(HERE, "Korvane.bas")
    exports = exported_names(objdump, dll)
    functions = header_functions()
    if len(functions) != 20:
        print(f"KorvaneI2C.h: found {len(functions)} exported functions, expected 20", file=sys.stderr)
        return 1
    if run_check(module, exports, functions):
        return 1
    print(f"{os.path.basename(module)}: {len(functions)} Declare statements match the exports of "
          f"{os.path.basename(dll)} and the parameters of KorvaneI2C.h")
    return self_test(module, exports, functions) if testing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
