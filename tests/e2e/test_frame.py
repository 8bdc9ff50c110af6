"""Start-up, instances, settings file and run log of the real program."""
import os
import random
import signal
import stat
import subprocess
import time
import unittest

from dalv import Headless, read_ini, settings_tool, tempdir

ALL_KEYS = {
    "Keyer1": ["ComPort_IN", "RadioControlAndKeyingPort", "KeyerPortDevice", "RadioPortDevice",
               "RadioControlBaudrate", "RadioCIVAddress", "MorseKeyType", "DotInputSignal",
               "DashInputSignal", "TestInputSignal", "KeySupplySignal", "SidetoneOnTXD",
               "CwKeyingSignal", "PTTControlSignal", "TxDelayTime_ms", "TxHangTime_ms", "TxTimeout_s",
               "CwViaShiftAndControlKey", "AudioInputDevice", "AudioOutputDevice", "AudioSidetone_Hz",
               "SidetoneRiseTime_ms", "SidetoneGain_dB", "AudioInGain_dB", "AudioOutGain_dB",
               "NetworkTonesGain_dB", "AudioFlags", "AudioDecoder", "AudioDecoderSensitivity", "AudioLatency_ms",
               "WordsPerMinute", "LaunchOnStart",
               "Channel4Source", "TScopeChannels", "TScopeTrigger", "TRXOptions", "AdaptiveDecoder",
               "Weight", "FarnsworthWpm", "SpeedStep", "TuneLimit_s", "SerialNumber", "CutNumbers",
               "Memory1", "Memory2", "Memory3", "Memory4", "Memory5", "Memory6"],
    "RigControl1": ["RejectMessagesInLog", "TrafficMonitorOptions", "RigctldPort", "RigctldAddress",
                    "HoldTuningWhileKeyed"],
    "Network1": ["Functionality", "DiagnosticFlags", "CwdaemonPort", "CwdaemonAddress", "CwdaemonAllow"],
    "Network1Client": ["RemoteServerIP", "UserName", "Callsign", "LoginSecret"],
    "Network1Server": ["ListeningPort", "AcceptUsers", "Pwd", "HttpOptions", "Latency_ms", "LatencyMax_ms",
                       "ListenAddress", "UserSecrets", "IcecastUrl", "IcecastPwd", "IcecastName"],
    "Keyer1MainWindow": ["Left", "Top", "Width", "Height", "ColourScheme", "WaterfallRefLevel", "WaterfallRange",
                         "ManualURL"],
    "About": ["1", "2", "3", "4"],
}


def read_text(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def ini_path(d):
    return os.path.join(d, "Dalvenor.ini")


class StartAndStop(unittest.TestCase):
    def test_first_run_prints_caption_first_and_writes_no_file(self):
        with tempdir() as d:
            p = Headless(d)
            p.wait_for("Dalvenor compiled")
            self.assertEqual(p.lines[0], "Dalvenor [1]")
            self.assertEqual(p.stop(signal.SIGINT), 0)
            self.assertFalse(os.path.exists(ini_path(d)))

    def test_unchanged_settings_leave_the_file_untouched(self):
        with tempdir() as d:
            with open(ini_path(d), "w") as f:
                f.write("; my notes\n[Keyer1]\nTxHangTime_ms=321\n[Other]\nx=1\n")
            before = read_text(ini_path(d))
            p = Headless(d)
            p.wait_for("Dalvenor compiled")
            self.assertEqual(p.stop(), 0)
            self.assertEqual(read_text(ini_path(d)), before)
            self.assertIn("get TxHangTime_ms=321", settings_tool(d, "TxHangTime_ms").stdout)


class SettingsFile(unittest.TestCase):
    def test_a_save_writes_every_key_and_keeps_foreign_sections(self):
        with tempdir() as d:
            with open(ini_path(d), "w") as f:
                f.write("[Keyer2]\nMorseKeyType=1\n[Keyer1]\nUnknownKey=keep me\n")
            r = settings_tool(d, "MorseKeyType=3")
            self.assertEqual(r.returncode, 0, r.stderr)
            ini = read_ini(ini_path(d))
            for section, keys in ALL_KEYS.items():
                for k in keys:
                    self.assertIn(k, ini.get(section, {}), "%s/%s missing" % (section, k))
            self.assertEqual(ini["Keyer2"]["MorseKeyType"], "1")
            self.assertEqual(ini["Keyer1"]["UnknownKey"], "keep me")
            self.assertEqual(ini["Keyer1"]["MorseKeyType"], "3")
            self.assertEqual(ini["About"]["1"], "Configuration file for the 'Dalvenor'.")

    def test_values_survive_a_load_save_cycle(self):
        cases = [
            # (written by hand, key read back, expected in the file after a save)
            ("DotInputSignal=-5", "DotInputSignal", "-5"),
            ("PTTControlSignal=-9", "PTTControlSignal", "-9"),
            ("WordsPerMinute=0", "WordsPerMinute", "1"),   # 1200 ms dot
            ("WordsPerMinute=12", "WordsPerMinute", "12"),
            ("WordsPerMinute=-3", "WordsPerMinute", "1"),
            ("TxHangTime_ms=abc", "TxHangTime_ms", "0"),   # not a number reads as 0
        ]
        for line, key, expected in cases:
            with self.subTest(line=line), tempdir() as d:
                with open(ini_path(d), "w") as f:
                    f.write("[Keyer1]\n%s\n" % line)
                r = settings_tool(d, key)
                self.assertIn("get %s=%s" % (key, expected), r.stdout)
                self.assertEqual(read_ini(ini_path(d))["Keyer1"][key], expected)

    def test_memory_text_is_cut_to_510_characters(self):
        with tempdir() as d:
            with open(ini_path(d), "w") as f:
                f.write("[Keyer1]\nMemory2=%s\n" % ("CQ " * 200))
            settings_tool(d)
            self.assertEqual(len(read_ini(ini_path(d))["Keyer1"]["Memory2"]), 510)

    def test_about_is_rewritten_on_every_save(self):
        with tempdir() as d:
            settings_tool(d)
            text = read_text(ini_path(d))
            start = text.index("[About]")
            end = text.index("[", start + 1)
            with open(ini_path(d), "w") as f:
                f.write(text[:start] + text[end:])
            self.assertNotIn("About", read_ini(ini_path(d)))
            settings_tool(d, "TxHangTime_ms=400")
            self.assertEqual(read_ini(ini_path(d))["About"]["4"], " ")

    def test_bad_files_give_defaults_and_a_warning(self):
        cases = {
            "binary garbage": bytes(random.Random(7).randrange(256) for _ in range(20000)),
            "100 kB line": b"[Keyer1]\nMemory1=" + b"x" * 100000 + b"\nTxHangTime_ms=77\n",
            "no brackets": b"Keyer1\nTxHangTime_ms=77\nthis is not a setting\n",
        }
        for name, content in cases.items():
            with self.subTest(name), tempdir() as d:
                with open(ini_path(d), "wb") as f:
                    f.write(content)
                p = Headless(d)
                p.wait_for(lambda l: l.startswith("warning: Settings"))
                p.wait_for("Dalvenor compiled")
                self.assertIsNone(p.proc.poll())
                self.assertEqual(p.stop(), 0)
                out = settings_tool(d, "TxHangTime_ms", "Memory1").stdout
                expected = "77" if name == "100 kB line" else "500"
                self.assertIn("get TxHangTime_ms=%s" % expected, out)

    def test_unreadable_file_gives_defaults_and_is_never_replaced(self):
        with tempdir() as d:
            os.mkdir(ini_path(d))  # a folder in its place: unreadable even for root
            p = Headless(d)
            p.wait_for(lambda l: l.startswith("warning: Settings"))
            self.assertEqual(p.stop(), 0)
            r = settings_tool(d, "TxHangTime_ms=100")
            self.assertIn("warning: Settings not saved", r.stdout)
            self.assertTrue(os.path.isdir(ini_path(d)))

    def test_password_is_stored_protected(self):
        with tempdir() as d:
            settings_tool(d, "Pwd=s3cret-Pass")
            text = read_text(ini_path(d))
            self.assertNotIn("s3cret-Pass", text)
            self.assertTrue(read_ini(ini_path(d))["Network1Server"]["Pwd"].startswith("PROT1:"))
            mode = stat.S_IMODE(os.stat(os.path.join(d, "Dalvenor.key")).st_mode)
            self.assertEqual(mode, 0o600)
            self.assertIn("get Pwd=s3cret-Pass", settings_tool(d, "Pwd").stdout)

    def test_clear_text_password_is_read_and_protected(self):
        with tempdir() as d:
            with open(ini_path(d), "w") as f:
                f.write("[Network1Server]\nPwd=plainpw\n")
            self.assertIn("get Pwd=plainpw", settings_tool(d, "Pwd").stdout)
            self.assertNotIn("plainpw", read_text(ini_path(d)))


class Instances(unittest.TestCase):
    def test_three_instances_then_refusal_then_a_freed_slot(self):
        with tempdir() as d:
            procs = []
            try:
                for n in (1, 2, 3):
                    p = Headless(d)
                    p.wait_for("Dalvenor compiled")
                    self.assertEqual(p.lines[0], "Dalvenor [%d]" % n)
                    procs.append(p)
                fourth = subprocess.run([os.environ.get("DALVENOR_BIN", "build/dalvenor"), "--headless",
                                         "--config", d], capture_output=True, text=True, timeout=20)
                self.assertEqual(fourth.returncode, 3)
                self.assertIn("Sorry, only up to THREE instances of this program", fourth.stderr)
                self.assertFalse(os.path.exists(ini_path(d)))
                procs[0].proc.kill()  # a crash frees slot 0
                procs[0].stop()
                p = Headless(d)
                p.wait_for("Dalvenor compiled")
                self.assertEqual(p.lines[0], "Dalvenor [1]")
                procs[0] = p
            finally:
                for p in procs:
                    p.stop()

    def test_instance_dependent_defaults(self):
        with tempdir() as d:
            holders = []
            try:
                for n, (hz, left, top) in enumerate([(650, 50, 100), (700, 150, 130), (750, 250, 160)], 1):
                    h = subprocess.Popen([os.environ["DALVENOR_SETTINGS_TOOL"], d, "--hold-ms", "3000",
                                          "AudioSidetone_Hz", "Left", "Top"],
                                         stdout=subprocess.PIPE, text=True)
                    out = []
                    while True:  # read up to the "get Top" line; the slot is then held
                        line = h.stdout.readline()
                        out.append(line)
                        if not line or line.startswith("get Top"):
                            break
                    holders.append(h)
                    text = "".join(out)
                    self.assertIn("instance %d" % n, text)
                    self.assertIn("get AudioSidetone_Hz=%d" % hz, text)
                    self.assertIn("get Left=%d" % left, text)
                    self.assertIn("get Top=%d" % top, text)
                ini = read_ini(ini_path(d))
                self.assertEqual(ini["Keyer3"]["AudioSidetone_Hz"], "750")
                self.assertEqual(ini["Keyer2MainWindow"]["Left"], "150")
            finally:
                for h in holders:
                    h.wait(10)


class ConcurrentSaving(unittest.TestCase):
    def test_three_copies_saving_at_once_lose_nothing(self):
        with tempdir() as d:
            tools = [subprocess.Popen([os.environ["DALVENOR_SETTINGS_TOOL"], d, "--loops", "30",
                                       "--hold-ms", "1500", "TxHangTime_ms=%d" % (100 + i),
                                       "Memory1=from copy %d" % i],
                                      stdout=subprocess.PIPE, text=True) for i in range(3)]
            outs = [t.communicate(timeout=60)[0] for t in tools]
            self.assertTrue(all(t.returncode == 0 for t in tools), outs)
            ini = read_ini(ini_path(d))
            for out in outs:
                n = int(out.split("instance ")[1].split()[0])
                i = int(out.split("get Memory1=from copy ")[1].split()[0])
                self.assertEqual(ini["Keyer%d" % n]["TxHangTime_ms"], str(100 + i))
                self.assertEqual(ini["Keyer%d" % n]["Memory1"], "from copy %d" % i)

    def test_sigkill_while_saving_never_leaves_a_broken_file(self):
        with tempdir() as d:
            settings_tool(d, "TxHangTime_ms=111")
            rng = random.Random(3)
            for round_ in range(40):
                t = subprocess.Popen([os.environ["DALVENOR_SETTINGS_TOOL"], d, "--loops", "1000",
                                      "TxHangTime_ms=%d" % (200 + round_)],
                                     stdout=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.005, 0.06))
                t.kill()
                t.wait()
                ini = read_ini(ini_path(d))
                self.assertEqual(set(ini["Keyer1"]), set(ALL_KEYS["Keyer1"]), "round %d" % round_)
                self.assertIn(ini["Keyer1"]["TxHangTime_ms"], {"111"} | {str(200 + r) for r in range(round_ + 1)})
                self.assertIn("4", ini["About"])


class RunLog(unittest.TestCase):
    def test_debug_switch(self):
        cases = [("/debug", True), ("--debug", True), ("/Debug", False), ("/debugging", False)]
        for switch, expect in cases:
            with self.subTest(switch=switch), tempdir() as d:
                log = os.path.join(d, "debug_run_log.txt")
                with open(log, "w") as f:
                    f.write("old run\n")
                p = Headless(d, switch)
                p.wait_for("Dalvenor compiled")
                self.assertEqual(p.stop(), 0)
                lines = read_text(log).splitlines()
                if expect:
                    self.assertRegex(lines[0], r"^Logfile created on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
                    self.assertTrue(any("Dalvenor compiled" in l for l in lines))
                    self.assertTrue(lines[-1].endswith("Last step of closing the main form, also closing the logfile."))
                else:
                    self.assertEqual(lines, ["old run"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
