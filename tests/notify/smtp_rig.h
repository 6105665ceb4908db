/*
 * Starts a Python mail server for a test and makes the mails it receives readable as JSON. The
 * constructor writes the certificate and the script into a scratch folder, starts the child and
 * blocks until it has printed its ports, so a test can connect at once. Mails come back through
 * the same folder: the script writes one file per message and mail() reads it. The destructor
 * closes the pipe to the child, waits for it to end and kills it if it doesn't.
 */
#pragma once

// A real SMTP server (Debian's python3-aiosmtpd) started by the test as a child process on
// three loopback ports: STARTTLS with AUTH, implicit TLS with AUTH, and plain with AUTH
// offered (to check that the client refuses it). Certificates are made by the test; every
// delivered message is parsed by Python's email package and written as mail-<n>.json
// (envelope, TLS/AUTH state, headers and the decoded MIME parts). The server ends when
// the test closes its standard input.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "core/system/json.h"
#include "support/fake_nntp_server.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

// The message counter is shared by the three servers, so numbers run on across the ports. Each
// record is written under a temporary name and renamed before the 250 reply, so a client that has
// its reply finds the whole file. The port line is printed after all servers have started.
inline const char* SMTP_SCRIPT = R"PY(
import asyncio, email, email.policy, json, os, socket, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

out = sys.argv[1]
count = [0]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        parts = []
        for part in msg.walk():
            if part.is_multipart():
                parts.append({"type": part.get_content_type(), "text": ""})
            else:
                parts.append({"type": part.get_content_type(), "text": part.get_content()})
        rec = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
               "tls": server.transport.get_extra_info("ssl_object") is not None, "auth": bool(session.authenticated),
               "subject": str(msg["Subject"]), "from": str(msg["From"]), "to": str(msg["To"]),
               "parts": parts}
        tmp = os.path.join(out, "tmp.json")
        with open(tmp, "w") as f: json.dump(rec, f)
        os.rename(tmp, os.path.join(out, "mail-%d.json" % count[0]))
        return "250 OK"

def auth(server, session, envelope, mechanism, data):
    ok = data is not None and data.login == b"mailer" and data.password == b"s3cret"
    return AuthResult(success=ok)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(os.path.join(out, "cert.pem"), os.path.join(out, "key.pem"))
ports = [free_port(), free_port(), free_port()]
common = dict(hostname="127.0.0.1", authenticator=auth, auth_require_tls=True)
servers = [
    Controller(Handler(), port=ports[0], tls_context=ctx, require_starttls=True, **common),
    # Implicit TLS: the connection is encrypted from the first byte, so AUTH is offered.
    Controller(Handler(), port=ports[1], ssl_context=ctx, server_hostname="127.0.0.1",
               hostname="127.0.0.1", authenticator=auth, auth_require_tls=False),
    Controller(Handler(), port=ports[2], hostname="127.0.0.1", authenticator=auth, auth_require_tls=False),
]
for s in servers: s.start()
print("PORTS %d %d %d" % tuple(ports), flush=True)
sys.stdin.read()
for s in servers: s.stop()
)PY";

class SmtpRig {
public:
    ScratchDir dir{"corvan-smtp"};
    // Filled from the child's output in the order in which the script lists its servers; zero
    // until then.
    int starttls_port = 0, implicit_port = 0, plain_port = 0;
    // Path of the server's own certificate, which a client can use as its trust file.
    std::string ca;

    SmtpRig() {
        // Both names are in the certificate, so the host name check passes for either way of
        // addressing the server.
        const auto cert = test::make_test_certificate("127.0.0.1", {"127.0.0.1", "localhost"});
        dir.write("cert.pem", cert.cert_pem);
        dir.write("key.pem", cert.key_pem);
        ca = (dir / "cert.pem").string();
        const std::string script = dir.write("smtp_server.py", SMTP_SCRIPT).string();
        int in[2], out[2];
        // O_CLOEXEC closes the child's copies of the pipe ends at exec. Otherwise the child would
        // hold the write end of its own input and never see it end. The descriptors made by dup2
        // don't inherit the flag, so 0 and 1 stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string folder = dir.path().string();
            const char* argv[] = {"/usr/bin/python3", script.c_str(), folder.c_str(), nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Nothing is ever written here; the end stays open because closing it is the signal to
        // stop.
        _stdin = in[1];
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // A line such as "PORTS 40001 40002 40003" fills the three ports. If the child ends
        // without printing, the read loop stops at the end of the pipe and the tag stays empty.
        std::istringstream words(line);
        std::string tag;
        words >> tag >> starttls_port >> implicit_port >> plain_port;
        if (tag != "PORTS") throw std::runtime_error("SMTP server did not start (is python3-aiosmtpd installed?)");
    }
    ~SmtpRig() {
        if (_stdin >= 0) ::close(_stdin);
        int status = 0;
        // Waits up to 100 times 50 ms, about 5 seconds, for the child to stop by itself.
        for (int i = 0; i < 100 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
        // Zero means that the child still runs. If the loop has already collected it, waitpid
        // gives -1 here and no signal is sent to a process id that is no longer ours.
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    SmtpRig(const SmtpRig&) = delete;
    SmtpRig& operator=(const SmtpRig&) = delete;

    // The n-th delivered message (1-based), or null when there is none.
    Json mail(int n) const {
        // Doesn't wait for a mail to arrive: call it after the client has had its reply.
        const auto file = dir / ("mail-" + std::to_string(n) + ".json");
        if (!std::filesystem::exists(file)) return Json();
        return Json::parse(read_file(file));
    }

private:
    pid_t _pid = -1;
    // Write end of the child's standard input; -1 means there is nothing to close.
    int _stdin = -1;
};

}  // namespace corvan::testing
