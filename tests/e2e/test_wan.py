"""Remote keying over a lossy wide-area link: the short form of
bench/wan_keying.py.

A server and a client in two network namespaces joined by a VDE wire (40 ms
each way with 20 ms of jitter, 2 % packet loss in both directions), 5 s of
listening, then 45 s of random paddle work at 25 wpm with the default
settings, the server sending its receiver audio to the client. The server
sees the link lose segments (its audio is retransmitted) within seconds and
makes room for a lost one; the elements at the server's transmitter line keep
their lengths within the tolerance (3 ms or the code step + 2 ms; an element
whose client-side edge was itself a tick late is not the link's doing),
nothing is lost or added, and the latency in use stays between the setting
and its maximum. Needs root and the VDE tools; skipped with the reason
otherwise.
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from wanwire import WanWire  # noqa: E402 (after the path set-up)

KEYING_S = 45.0
LISTEN_S = 5.0  # the operator listens before keying: the server's audio shows the losses by then
WHY_NOT = WanWire.missing()


def report(text):
    print("measured: " + text, file=sys.stderr, flush=True)


@unittest.skipIf(WHY_NOT, "WAN link test skipped: %s" % WHY_NOT)
class LossyLink(unittest.TestCase):
    def test_keying_keeps_its_timing_over_40ms_jitter_and_2_percent_loss(self):
        import remote_keying as RK
        import wan_keying as WK
        with WanWire(delay_ms=40, jitter_ms=20, loss_pct=2) as wire, \
                tempfile.TemporaryDirectory(prefix="dalvenor-e2e-wan-") as root:
            pair = WK.WanPair(root, wire, 25, None)
            try:
                holds = pair.key(KEYING_S, 7, LISTEN_S)
                r = RK.analyse(pair, holds)
                used = WK.latency_used(pair.server.lines)
            finally:
                rcs = pair.stop()
        report("WAN 40+-20 ms, 2 %% loss, %.0f s: %d elements, %d out of tolerance (%d one edge late), "
               "first %s, latency in use last/max %s ms, ping p50/max %s ms"
               % (KEYING_S, r["elements_judged"], r["out_of_tolerance"], r["one_edge_displaced"],
                  r["first_out_of_tolerance"], used, r["ping_ms_p50_max"]))
        self.assertEqual(rcs, (0, 0))
        self.assertGreater(r["elements_judged"], 300)
        self.assertTrue(r["counts_equal"], "an element was lost or added: %d at the client, %d at the server"
                        % (r["marks_c"], r["marks_b"]))
        lost = [l for l in pair.server.lines if "the link loses segments" in l]
        self.assertTrue(lost, "the server never saw the lossy link")
        self.assertEqual(r["unexplained_out_of_tolerance"], 0, r["first_out_of_tolerance"])
        self.assertLessEqual(r["longest_mark_b"], r["longest_mark_c"] + 1000.0)
        self.assertTrue(r["dtr_ends_up"])
        self.assertEqual(r["marks_outside_ptt"], 0)
        self.assertIsNotNone(used)
        self.assertGreaterEqual(used[0], 250)
        self.assertLessEqual(used[1], 1000)


if __name__ == "__main__":
    if WHY_NOT:
        print("WAN link test skipped: %s" % WHY_NOT)
    unittest.main(verbosity=2)
