"""Audio of the real program through its WAV-file devices.

Output "file:PATH.wav" records at 48 kHz what the program plays, at the real
sample rate from the moment the device starts; input "file:PATH.wav" loops a
48 kHz 16-bit mono file as a receiver would deliver it. The keyer port is
sim:A with a straight key on the dot contact (CTS, inverted: "CTS 0" closes
it), the radio port sim:B with the keying line on DTR. Measured figures are
printed on standard error ("measured: ...")."""
import math
import os
import sys
import threading
import time
import unittest

import wavtools as W
from dalv import HiccupProbe, Headless, free_port, edges, tempdir, write_ini
from simport import SimPort

RATE = W.RATE
TICK_SAMPLES = 96           # one 2 ms keyer tick at 48 kHz
SIDETONE_PEAK = 3276.7      # a 0 dB sidetone peaks at a tenth of full scale
# The sidetone steps through a 4096-entry cosine table by the whole number
# (650 * 4096 + 24000) / 48000 = 55 per sample, so 650 Hz sounds at
# 55 * 48000 / 4096 = 644.53125 Hz.
SIDETONE_STEP = (650 * 4096 + 24000) // 48000
SIDETONE_HZ = SIDETONE_STEP * RATE / 4096.0
RISE_SAMPLES = 4 * RATE // 1000   # 4 ms: the envelope goes from 0 to full in 192 samples
MONITOR_HZ = 1000.0
MONITOR_DBFS = -6.0
CATEGORY_WORDS = ("info:", "warning:", "error:", "keyer:", "tx:", "rx:", "decoder:")


def report(text):
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()




class DeviceStartWatch:
    """Relates the output file's sample index to CLOCK_MONOTONIC. The file
    device writes block after block of 5 ms when each is due on its own clock,
    which starts with the device; so at any moment t the file holds at most
    (t - start) * 48000 samples, and the least t - samples / 48000 seen while
    polling the file's size comes within a poll interval of the start."""

    POLL_S = 0.0003
    WATCH_S = 1.5    # of growing file; each 5 ms block is a fresh chance

    def __init__(self, path):
        self.path = path
        self.start_s = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        first = None
        deadline = time.monotonic() + 20.0
        while time.monotonic() < deadline:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                size = 0
            t = time.monotonic()
            if size > 44:
                est = t - (size - 44) // 2 / float(RATE)
                if self.start_s is None or est < self.start_s:
                    self.start_s = est
                first = first or t
                if t - first > self.WATCH_S:
                    return
            time.sleep(self.POLL_S)

    def result(self):
        self._thread.join()
        return self.start_s


def sidetone_marks(x):
    """[(first, end)] of the tone bursts in a recording of silence and sidetone."""
    return W.active_regions(x, threshold=40, merge_gap=200, min_length=RISE_SAMPLES)


def ramp_half_points(x, freq, first, end):
    """Sub-sample positions where the envelope of the burst x[first:end]
    passes one half going up and going down, the fitted ramp lengths (samples
    from envelope 0 to full) of both, and the burst's steady amplitude."""
    amp, phase = W.fit_sinusoid(x, freq, first + 250, end - 250)
    up_slope, up_icpt, _ = W.envelope_line(x, freq, amp, phase, first - 20, first + RISE_SAMPLES + 40)
    dn_slope, dn_icpt, _ = W.envelope_line(x, freq, amp, phase, end - RISE_SAMPLES - 40, end + 20)
    return ((0.5 - up_icpt) / up_slope, (0.5 - dn_icpt) / dn_slope,
            1.0 / up_slope, -1.0 / dn_slope, amp)


class Sidetone(unittest.TestCase):
    # Key-down and key-up lengths in ms: irregular, none a multiple of the
    # device's 5 ms blocks, every gap within the 500 ms hang time so the
    # sidetone keeps the output (one timeline) from the first key-down on.
    PATTERN_MS = [(1200, 130), (24, 37), (61, 29), (143, 88), (33, 151), (97, 41), (52, 66), (28, 113),
                  (177, 31), (45, 57), (71, 25), (39, 97), (118, 44), (26, 73), (83, 35), (58, 122),
                  (31, 49), (106, 27), (47, 83), (66, 39)]

    def test_sidetone_pitch_rise_and_edges_follow_the_key(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            write_ini(d, {"Keyer1": {
                "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "RadioPortDevice": "sim:" + os.path.join(d, "B"),
                "MorseKeyType": 1, "TxDelayTime_ms": 0, "TxHangTime_ms": 500,
                "AudioSidetone_Hz": 650, "SidetoneRiseTime_ms": 4, "SidetoneGain_dB": 0,
                "AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"}})
            watch = DeviceStartWatch(out)
            probe = HiccupProbe()
            p = Headless(d)
            a = b = None
            try:
                p.wait_for("Keyer thread running")
                a = SimPort(os.path.join(d, "A"))
                b = SimPort(os.path.join(d, "B"))
                b.wait_for(lambda e: e.kind == "RTS")
                a.set_line("CTS", 1)  # key open
                # Past the start's hang time: the DSP thread has the output and
                # fills it with silence, which the sidetone then takes over.
                time.sleep(0.9)
                start = len(b.snapshot())
                for down_ms, up_ms in self.PATTERN_MS:
                    a.set_line("CTS", 0)
                    time.sleep(down_ms / 1000.0)
                    a.set_line("CTS", 1)
                    time.sleep(up_ms / 1000.0)
                time.sleep(0.8)
                ev = b.snapshot()[start:]
                self.assertIsNone(p.proc.poll())
            finally:
                rc = p.stop()
                probe.stop()
                for port in (a, b):
                    if port:
                        port.close()
            self.assertEqual(rc, 0)
            self.assertEqual(p.err_text, "")
            device_start_s = watch.result()
            rate, channels, bits, x = W.read_wav(out)
            self.assertEqual((rate, channels, bits), (RATE, 1, 16))

            dtr = edges(ev, "DTR")
            if dtr and dtr[0][1] == 0:
                dtr = dtr[1:]  # the level reported on connecting
            marks = sidetone_marks(x)
            self.assertEqual(len(dtr), 2 * len(self.PATTERN_MS), dtr)
            self.assertEqual(len(marks), len(self.PATTERN_MS), marks[:30])

            # Pitch, over the long first key-down.
            first, end = marks[0]
            f, crossings = W.zero_crossing_frequency(x, first + 500, end - 500)
            report("sidetone at 650 Hz setting: %.4f Hz from %d zero crossings" % (f, crossings))
            self.assertAlmostEqual(f, SIDETONE_HZ, delta=0.5)
            p_tone = W.goertzel_power(x, SIDETONE_HZ, first + 500, end - 500)
            p_650 = W.goertzel_power(x, 650.0, first + 500, end - 500)
            self.assertGreater(p_tone, 100 * p_650)

            # Envelope: rise and fall lengths, level, and the edge positions.
            wav_edges, rises, falls, amps = [], [], [], []
            for first, end in marks:
                up, down, rise, fall, amp = ramp_half_points(x, f, first, end)
                wav_edges += [up, down]
                rises.append(rise)
                falls.append(fall)
                amps.append(amp)
            report("rise 0..full %.2f..%.2f samples (10..90%%: %.1f), fall %.2f..%.2f, peak %.1f..%.1f"
                   % (min(rises), max(rises), 0.8 * sum(rises) / len(rises), min(falls), max(falls),
                      min(amps), max(amps)))
            for r in rises + falls:
                self.assertAlmostEqual(r, RISE_SAMPLES, delta=2.0)
            for amp in amps:
                self.assertAlmostEqual(amp, SIDETONE_PEAK, delta=SIDETONE_PEAK * 0.01)

            # Intervals between successive edges: in the recording against the
            # keying line's, each within a tick; block-size jitter (edges
            # snapped to the 92..100 sample writes or the device's 240 sample
            # blocks) would spread them over a whole block. An interval may
            # be off by more only as far as the machine held a probe up
            # meanwhile: a keyer held past the 10 ms it writes ahead starts
            # its tone afresh.
            errors, excused = [], []
            for i in range(1, len(dtr)):
                want = (dtr[i][0] - dtr[i - 1][0]) * RATE / 1e6
                got = wav_edges[i] - wav_edges[i - 1]
                errors.append(got - want)
                late = probe.late_near(dtr[i][0], before_us=dtr[i][0] - dtr[i - 1][0] + 10000)
                allowed = TICK_SAMPLES + late * RATE / 1e6
                self.assertLessEqual(abs(got - want), allowed, "interval %d, probes late %d us: %s"
                                     % (i, late, ["%.1f" % e for e in errors]))
                if abs(got - want) > TICK_SAMPLES:
                    excused.append("%d (%.1f samples, probe %d us late)" % (i, got - want, late))
            abs_err = sorted(abs(e) for e in errors)
            median = abs_err[len(abs_err) // 2]
            report("edge interval error vs DTR: max %.1f, median %.1f samples over %d intervals; "
                   "beyond a tick where the machine stalled: %s; probes: %d late wake-ups, latest %d us"
                   % (abs_err[-1], median, len(errors), ", ".join(excused) or "none",
                      len(probe.records), max((l for _, l in probe.records), default=0)))
            self.assertLessEqual(median, TICK_SAMPLES / 4, ["%.1f" % e for e in errors])

            # Key-to-sound latency: the sample where the ramp starts (half
            # point less 95 samples) against the tick that keyed DTR.
            if device_start_s is not None:
                lat = [(device_start_s + (we - (RISE_SAMPLES // 2 - 1)) / RATE - t / 1e6) * 1000.0
                       for we, (t, _) in zip(wav_edges, dtr)]
                report("key-to-sound latency (device time of the sample): first edge %.2f ms, "
                       "last %.2f ms, range %.2f..%.2f ms" % (lat[0], lat[-1], min(lat), max(lat)))


def write_marked_tone(path, seconds, gap_ms=0):
    """A looping 1 kHz input at -6 dBFS; whole cycles, so the loop is seamless.
    With gap_ms the file starts with that much silence (a marker per loop)."""
    t = W.tone(MONITOR_HZ, seconds, MONITOR_DBFS)
    for i in range(int(gap_ms * RATE / 1000)):
        t[i] = 0
    W.write_wav(path, t)


class LocalMonitor(unittest.TestCase):
    RUN_S = 62.0     # of program run, for 60 s of judged recording
    SKIP_S = 1.5     # start-up: the start's hang time (the sidetone owns the output), then the monitor starts
    TAIL_S = 0.5     # shutdown: the stopped DSP thread no longer feeds the device
    BLOCK = 4800     # 100 ms, 100 whole cycles of 1 kHz, for the tone fit
    WINDOW = 48      # 1 ms windows for the drop-out search ...
    HOP = 24         # ... every 0.5 ms

    def test_receiver_audio_loops_through_for_60s_without_dropouts(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            tone = os.path.join(d, "tone.wav")
            write_marked_tone(tone, 3.0)
            write_ini(d, {"Keyer1": {"AudioInputDevice": "file:" + tone, "AudioOutputDevice": "file:" + out}})
            p = Headless(d)
            try:
                p.wait_for("Keyer thread running")
                time.sleep(self.RUN_S)
                self.assertIsNone(p.proc.poll())
            finally:
                rc = p.stop()
            self.assertEqual(rc, 0)
            self.assertEqual(p.err_text, "")
            rate, channels, bits, x = W.read_wav(out)
            self.assertEqual((rate, channels, bits), (RATE, 1, 16))
            # Every block boundary lies between two of the 6-sample steps in
            # which the DSP thread writes, so a jump in the stream always falls
            # inside a block.
            first = int(self.SKIP_S * RATE) // 6 * 6 + 3
            stop = len(x) - int(self.TAIL_S * RATE)
            self.assertGreaterEqual((stop - first) / RATE, 60.0)
            snr, tone_p, _, worst = W.block_snr(x, MONITOR_HZ, first, stop, self.BLOCK)
            level = 10.0 * math.log10(2.0 * tone_p) - 20.0 * math.log10(W.FULL_SCALE)
            rms = W.window_rms(x, first, stop, self.WINDOW, self.HOP)
            tone_rms = math.sqrt(tone_p)
            low = [r for _, r in rms if r < tone_rms / 4]
            longest, at = W.longest_low_run(rms, tone_rms / 4, self.WINDOW)
            report("monitor over %.1f s: SNR %.1f dB (worst 100 ms block %.1f dB), tone %.2f dBFS, "
                   "%d of %d 1 ms windows below -12 dB, longest low stretch %.1f ms"
                   % ((stop - first) / RATE, snr, worst, level, len(low), len(rms), longest * 1000.0 / RATE))
            self.assertGreaterEqual(snr, 40.0)
            self.assertAlmostEqual(level, MONITOR_DBFS, delta=1.0)
            self.assertLessEqual(longest, 5 * RATE // 1000, "drop-out at sample %s" % at)

    # Samples that arrive while the sidetone owns the output must not be
    # played afterwards, or the receiver is heard late by the over's length
    # plus the hang time after every over.
    def test_monitor_keeps_up_with_the_receiver_after_an_over(self):
        with tempdir() as d:
            out = os.path.join(d, "out.wav")
            tone = os.path.join(d, "tone.wav")
            write_marked_tone(tone, 1.0, gap_ms=20)  # a 20 ms gap every second of input
            write_ini(d, {"Keyer1": {
                "KeyerPortDevice": "sim:" + os.path.join(d, "A"), "MorseKeyType": 1, "TxHangTime_ms": 500,
                "AudioInputDevice": "file:" + tone, "AudioOutputDevice": "file:" + out}})
            p = Headless(d)
            a = None
            try:
                p.wait_for("Keyer thread running")
                a = SimPort(os.path.join(d, "A"))
                a.set_line("CTS", 1)
                time.sleep(1.5)
                a.set_line("CTS", 0)
                time.sleep(0.3)
                a.set_line("CTS", 1)
                time.sleep(3.0)
            finally:
                rc = p.stop()
                if a:
                    a.close()
            self.assertEqual(rc, 0)
            _, _, _, x = W.read_wav(out)
            # The input and output devices start together, so the gap of input
            # second k belongs at output second k; its lateness is the lag.
            rms = W.window_rms(x, 0, len(x) - int(0.3 * RATE), 48, 24)
            level = sorted(r for _, r in rms)[len(rms) // 2] / 4
            gaps, run = [], None
            for w0, r in rms:
                if r < level:
                    run = w0 if run is None else run
                elif run is not None:
                    gaps.append(run)
                    run = None
            # The sidetone owns the output until the hang time after the over
            # (about 2.3 s): judge the markers after it.
            lags = [(g / RATE) % 1.0 for g in gaps if g > 2.6 * RATE]
            report("monitor lag after a 0.3 s over: %s s" % ["%.3f" % l for l in lags])
            self.assertGreaterEqual(len(lags), 2)
            for lag in lags:
                self.assertLess(lag, 0.1)


class WithoutOutputDevice(unittest.TestCase):
    def test_capture_without_output_keeps_running_and_reaches_a_client(self):
        # The server side has no output device but captures a receiver: what
        # it captures goes through its input FIFO to the network, so a client
        # that records its output hears the receiver's 1 kHz.
        with tempdir() as ds, tempdir() as dc:
            port = free_port()
            tone = os.path.join(ds, "tone.wav")
            out = os.path.join(dc, "out.wav")
            write_marked_tone(tone, 3.0)
            write_ini(ds, {"Keyer1": {"AudioOutputDevice": "None", "AudioInputDevice": "file:" + tone},
                           "Network1": {"Functionality": 2, "DiagnosticFlags": 0x14},
                           "Network1Server": {"ListeningPort": port, "AcceptUsers": "Max:0,Redozo:7",
                                              "ListenAddress": "127.0.0.1"}})
            write_ini(dc, {"Keyer1": {"AudioOutputDevice": "file:" + out, "AudioInputDevice": "None"},
                           "Network1": {"Functionality": 1, "DiagnosticFlags": 0x14},
                           "Network1Client": {"RemoteServerIP": "127.0.0.1:%d" % port, "UserName": "Redozo",
                                              "Callsign": "DL1ABC"}})
            server = Headless(ds)
            client = None
            try:
                server.wait_for("Keyer thread running")
                client = Headless(dc)
                client.wait_for("> Welcome", timeout=10)
                time.sleep(6.0)
                self.assertIsNone(server.proc.poll())
            finally:
                rc_client = client.stop() if client else 0
                rc_server = server.stop()
            self.assertEqual((rc_server, rc_client), (0, 0))
            self.assertEqual(server.err_text, "")
            self.assertFalse([l for l in server.lines if l.startswith(("warning:", "error:"))], server.lines)
            _, _, _, x = W.read_wav(out)
            bursts = W.active_regions(x, threshold=2000, merge_gap=400, min_length=RATE)
            self.assertTrue(bursts, "no tone at the client")
            first = bursts[0][0] + RATE // 2
            stop = len(x) - RATE // 2
            self.assertGreater(stop - first, 3 * RATE)
            blocks = []
            for b0 in range(first, stop - 4800, 4800):
                blocks.append(W.block_snr(x, MONITOR_HZ, b0, b0 + 4800, 4800))
            snrs = sorted(b[0] for b in blocks)
            median_tone = sorted(b[1] for b in blocks)[len(blocks) // 2]
            level = 10.0 * math.log10(2.0 * median_tone) - 20.0 * math.log10(W.FULL_SCALE)
            report("server capture at the client: median 100 ms block SNR %.1f dB, worst %.1f dB, %d of %d "
                   "blocks below 30 dB, tone %.2f dBFS" % (snrs[len(snrs) // 2], snrs[0],
                                                          len([s for s in snrs if s < 30]), len(snrs), level))
            self.assertGreaterEqual(snrs[len(snrs) // 2], 30.0)
            self.assertAlmostEqual(level, MONITOR_DBFS, delta=2.0)


NO_SUCH_OUTPUT = "Speakers (No Such Card)"
NO_SUCH_INPUT = "Line In (No Such Card)"


class MissingSoundCard(unittest.TestCase):
    def run_with_missing_devices(self, seconds=1.5):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"AudioOutputDevice": NO_SUCH_OUTPUT, "AudioInputDevice": NO_SUCH_INPUT}})
            p = Headless(d)
            try:
                p.wait_for("Keyer thread running")
                time.sleep(seconds)
                alive = p.proc.poll() is None
            finally:
                rc = p.stop()
            return p, alive, rc

    def test_missing_devices_leave_the_program_running_and_the_terminal_quiet(self):
        p, alive, rc = self.run_with_missing_devices()
        self.assertTrue(alive)
        self.assertEqual(rc, 0)
        self.assertEqual(p.err_text, "")
        self.assertTrue(p.lines and p.lines[0].startswith("Dalvenor ["), p.lines)
        for line in p.lines[1:]:
            self.assertTrue(line.startswith(CATEGORY_WORDS), line)

    # A device that cannot be opened is reported once at start.
    def test_missing_devices_are_reported(self):
        p, _, _ = self.run_with_missing_devices(seconds=0.5)
        for text in ("OpenOutput: Device not found", "OpenInput: Device not found"):
            found = [l for l in p.lines if text in l]
            self.assertEqual(len(found), 1, p.lines)
            self.assertTrue(found[0].startswith(("warning:", "error:")), found[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
