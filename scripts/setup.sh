#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Idempotent.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev qt6-translations-l10n
  libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  7zip par2 openvpn wireguard-go wireguard-tools
  xvfb libx11-dev imagemagick xdotool fonts-noto-color-emoji
  python3-aiosmtpd
  nzbget qbittorrent-nox python3
  vsftpd openssh-server openssh-client
  openbox
  iproute2
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
