"""Tlf, a contest logger, keys the real program through its network keyer
(the cwdaemon-compatible UDP port): F1 keys the sim: radio port at the speed
Tlf set, Page Up makes Tlf raise it, Escape stops the sending mid-message.
Tlf runs in a detached tmux session."""
import os
import shutil
import subprocess
import time
import unittest

from dalv import edges, marks_and_spaces, tempdir
import test_text_send

TLF, TMUX = shutil.which("tlf"), shutil.which("tmux")


def dot_ms(wpm):
    return 1200.0 / wpm


@unittest.skipUnless(TLF and TMUX, "tlf and tmux are not installed (scripts/packages/text.list)")
class TlfKeying(unittest.TestCase):
    def keys(self, *k):
        subprocess.run([TMUX, "-L", self.sock, "send-keys", "-t", "tlf", *k], check=True)

    def wait_screen(self, text, timeout=30.0, nudge=False):
        """Waits until Tlf's screen shows text (its main screen, a new speed).
        nudge: Escape now and then, which ends Tlf's welcome pages (and on its
        main screen only stops sending)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pane = subprocess.run([TMUX, "-L", self.sock, "capture-pane", "-p", "-t", "tlf"],
                                  capture_output=True, text=True).stdout
            if text in pane:
                return
            if nudge:
                self.keys("Escape")
            time.sleep(0.5)
        self.fail("Tlf never showed %r; screen:\n%s" % (text, pane))

    def test_f1_keys_at_tlfs_speed_page_up_raises_it_and_escape_stops(self):
        with tempdir() as d:
            rig = test_text_send.make_rig(d)
            listen = [l for l in rig.p.lines if "cwdaemon: listening on" in l][0]
            udp_port = int(listen.rsplit(":", 1)[1].split()[0])
            tdir = os.path.join(d, "tlf")
            os.mkdir(tdir)
            with open(os.path.join(tdir, "logcfg.dat"), "w") as f:
                f.write("CALL=DL1ABC\nCONTEST=qso\nLOGFILE=test.log\nNETKEYER\nNETKEYERPORT=%d\n"
                        "NETKEYERHOST=127.0.0.1\nCWSPEED=28\nTXDELAY=0\n" % udp_port)
            self.sock = "dalv-tlf-%d" % os.getpid()
            subprocess.run([TMUX, "-L", self.sock, "new-session", "-d", "-x", "100", "-y", "30", "-s", "tlf",
                            "cd %s && exec %s -n -r" % (tdir, TLF)], check=True)
            try:
                rig.open_contacts()
                rig.p.wait_for("cwdaemon: speed 28 wpm", timeout=30)  # Tlf's start-up requests
                self.wait_screen("S=28", nudge=True)
                time.sleep(0.5)
                start = len(rig.b.snapshot())
                mark = rig.p.mark()
                self.keys("F1")
                rig.p.wait_for("sent: K", timeout=20, since=mark)  # "CQ CQ DX DE DL1ABC DL1ABC K"
                time.sleep(0.3)
                first = rig.b.snapshot()[start:]

                mark = rig.p.mark()
                self.keys("PPage")
                rig.p.wait_for("cwdaemon: speed 30 wpm", timeout=10, since=mark)
                start = len(rig.b.snapshot())
                self.keys("F1")
                rig.b.wait_level("DTR", 1, start=start, timeout=10)
                time.sleep(1.0)
                self.keys("Escape")
                t_esc = time.monotonic_ns() // 1000
                time.sleep(1.5)
                second = rig.b.snapshot()[start:]
            finally:
                subprocess.run([TMUX, "-L", self.sock, "kill-server"], check=False)
                test_text_send.close_rig(rig)
            marks, _ = marks_and_spaces(edges(first, "DTR"))
            # C Q C Q D X D E D L 1 A B C D L 1 A B C K: 74 marks.
            self.assertEqual(len(marks), 74)
            self.assertAlmostEqual(marks[0], 3 * dot_ms(28), delta=3.0)  # C: dash
            self.assertAlmostEqual(marks[1], dot_ms(28), delta=3.0)      # C: dot
            dtr = edges(second, "DTR")
            marks, _ = marks_and_spaces(dtr)
            self.assertAlmostEqual(marks[0], 3 * dot_ms(30), delta=3.0)
            self.assertAlmostEqual(marks[1], dot_ms(30), delta=3.0)
            self.assertLess(len(marks), 60, "Escape did not stop the message")
            self.assertEqual(dtr[-1][1], 0)
            # Tlf's abort reaches the port within a few ms; the TX delay and a tick later, nothing more.
            self.assertEqual([t for t, v in dtr if v == 1 and t > t_esc + 200000], [])


if __name__ == "__main__":
    unittest.main()
