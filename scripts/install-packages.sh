#!/usr/bin/env bash
# Installs the Debian packages named in the given list files, asking apt only when one is missing.
set -euo pipefail
packages=()
for list in "$@"; do
  while read -r name; do
    [ -n "$name" ] && packages+=("$name")
  done <"$list"
done
missing=()
for name in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
