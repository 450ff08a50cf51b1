"""An SMTP server for the mail tests: aiosmtpd on a free port of 127.0.0.1.

Writes FOLDER/port once it listens; each message lands in FOLDER/mail-N/ (envelope, headers, the
attachment's bytes, whether TLS and a login were in force), with a file "done" written last. Every
AUTH attempt is noted in FOLDER/auth.txt, every QUIT in FOLDER/quit.txt. It can hold its greeting
and refuse a sender or a recipient.
"""
import argparse
import asyncio
import email
import email.policy
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--login", nargs=2, metavar=("USER", "PASSWORD"))
    ap.add_argument("--auth-in-clear", action="store_true", help="offer AUTH without TLS")
    ap.add_argument("--silent-quit", action="store_true", help="take the message but never answer QUIT")
    ap.add_argument("--hold-greeting", metavar="FILE", help="greet each client only once FILE exists")
    ap.add_argument("--refuse-mail", metavar="REPLY", help="answer MAIL FROM with REPLY")
    ap.add_argument("--refuse-rcpt", metavar="REPLY", help="answer RCPT TO with REPLY")
    args = ap.parse_args()
    folder = args.folder
    count = [0]

    def note(name, text):
        with open(os.path.join(folder, name), "a") as f:
            f.write(text + "\n")

    def authenticator(server, session, envelope, mechanism, data):
        login = getattr(data, "login", b"") or b""
        password = getattr(data, "password", b"") or b""
        ok = args.login is not None and login.decode() == args.login[0] and password.decode() == args.login[1]
        note("auth.txt", "%s tls=%s ok=%s" % (mechanism, session.ssl is not None, ok))
        # A refused login is answered 535, as real servers do.
        return AuthResult(success=ok, handled=False, auth_data=login.decode() if ok else None)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            out = os.path.join(folder, "mail-%d" % count[0])
            os.makedirs(out)
            msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
            fields = {
                "envelope_from": envelope.mail_from,
                "envelope_to": "\n".join(envelope.rcpt_tos),
                "subject": str(msg["Subject"]),
                "from": str(msg["From"]),
                "to": str(msg["To"]),
                "message_id": str(msg["Message-ID"] or ""),
                "tls": str(session.ssl is not None),
                "login": str(session.auth_data) if session.authenticated and session.auth_data else "",
            }
            attachments = [p for p in msg.walk() if p.get_content_disposition() == "attachment"]
            fields["attachments"] = str(len(attachments))
            if attachments:
                fields["attachment_name"] = attachments[0].get_filename() or ""
                with open(os.path.join(out, "attachment"), "wb") as f:
                    f.write(attachments[0].get_payload(decode=True))
            with open(os.path.join(out, "raw"), "wb") as f:
                f.write(envelope.content)
            for name, value in fields.items():
                with open(os.path.join(out, name), "w") as f:
                    f.write(value)
            open(os.path.join(out, "done"), "w").close()
            return "250 OK"

        async def handle_MAIL(self, server, session, envelope, address, options):
            if args.refuse_mail:
                return args.refuse_mail
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if args.refuse_rcpt:
                return args.refuse_rcpt
            envelope.rcpt_tos.append(address)
            envelope.rcpt_options.extend(options)
            return "250 OK"

        async def handle_QUIT(self, server, session, envelope):
            note("quit.txt", "QUIT")
            if args.silent_quit:
                await asyncio.get_running_loop().create_future()
            return "221 Bye"

    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls[0], args.tls[1])

    class RecordingSMTP(SMTP):
        # Each client's coming and going, so a test knows an exchange is over.
        def connection_made(self, transport):
            if not getattr(self, "_noted", False):
                self._noted = True
                note("connections.txt", "open")
            super().connection_made(transport)

        async def _handle_client(self):
            while args.hold_greeting and not os.path.exists(args.hold_greeting):
                await asyncio.sleep(0.02)
            await super()._handle_client()

        def connection_lost(self, exc):
            note("connections.txt", "closed")
            super().connection_lost(exc)

    def factory():
        return RecordingSMTP(Handler(), hostname="localhost", tls_context=context,
                             authenticator=authenticator if (args.login or args.auth_in_clear) else None,
                             auth_require_tls=not args.auth_in_clear)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    tmp = os.path.join(folder, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(folder, "port"))
    loop.run_forever()


if __name__ == "__main__":
    main()
