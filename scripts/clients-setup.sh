#!/usr/bin/env bash
# Starts the download tools the remote-client tests talk to, on loopback, each with its
# own configuration and folders below one folder this script owns. Idempotent.
#   127.0.0.1:16789  NZBGet daemon, JSON-RPC at /jsonrpc, user corvan / corvan-test,
#                    news server INN (scripts/inn-setup.sh) over TLS with login on port 563:
#                    on port 119 innd takes localhost for a feeding peer and refuses reader
#                    commands from clients that do not ask for MODE READER, as NZBGet does not
#   127.0.0.1:18080  qbittorrent-nox Web API (v2), user corvan / corvan-test; no DHT, PeX,
#                    LSD or port forwarding, listening on loopback only
# Output of the servers goes to files in the folder; nothing is printed on success.
set -euo pipefail

ROOT=${CORVAN_CLIENTS_DIR:-/var/tmp/corvan-clients}
USER_NAME=corvan
PASSWORD=corvan-test
NZBGET_PORT=16789
QBT_PORT=18080

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {  # wait_port port what: up to 30 s for the port to accept connections
  for _ in $(seq 1 300); do port_open "$1" && return 0; sleep 0.1; done
  echo "clients-setup: $2 did not start on 127.0.0.1:$1" >&2
  return 1
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

mkdir -p "$ROOT"
chmod 0700 "$ROOT"

# --- NZBGet ------------------------------------------------------------------------
NZB_DIR="$ROOT/nzbget"
mkdir -p "$NZB_DIR"/{dst,inter,nzb,queue,tmp,scripts}
# The test CA of INN's TLS port (its folder is readable by the news user only).
$SUDO cat /etc/news/corvan-test/ca.pem > "$NZB_DIR/inn-ca.pem"
cat > "$NZB_DIR/nzbget.conf" <<CONF
MainDir=$NZB_DIR
DestDir=$NZB_DIR/dst
InterDir=$NZB_DIR/inter
NzbDir=$NZB_DIR/nzb
QueueDir=$NZB_DIR/queue
TempDir=$NZB_DIR/tmp
ScriptDir=$NZB_DIR/scripts
LockFile=$NZB_DIR/nzbget.lock
LogFile=$NZB_DIR/nzbget.log
WebDir=/usr/share/nzbget/webui
ConfigTemplate=/usr/share/nzbget/webui/nzbget.conf
ControlIP=127.0.0.1
ControlPort=$NZBGET_PORT
ControlUsername=$USER_NAME
ControlPassword=$PASSWORD
RestrictedUsername=
AddUsername=
SecureControl=no
FormAuth=no
DaemonUsername=$(id -un)
UMask=0077
NzbDirInterval=0
UpdateCheck=none
DiskSpace=0
Server1.Active=yes
Server1.Name=inn
Server1.Level=0
Server1.Host=localhost
Server1.Port=563
Server1.Username=corvan
Server1.Password=corvan-test
Server1.Encryption=yes
CertStore=$NZB_DIR/inn-ca.pem
CertCheck=yes
Server1.Connections=2
ParCheck=auto
ParRepair=yes
Unpack=yes
UnpackCleanupDisk=yes
SevenZipCmd=$(command -v 7zz || echo 7z)
UnrarCmd=unrar
WriteLog=append
CONF
chmod 0600 "$NZB_DIR/nzbget.conf"
# A running daemon started from another configuration is stopped first.
sum=$(sha256sum "$NZB_DIR/nzbget.conf" | cut -d' ' -f1)
if port_open "$NZBGET_PORT" && [ "$(cat "$NZB_DIR/conf.sum" 2>/dev/null)" != "$sum" ]; then
  nzbget -c "$NZB_DIR/nzbget.conf" -Q >/dev/null 2>&1 || true
  # Gone when the port is closed and the lock file removed.
  for _ in $(seq 1 300); do
    port_open "$NZBGET_PORT" || [ -e "$NZB_DIR/nzbget.lock" ] || break
    sleep 0.1
  done
fi
echo "$sum" > "$NZB_DIR/conf.sum"
if ! port_open "$NZBGET_PORT"; then
  nzbget -c "$NZB_DIR/nzbget.conf" -D >"$NZB_DIR/daemon.out" 2>&1 </dev/null
  wait_port "$NZBGET_PORT" NZBGet
fi

# --- qBittorrent -------------------------------------------------------------------
QBT_DIR="$ROOT/qbittorrent"
QBT_CONF="$QBT_DIR/qBittorrent/config/qBittorrent.conf"
mkdir -p "$(dirname "$QBT_CONF")" "$QBT_DIR/downloads"
if ! port_open "$QBT_PORT"; then
  # The Web UI keeps its password as PBKDF2-HMAC-SHA512 (100000 rounds, 16-byte salt).
  hash=$(python3 - "$PASSWORD" <<'PY'
import base64, hashlib, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha512", sys.argv[1].encode(), salt, 100000, 64)
print(base64.b64encode(salt).decode() + ":" + base64.b64encode(key).decode())
PY
)
  cat > "$QBT_CONF" <<CONF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\DHTEnabled=false
Session\LSDEnabled=false
Session\PeXEnabled=false
Session\Interface=lo
Session\InterfaceName=lo
Session\InterfaceAddress=127.0.0.1
Session\DefaultSavePath=$QBT_DIR/downloads
Session\Port=0

[Network]
PortForwardingEnabled=false

[Preferences]
WebUI\Address=127.0.0.1
WebUI\Port=$QBT_PORT
WebUI\Username=$USER_NAME
WebUI\Password_PBKDF2="@ByteArray($hash)"
WebUI\LocalHostAuth=true
WebUI\UseUPnP=false
WebUI\CSRFProtection=true
WebUI\HostHeaderValidation=true
General\Locale=en
CONF
  chmod 0600 "$QBT_CONF"
  qbittorrent-nox --profile="$QBT_DIR" --webui-port="$QBT_PORT" -d >"$QBT_DIR/daemon.out" 2>&1 </dev/null
  wait_port "$QBT_PORT" qBittorrent
fi
