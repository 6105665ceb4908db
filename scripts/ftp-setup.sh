#!/usr/bin/env bash
# Starts the FTP and SFTP servers the remote-browser tests talk to, on loopback only:
#   127.0.0.1:2121  vsftpd, plain FTP and explicit TLS (AUTH TLS), passive ports 40000-40199,
#                   certificate for localhost/127.0.0.1 signed by $DIR/ca.pem
#   127.0.0.1:2123  a second vsftpd with a self-signed certificate ($DIR/selfsigned.pem) that
#                   no trust store holds, passive ports 40200-40299: the server whose
#                   certificate the user is asked about
#   127.0.0.1:2222  OpenSSH sshd with its own config and host key (never the machine's port 22)
# Test user: corvanftp, password and key as written to $DIR/credentials (mode 0600).
# $DIR/host_ed25519.pub is the server's host key, for tests that pre-trust it.
# Idempotent: a server that already answers is left running.
set -euo pipefail

DIR=/etc/corvan-ftp-test
USER_NAME=corvanftp
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

$SUDO mkdir -p "$DIR" /var/run/vsftpd/empty /run/sshd
$SUDO chmod 0755 "$DIR"

# 1. The local test user, with a password kept beside the configs (never in the scripts).
if [ ! -s "$DIR/credentials" ]; then
  PASS=$(openssl rand -hex 12)
  printf 'user=%s\npassword=%s\n' "$USER_NAME" "$PASS" | $SUDO tee "$DIR/credentials" >/dev/null
fi
$SUDO chmod 0644 "$DIR/credentials"
PASS=$(sed -n 's/^password=//p' "$DIR/credentials")
if ! id "$USER_NAME" >/dev/null 2>&1; then
  $SUDO useradd -m -s /bin/bash "$USER_NAME"
fi
echo "$USER_NAME:$PASS" | $SUDO chpasswd
HOME_DIR=$(getent passwd "$USER_NAME" | cut -d: -f6)
$SUDO chmod 0755 "$HOME_DIR"

# 2. Test CA and server certificate for vsftpd.
if [ ! -s "$DIR/server.pem" ]; then
  $SUDO openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Corvan FTP Test CA" \
    -keyout "$DIR/ca.key" -out "$DIR/ca.pem" >/dev/null 2>&1
  $SUDO openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$DIR/server.key" -out "$DIR/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' | $SUDO tee "$DIR/san.ext" >/dev/null
  $SUDO openssl x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" -CAcreateserial \
    -days 3650 -extfile "$DIR/san.ext" -out "$DIR/server.pem" >/dev/null 2>&1
  $SUDO chmod 0600 "$DIR/server.key" "$DIR/ca.key"
fi

# 3. vsftpd on 127.0.0.1:2121.
$SUDO tee "$DIR/vsftpd.conf" >/dev/null <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=2121
background=YES
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=NO
pam_service_name=vsftpd
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=40000
pasv_max_port=40199
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
utf8_filesystem=YES
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$DIR/server.pem
rsa_private_key_file=$DIR/server.key
vsftpd_log_file=/tmp/corvan-vsftpd.log
xferlog_enable=NO
CONF
if ! (exec 3<>/dev/tcp/127.0.0.1/2121) 2>/dev/null; then
  $SUDO /usr/sbin/vsftpd "$DIR/vsftpd.conf" >/tmp/corvan-vsftpd.out 2>&1 </dev/null
fi

# 3b. A second vsftpd on 127.0.0.1:2123 with a self-signed certificate of its own.
if [ ! -s "$DIR/selfsigned.pem" ]; then
  $SUDO openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$DIR/selfsigned.key" -out "$DIR/selfsigned.pem" >/dev/null 2>&1
  $SUDO chmod 0600 "$DIR/selfsigned.key"
fi
sed -e 's/^listen_port=2121$/listen_port=2123/' -e 's/^pasv_min_port=40000$/pasv_min_port=40200/' \
    -e 's/^pasv_max_port=40199$/pasv_max_port=40299/' \
    -e "s|^rsa_cert_file=.*|rsa_cert_file=$DIR/selfsigned.pem|" \
    -e "s|^rsa_private_key_file=.*|rsa_private_key_file=$DIR/selfsigned.key|" \
    -e 's|^vsftpd_log_file=.*|vsftpd_log_file=/tmp/corvan-vsftpd-selfsigned.log|' \
    "$DIR/vsftpd.conf" | $SUDO tee "$DIR/vsftpd-selfsigned.conf" >/dev/null
if ! (exec 3<>/dev/tcp/127.0.0.1/2123) 2>/dev/null; then
  $SUDO /usr/sbin/vsftpd "$DIR/vsftpd-selfsigned.conf" >/tmp/corvan-vsftpd-selfsigned.out 2>&1 </dev/null
fi

# 4. sshd on 127.0.0.1:2222 with its own host key and config; the user's key is trusted.
[ -s "$DIR/host_ed25519" ] || $SUDO ssh-keygen -q -t ed25519 -N '' -f "$DIR/host_ed25519"
[ -s "$DIR/client_ed25519" ] || $SUDO ssh-keygen -q -t ed25519 -N '' -f "$DIR/client_ed25519"
$SUDO chmod 0644 "$DIR/client_ed25519"   # test key, read by the test programs
$SUDO mkdir -p "$HOME_DIR/.ssh"
$SUDO cp "$DIR/client_ed25519.pub" "$HOME_DIR/.ssh/authorized_keys"
$SUDO chown -R "$USER_NAME:" "$HOME_DIR/.ssh"
$SUDO chmod 0700 "$HOME_DIR/.ssh"
$SUDO tee "$DIR/sshd_config" >/dev/null <<CONF
Port 2222
ListenAddress 127.0.0.1
HostKey $DIR/host_ed25519
PidFile $DIR/sshd.pid
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
UsePAM no
PermitRootLogin no
AllowUsers $USER_NAME
MaxStartups 100:30:200
MaxSessions 50
Subsystem sftp internal-sftp
CONF
if ! (exec 3<>/dev/tcp/127.0.0.1/2222) 2>/dev/null; then
  $SUDO /usr/sbin/sshd -f "$DIR/sshd_config" -E /tmp/corvan-sshd.log </dev/null
fi

for port in 2121 2123 2222; do
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || { echo "server on port $port did not start" >&2; exit 1; }
done
