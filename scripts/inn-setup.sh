#!/usr/bin/env bash
# Installs, configures and starts an INN 2 news server on loopback for the tests.
#   127.0.0.1:119  plain NNTP, reading and posting from localhost without login
#   127.0.0.1:563  NNTP over TLS, AUTHINFO required (user corvan, password corvan-test),
#                  certificate for "localhost"/127.0.0.1 signed by /etc/news/corvan-test/ca.pem
# Groups: alt.binaries.test, alt.binaries.corvan, alt.binaries.boneless (the default group
# of backups and uploads). Idempotent: safe to run again.
set -euo pipefail

NEWSBIN=/usr/lib/news/bin
CONF=/etc/news/inn.conf
TESTDIR=/etc/news/corvan-test
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

set_conf() {  # set_conf key value: replace or append "key: value" in inn.conf
  local key=$1 value=$2
  if $SUDO grep -qE "^#?${key}:" "$CONF"; then
    $SUDO sed -i -E "s|^#?${key}:.*|${key}: ${value}|" "$CONF"
  else
    echo "${key}: ${value}" | $SUDO tee -a "$CONF" >/dev/null
  fi
}

# 1. Install. The package refuses to configure without domain and pathhost, so a minimal
#    inn.conf goes first; afterwards the package's full default file replaces it.
if ! dpkg -s inn2 2>/dev/null | grep -q '^Status: install ok installed'; then
  $SUDO mkdir -p /etc/news
  if [ ! -s "$CONF" ] || ! grep -q '^hismethod' "$CONF"; then
    printf 'domain: corvan.test\npathhost: news.corvan.test\n' | $SUDO tee "$CONF" >/dev/null
  fi
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o Dpkg::Options::=--force-confold inn2 \
    >/tmp/corvan-inn-install.log 2>&1 || true
  if [ -f "$CONF.dpkg-dist" ] && ! grep -q '^hismethod' "$CONF"; then
    $SUDO cp "$CONF.dpkg-dist" "$CONF"
  fi
  set_conf domain corvan.test
  set_conf pathhost news.corvan.test
  DEBIAN_FRONTEND=noninteractive $SUDO dpkg --configure -a >>/tmp/corvan-inn-install.log 2>&1 || true
  dpkg -s inn2 | grep -q '^Status: install ok installed' || { cat /tmp/corvan-inn-install.log; exit 1; }
fi

# 2. Test certificates (CA + server certificate for localhost / 127.0.0.1).
if [ ! -f "$TESTDIR/server.pem" ]; then
  $SUDO mkdir -p "$TESTDIR"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Corvan Test CA" \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$tmp/ext.cnf"
  openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 3650 -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
  $SUDO cp "$tmp/ca.pem" "$tmp/ca.key" "$tmp/server.pem" "$tmp/server.key" "$TESTDIR/"
  rm -rf "$tmp"
fi
$SUDO chown -R news:news "$TESTDIR"
$SUDO chmod 0750 "$TESTDIR"
$SUDO chmod 0600 "$TESTDIR/server.key" "$TESTDIR/ca.key"
$SUDO chmod 0644 "$TESTDIR/ca.pem" "$TESTDIR/server.pem"

# Reader account for AUTHINFO (ckpasswd -f reads "user:crypt-hash" lines).
hash=$(openssl passwd -6 corvan-test)
echo "corvan:${hash}" | $SUDO tee "$TESTDIR/newsusers" >/dev/null
$SUDO chown news:news "$TESTDIR/newsusers"
$SUDO chmod 0600 "$TESTDIR/newsusers"

# 3. Server settings.
set_conf bindaddress 127.0.0.1
set_conf maxartsize 4000000
set_conf localmaxartsize 4000000
# Tests run many connections in parallel on a busy machine: no load-average refusals.
set_conf nnrpdloadlimit 0
set_conf doinnwatch false
set_conf maxconnections 500
set_conf tlscertfile "$TESTDIR/server.pem"
set_conf tlskeyfile "$TESTDIR/server.key"
set_conf tlscafile "$TESTDIR/ca.pem"

# Auth and access groups are matched bottom-up: encrypted connections must log in,
# plain connections from localhost get full access without a login.
$SUDO tee /etc/news/readers.conf >/dev/null <<READERS
auth "localhost" {
    hosts: "localhost, 127.0.0.1, ::1, stdin"
    default: "<localhost>"
}
auth "tls-users" {
    hosts: "*"
    require_encryption: true
    auth: "ckpasswd -f $TESTDIR/newsusers"
    default: "<unauthenticated>"
}
access "everyone" {
    users: "*"
    newsgroups: "*"
    access: RPA
}
access "unauthenticated" {
    users: "<unauthenticated>"
    newsgroups: "!*"
}
READERS

# 4. Start innd (plain 119) and nnrpd over TLS (563).
if ! $SUDO su news -s /bin/sh -c "$NEWSBIN/ctlinnd mode" >/dev/null 2>&1; then
  $SUDO su news -s /bin/sh -c "$NEWSBIN/rc.news start" >/dev/null 2>&1 </dev/null || true
fi
for _ in $(seq 1 50); do
  $SUDO su news -s /bin/sh -c "$NEWSBIN/ctlinnd mode" >/dev/null 2>&1 && break
  sleep 0.2
done
# A server that throttled itself earlier (a full disk: "Permission denied writing SMstore file")
# stays throttled until told to go on.
if $SUDO su news -s /bin/sh -c "$NEWSBIN/ctlinnd mode" 2>/dev/null | grep -qiE '^Server (throttled|paused)'; then
  $SUDO su news -s /bin/sh -c "$NEWSBIN/ctlinnd go ''" >/dev/null 2>&1 || true
fi
if ! (exec 3<>/dev/tcp/127.0.0.1/563) 2>/dev/null; then
  $SUDO "$NEWSBIN/nnrpd" -D -b 127.0.0.1 -p 563 -S </dev/null >/dev/null 2>&1 || true
fi

for group in alt.binaries.test alt.binaries.corvan alt.binaries.boneless; do
  if ! grep -q "^${group} " /var/lib/news/active 2>/dev/null; then
    $SUDO su news -s /bin/sh -c "$NEWSBIN/ctlinnd newgroup $group y" >/dev/null
  fi
done

# 5. Wait until both ports answer.
for port in 119 563; do
  ok=0
  for _ in $(seq 1 50); do
    if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then ok=1; break; fi
    sleep 0.2
  done
  [ "$ok" = 1 ] || { echo "INN does not answer on 127.0.0.1:$port" >&2; exit 1; }
done
echo "INN is running on 127.0.0.1:119 (plain) and 127.0.0.1:563 (TLS)."
