#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but
# only those that are missing, so a second run costs a few dpkg look-ups.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  tmux curl tree ripgrep cmark-gfm clang libclang-rt-14-dev clang-format
)
if [ "${1:-}" = "--fuzz" ]; then
  packages=(clang-16 libclang-rt-16-dev)
elif [ "${1:-}" = "--runtime" ]; then
  packages=(build-essential cmake ninja-build pkg-config
    libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
    libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libfmt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
