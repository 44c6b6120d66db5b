#!/usr/bin/env bash
# Installs the Debian packages a fresh Debian 12 machine lacks. Each stage lists its own in
# scripts/deps/<name>.txt (one or more names a line, # starts a comment).
# Usage: scripts/install-deps.sh [--check] [list...]   (default: every list)
#   --check  installs nothing: prints the missing packages and exits 1 when any are missing.
# Installing needs root; packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

check_only=
if [[ ${1:-} == --check ]]; then check_only=1; shift; fi
lists=("$@")
if ((${#lists[@]} == 0)); then
  for f in scripts/deps/*.txt; do lists+=("$(basename "$f" .txt)"); done
fi

packages=()
for l in "${lists[@]}"; do
  [[ -f scripts/deps/$l.txt ]] || { echo "install-deps: no list scripts/deps/$l.txt" >&2; exit 2; }
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done <"scripts/deps/$l.txt"
done

need_i386=
for p in "${packages[@]}"; do [[ $p == *:i386 ]] && need_i386=1; done
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [[ -n $need_i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  arch_missing=1
fi
if [[ -n $check_only ]]; then
  ((${#missing[@]})) && echo "missing: ${missing[*]}"
  ((${#missing[@]} == 0))
  exit
fi
((${#missing[@]})) || exit 0
if ((EUID != 0)); then
  echo "install-deps: missing ${missing[*]}; run as root: sudo scripts/install-deps.sh ${lists[*]}" >&2
  exit 1
fi
[[ -n ${arch_missing:-} ]] && dpkg --add-architecture i386
echo "installing: ${missing[*]}"
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
