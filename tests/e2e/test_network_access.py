"""Who may log in at a server and key its transmitter, with real headless copies
on loopback, and what each end says when it loses the other.

- Out of the box nobody may transmit: a desk logs in without the transmit
  right, its keying never reaches the server's DTR, and the server says at its
  start how to let a user key.
- A user with a secret: the desk with the right secret logs in and keys, one
  with a wrong secret is refused (both ends say so), a peer that speaks only
  the older protocol is refused for that name and logs in as before for a
  name without a secret. The secrets end up sealed in both settings files.
- A server told to listen on 127.0.0.1 cannot be reached on another local
  address.
- kill -9 of the desk: the server names the lost user once; kill -9 of the
  server: the desk names the lost server once."""
import os
import signal
import time
import unittest

from dalv import Headless, free_port, read_ini, tempdir, write_ini
from simport import SimPort
from test_network_rules import CMD_KEYING, CMD_LOGIN, CMD_TEXT, RawPeer, dtr_rises, frame

CMD_AUTH_CHALLENGE = 7
VERBOSE = 0x14
SECRET = "correct horse battery"


def start_server(d, server_keys, port=None):
    """A server keying DTR of sim:B: (program, SimPort B, port)."""
    for attempt in range(3):
        p_port = port or free_port()
        keys = {"ListeningPort": p_port}
        keys.update(server_keys)
        write_ini(d, {"Keyer1": {"RadioPortDevice": "sim:" + os.path.join(d, "B"), "AudioOutputDevice": "None"},
                      "Network1": {"Functionality": 2, "DiagnosticFlags": VERBOSE},
                      "Network1Server": keys})
        p = Headless(d)
        line = p.wait_for(lambda l: "Server: thread running" in l or "could not bind socket" in l)
        if "could not bind socket" not in line:
            b = SimPort(os.path.join(d, "B"))
            b.wait_for(lambda e: e.kind == "RTS")
            return p, b, p_port
        p.stop()
    raise AssertionError("the server could not bind a port")


def start_desk(d, port, secret=None):
    """A desk with its paddle on sim:A (dot on CTS, inverted): (program, SimPort A)."""
    client = {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo", "Callsign": "DL1ABC"}
    if secret is not None:
        client["LoginSecret"] = secret
    write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "AudioOutputDevice": "None",
                             "WordsPerMinute": 25},
                  "Network1": {"Functionality": 1, "DiagnosticFlags": VERBOSE},
                  "Network1Client": client})
    p = Headless(d)
    p.wait_for("Keyer thread running")
    a = SimPort(os.path.join(d, "A"))
    a.set_line("CTS", 1)  # paddle open
    a.set_line("DSR", 1)
    # The keyer takes a contact only once it has seen it open: a press sent
    # in the same breath as "open" can reach it as one change, a contact
    # closed since the start, which it rightly ignores.
    time.sleep(0.1)
    return p, a


def dot_paddle(a, seconds=0.3):
    a.set_line("CTS", 0)
    time.sleep(seconds)
    a.set_line("CTS", 1)


def count(p, text):
    return sum(1 for l in p.lines if text in l)


class Access(unittest.TestCase):
    def stop_all(self, *progs):
        for p in progs:
            if p is not None and p.proc.poll() is None:
                p.stop()

    def test_out_of_the_box_nobody_may_transmit(self):
        with tempdir() as ds, tempdir() as dc:
            server, b, port = start_server(ds, {})
            desk = None
            try:
                server.wait_for("Server: no user may transmit (Accepted Users \"Max:0,Redozo:5\")")
                server.wait_for("give its user the transmit right in 'Accepted Users'")
                desk, a = start_desk(dc, port)
                desk.wait_for("> Welcome Redozo. You may talk,control the rig.")
                dot_paddle(a)
                time.sleep(0.8)
                self.assertEqual(dtr_rises(b.snapshot()), [], "a desk without the transmit right keyed")
                a.close()
            finally:
                self.stop_all(desk, server)
                b.close()

    def test_a_user_with_a_secret_logs_in_only_by_proving_it(self):
        with tempdir() as ds, tempdir() as dc, tempdir() as dw:
            server, b, port = start_server(ds, {"AcceptUsers": "Max:0,Redozo:7", "UserSecrets": "Redozo:" + SECRET})
            desk = wrong = None
            peers = []
            try:
                desk, a = start_desk(dc, port, SECRET)
                desk.wait_for("> Welcome Redozo. You may talk,transmit,control the rig.")
                dot_paddle(a)
                self.assertIsNotNone(b.wait_level("DTR", 1, timeout=3.0), "the proven desk could not key")
                a.close()
                # Sealed at both ends, the clear text gone from the files.
                self.assertTrue(read_ini(os.path.join(ds, "Dalvenor.ini"))["Network1Server"]["UserSecrets"]
                                .startswith("PROT1:"))
                self.assertTrue(read_ini(os.path.join(dc, "Dalvenor.ini"))["Network1Client"]["LoginSecret"]
                                .startswith("PROT1:"))
                for d in (ds, dc):
                    with open(os.path.join(d, "Dalvenor.ini")) as f:
                        self.assertNotIn("horse", f.read())
                # A wrong secret: refused, and both ends say so.
                wrong, wa = start_desk(dw, port, "correct horse")
                server.wait_for("wrong secret for user 'Redozo' from 127.0.0.1:")
                wrong.wait_for("ended the link during the log-in")
                self.assertEqual(count(wrong, "> Welcome"), 0)
                wa.close()
                wrong.stop()
                # A peer of the older protocol: the name with a secret gets a
                # challenge it does not know, no log-in, and is closed ...
                old = RawPeer(port)
                peers.append(old)
                old.send(frame(CMD_LOGIN, b"Redozo,DL2OLD\0"))
                self.assertIsNotNone(old.wait_closed(8.0), "an unproven log-in kept its slot")
                self.assertEqual([m[0] for m in old.messages], [CMD_AUTH_CHALLENGE])
                old.close()
                server.wait_for("user 'Redozo' has a secret and its peer did not prove it")
                # ... while a name without a secret logs in as it always did.
                plain = RawPeer(port)
                peers.append(plain)
                plain.send(frame(CMD_LOGIN, b"Max,DL2OLD\0"))
                # Permissions 0; byte 1 offers the extensions, which a peer of today ignores.
                answer = plain.wait_message(lambda m: m[0] == CMD_LOGIN, 3.0)
                self.assertEqual((answer[0], len(answer[1]), answer[1][0], answer[1][2]), (CMD_LOGIN, 3, 0, 0))
                self.assertEqual(plain.wait_message(lambda m: m[0] == CMD_TEXT, 3.0),
                                 (CMD_TEXT, b"Welcome Max.\0"))
                plain.send(frame(CMD_KEYING, bytes([0x80, 0x24])))
                self.assertIsNone(plain.wait_closed(0.5))
            finally:
                for p in peers:
                    p.close()
                self.stop_all(wrong, desk, server)
                b.close()
            for p in (server, desk):
                self.assertNotIn(SECRET, "\n".join(p.lines))

    def test_listening_on_127_0_0_1_only(self):
        with tempdir() as ds:
            server, b, port = start_server(ds, {"ListenAddress": "127.0.0.1"})
            try:
                server.wait_for("Server: listening on 127.0.0.1 port %d only" % port)
                RawPeer(port).close()  # reachable there
                with self.assertRaises(ConnectionRefusedError):
                    import socket
                    socket.create_connection(("127.0.0.2", port), timeout=3).close()
            finally:
                self.stop_all(server)
                b.close()

    def test_a_killed_peer_is_named_once_by_the_other_end(self):
        with tempdir() as ds, tempdir() as dc:
            server, b, port = start_server(ds, {"AcceptUsers": "Max:0,Redozo:7"})
            desk = None
            try:
                desk, a = start_desk(dc, port)
                desk.wait_for("> Welcome Redozo")
                a.close()
                desk.proc.kill()  # kill -9 of the desk
                desk.proc.wait(5)
                server.wait_for("Server1: lost user Redozo (DL1ABC) at 127.0.0.1:", timeout=5)
                time.sleep(1.0)
                self.assertEqual(count(server, "lost user"), 1)
                # And the other way round.
                desk, a = start_desk(dc, port)
                desk.wait_for("> Welcome Redozo")
                server.proc.kill()  # kill -9 of the server
                server.proc.wait(5)
                desk.wait_for("Client: lost the server 127.0.0.1:%d: the server closed the connection" % port,
                              timeout=5)
                time.sleep(6.5)  # a reconnection attempt fails meanwhile: said no more
                self.assertEqual(count(desk, "lost the server"), 1)
                self.assertEqual(count(desk, "ended the link"), 0)
                a.close()
            finally:
                self.stop_all(desk, server)
                b.close()


if __name__ == "__main__":
    unittest.main()
