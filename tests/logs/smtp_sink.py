"""A local SMTP sink for the mail log output's test: accepts PLAIN logins of one account on
127.0.0.1, writes each mail it receives (login, sender, recipients, raw data) to a file, and
ends by itself after a time limit."""
import json
import socket
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

out_path, user, password, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])


logins = []


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == user and auth_data.password.decode() == password)
    if ok:
        logins.append(user)
    return AuthResult(success=ok, handled=False)


class Sink:
    async def handle_DATA(self, server, session, envelope):
        with open(out_path, "a") as f:
            f.write(json.dumps({
                "login": logins[-1] if session.authenticated and logins else None,
                "from": envelope.mail_from,
                "rcpt": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8"),
            }) + "\n")
        return "250 OK"


probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
ctl = Controller(Sink(), hostname="127.0.0.1", port=port, authenticator=authenticator,
                 auth_require_tls=False, auth_required=True)
import warnings
warnings.simplefilter("ignore")
ctl.start()
print(port, flush=True)
deadline = time.time() + limit
try:
    while time.time() < deadline:
        time.sleep(0.1)
finally:
    ctl.stop()
