"""Text sent as Morse by the real program: the cwdaemon-compatible UDP port a
logger keys through, lines typed on standard input, memory macros. The radio
port is sim:B (DTR keys the transmitter)."""
import socket
import time
import unittest

from dalv import edges, free_port, marks_and_spaces, tempdir
import test_keyer

ESC = b"\x1b"


def make_rig(d, keyer=None):
    # The port comes from the settings file like any other setting.
    import dalv
    port = free_port()
    cfg = {"KeyerPortDevice": "sim:" + d + "/A", "RadioPortDevice": "sim:" + d + "/B",
           "WordsPerMinute": 25, "AudioOutputDevice": "None"}
    cfg.update(keyer or {})
    dalv.write_ini(d, {"Keyer1": cfg, "Network1": {"CwdaemonPort": port}})
    rig = test_keyer.KeyerRig.__new__(test_keyer.KeyerRig)
    import os
    from simport import SimPort
    rig.a_path, rig.b_path = os.path.join(d, "A"), os.path.join(d, "B")
    rig.p = dalv.Headless(d)
    rig.p.wait_for("Keyer thread running")
    rig.a = SimPort(rig.a_path)
    rig.b = SimPort(rig.b_path)
    rig.b.wait_for(lambda e: e.kind == "RTS")
    rig.p.wait_for("cwdaemon: listening on 127.0.0.1:%d" % port)
    rig.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rig.udp.bind(("127.0.0.1", 0))
    rig.udp.settimeout(5.0)
    rig.send = lambda data: rig.udp.sendto(data, ("127.0.0.1", port))
    return rig


def close_rig(rig):
    rig.udp.close()
    return rig.close()


def rises(ev):
    return [t for t, v in edges(ev, "DTR") if v == 1]


class LoggerPort(unittest.TestCase):
    def test_text_keys_the_radio_at_the_loggers_speed_and_abort_stops_it(self):
        with tempdir() as d:
            rig = make_rig(d)
            try:
                rig.open_contacts()
                start = len(rig.b.snapshot())
                rig.send(ESC + b"230")
                rig.send(b"paris")
                rig.b.wait_level("DTR", 1, start=start)
                time.sleep(2.2)  # PARIS at 30 wpm: 43 dots of 40 ms
                ev = rig.b.snapshot()[start:]
                marks, spaces = marks_and_spaces(edges(ev, "DTR"))
                self.assertEqual(len(marks), 14)
                self.assertAlmostEqual(marks[0], 40.0, delta=3.0)   # P: dot
                self.assertAlmostEqual(marks[1], 120.0, delta=3.0)  # dash

                start = len(rig.b.snapshot())
                rig.send(b"tttttttttttttttt")
                rig.b.wait_level("DTR", 1, start=start)
                time.sleep(0.5)
                t_abort = int(time.monotonic() * 1e6)
                rig.send(ESC + b"4")
                time.sleep(1.0)
                ev = rig.b.snapshot()[start:]
            finally:
                close_rig(rig)
            dtr = edges(ev, "DTR")
            self.assertEqual(dtr[-1][1], 0)
            # TX delay 25 ms, then at most a couple of ticks: nothing after that.
            late = [t for t in rises(ev) if t > t_abort + 40000]
            self.assertEqual(late, [], "keyed after the abort")
            self.assertLess(len(rises(ev)), 16)

    def test_echo_request_is_answered_when_the_text_is_sent(self):
        with tempdir() as d:
            rig = make_rig(d)
            try:
                rig.open_contacts()
                rig.send(ESC + b"hdone")
                rig.send(b"e")
                data, _ = rig.udp.recvfrom(64)
            finally:
                close_rig(rig)
            self.assertEqual(data, b"hdone\r\n")

    def test_nothing_from_the_port_is_keyed_while_paused(self):
        with tempdir() as d:
            rig = make_rig(d)
            try:
                rig.open_contacts()
                mark = rig.p.mark()
                rig.p.command("ESC")
                rig.p.wait_for("TX paused", since=mark)
                start = len(rig.b.snapshot())
                rig.send(b"eeee")
                rig.p.wait_for("text not sent, transmission is paused", since=mark)
                rig.p.command("RESUME")
                time.sleep(0.5)
                ev = rig.b.snapshot()[start:]
            finally:
                close_rig(rig)
            self.assertEqual(rises(ev), [])


class RemoteSite(unittest.TestCase):
    def test_a_logger_at_the_desk_keys_the_radio_at_the_remote_site(self):
        import dalv
        from simport import SimPort
        with tempdir() as ds, tempdir() as dc:
            port, udp_port = free_port(), free_port()
            dalv.write_ini(ds, {"Keyer1": {"WordsPerMinute": 20, "AudioOutputDevice": "None",
                                           "RadioPortDevice": "sim:" + ds + "/B"},
                                "Network1": {"Functionality": 2, "CwdaemonPort": 0, "DiagnosticFlags": 0x14},
                                "Network1Server": {"ListeningPort": port, "Latency_ms": 100,
                                                   "AcceptUsers": "Max:0,Redozo:7"}})
            server = dalv.Headless(ds)
            client = radio = udp = None
            try:
                server.wait_for("Server: thread running")
                radio = SimPort(ds + "/B")
                dalv.write_ini(dc, {"Keyer1": {"WordsPerMinute": 20, "AudioOutputDevice": "None",
                                               "RadioPortDevice": "sim:" + dc + "/C"},
                                    "Network1": {"Functionality": 1, "CwdaemonPort": udp_port, "DiagnosticFlags": 0x14},
                                    "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port,
                                                       "UserName": "Redozo", "Callsign": "DL1ABC"}})
                client = dalv.Headless(dc)
                client.wait_for("Welcome Redozo")
                client.wait_for("cwdaemon: listening on 127.0.0.1:%d" % udp_port)
                server.wait_for("logged in")
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                start = len(radio.snapshot())
                udp.sendto(ESC + b"230", ("127.0.0.1", udp_port))
                udp.sendto(b"paris", ("127.0.0.1", udp_port))
                radio.wait_level("DTR", 1, start=start, timeout=5)
                time.sleep(2.5)
                ev = radio.snapshot()[start:]
            finally:
                for x in (udp, radio):
                    if x:
                        x.close()
                if client:
                    client.stop()
                server.stop()
            marks, _ = marks_and_spaces(edges(ev, "DTR"))
            self.assertEqual(len(marks), 14)
            self.assertAlmostEqual(marks[0], 40.0, delta=4.0)   # the logger's 30 wpm
            self.assertAlmostEqual(marks[1], 120.0, delta=4.0)


class TypedText(unittest.TestCase):
    def test_a_typed_line_and_memory_macros_go_out_as_morse(self):
        with tempdir() as d:
            rig = make_rig(d, {"Memory1": "<NR> <FOO>", "CutNumbers": 1, "SerialNumber": 9})
            try:
                rig.open_contacts()
                start = len(rig.b.snapshot())
                mark = rig.p.mark()
                rig.p.command("ee")
                rig.p.wait_for("sent: ee", since=mark)
                ev = rig.b.snapshot()[start:]
                self.assertEqual(len(rises(ev)), 2)
                rig.p.command("F1")
                rig.p.wait_for("unknown macro <FOO> sent as typed", since=mark)
                rig.p.wait_for("sent: TTN", timeout=15, since=mark)
                rig.p.wait_for("sent: FOO", timeout=15, since=mark)
                mark = rig.p.mark()
                rig.p.command("F1")
                rig.p.wait_for("sent: T1T", timeout=15, since=mark)
            finally:
                close_rig(rig)


if __name__ == "__main__":
    unittest.main()
