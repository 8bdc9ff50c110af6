"""A newcomer's first contact with the real program: the start summary, the
hints when nothing is set up, --print-config, --help, --version, a mistyped
--config folder, values out of range, a clear-text password, a wrong audio
device name and the pause of a headless copy."""
import os
import re
import subprocess
import unittest

from dalv import BIN, Headless, read_ini, tempdir, write_ini
from test_frame import ALL_KEYS, ini_path, read_text


def run(*args, timeout=30):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout)


class StartSummary(unittest.TestCase):
    def test_first_start_says_what_is_in_use_and_where_to_begin(self):
        with tempdir() as parent:
            d = os.path.join(parent, "station")  # only the last part is missing: it is created
            p = Headless(d)
            p.wait_for("Keyer thread running")
            self.assertEqual(p.stop(), 0)
            self.assertEqual(p.lines[0], "Dalvenor [1]")
            out = "\n".join(p.lines)
            self.assertIn("info: Created the settings folder %s/." % d, out)
            self.assertIn("info: Settings: %s (no file yet: defaults), instance 1 of 3." % ini_path(d), out)
            self.assertRegex(out, r"info: In use: keyer port none, radio port none, audio input none, "
                                  r"audio output .+, network off\.")
            self.assertIn('Start with README.md, section "First start"', out)
            self.assertIn("'dalvenor --print-config --config %s > %s'" % (d, ini_path(d)), out)
            self.assertFalse(os.path.exists(ini_path(d)))  # nothing changed, nothing written

    def test_a_configured_station_is_summed_up_without_hints(self):
        with tempdir() as d:
            wav = os.path.join(d, "side.wav")
            write_ini(d, {"Keyer1": {"KeyerPortDevice": "sim:" + os.path.join(d, "A"), "ComPort_IN": 1,
                                     "RadioPortDevice": "sim:" + os.path.join(d, "B"),
                                     "AudioOutputDevice": "file:" + wav},
                          "Network1": {"Functionality": 2},
                          "Network1Server": {"ListeningPort": 7399}})
            p = Headless(d)
            p.wait_for("Keyer thread running")
            self.assertEqual(p.stop(), 0)
            out = "\n".join(p.lines)
            self.assertIn("info: In use: keyer port sim:%s/A, radio port sim:%s/B, audio input none, audio output "
                          "file:%s, network server on port 7399." % (d, d, wav), out)
            self.assertNotIn("Nothing is set up", out)


class PrintConfig(unittest.TestCase):
    def test_every_key_with_the_value_in_use(self):
        with tempdir() as d:
            with open(ini_path(d), "w") as f:
                f.write("[Keyer1]\nTxHangTime_ms=3000000\nMemory1=  CQ CQ\n[Keyer2]\nTxHangTime_ms=7\n")
            r = run("--print-config", "--config", d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("; Dalvenor "), r.stdout[:200])
            self.assertIn("; warning: Settings: TxHangTime_ms=3000000 is outside 0..10000; using 10000.", r.stdout)
            printed = os.path.join(d, "printed.ini")
            with open(printed, "w") as f:
                f.write(r.stdout)
            ini = read_ini(printed)
            for section, keys in ALL_KEYS.items():
                if section == "About":
                    self.assertNotIn("About", ini)
                    continue
                for k in keys:
                    self.assertIn(k, ini.get(section, {}), "%s/%s missing" % (section, k))
            self.assertEqual(ini["Keyer1"]["TxHangTime_ms"], "10000")
            self.assertEqual(ini["Keyer1"]["Memory1"], "  CQ CQ")
            self.assertEqual(ini["Keyer1"]["WordsPerMinute"], "25")
            self.assertNotIn("Keyer2", ini)  # another instance's sections are not this one's

    def test_the_output_is_a_file_to_start_from(self):
        with tempdir() as d:
            r = run("--print-config", "--config", d)
            self.assertIn("(none yet: all values are defaults)", r.stdout)
            with open(ini_path(d), "w") as f:
                f.write(r.stdout)
            p = Headless(d)
            p.wait_for("Keyer thread running")
            self.assertEqual(p.stop(), 0)
            self.assertFalse(any(l.startswith("warning:") for l in p.lines), p.lines)
            self.assertEqual(read_text(ini_path(d)), r.stdout)  # the same values: nothing to save

    def test_printing_changes_nothing_on_disk_and_shows_no_secret(self):
        for key_file in (False, True):
            with self.subTest(key_file=key_file), tempdir() as d:
                if key_file:  # a copy that ran before made the key
                    write_ini(d, {"Network1Server": {"Pwd": "other"}})
                    p = Headless(d)
                    p.wait_for("is now stored protected")
                    p.stop()
                write_ini(d, {"Network1Server": {"Pwd": "Clear-Pass9", "UserSecrets": "Redozo:two words"}})
                before = {n: (os.stat(os.path.join(d, n)).st_mtime_ns, read_bytes(os.path.join(d, n)))
                          for n in os.listdir(d)}
                r = run("--print-config", "--config", d)
                self.assertEqual(r.returncode, 0, r.stderr)
                after = {n: (os.stat(os.path.join(d, n)).st_mtime_ns, read_bytes(os.path.join(d, n)))
                         for n in os.listdir(d)}
                self.assertEqual(after, before)  # bytes and times alike, no file made (no key file either)
                self.assertNotIn("Clear-Pass9", r.stdout + r.stderr)
                self.assertNotIn("two words", r.stdout + r.stderr)
                if key_file:  # shown sealed, as the next start will store it
                    self.assertRegex(r.stdout, r"\nPwd=PROT1:\S+\n")
                else:
                    self.assertIn("\nPwd=\n", r.stdout)
                    self.assertIn("; warning: Settings: Pwd in [Network1Server] is clear text in the file", r.stdout)
        with tempdir() as d:  # a folder that does not exist yet is not made
            r = run("--print-config", "--config", os.path.join(d, "new"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(d), [])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class CommandLine(unittest.TestCase):
    def test_help_lists_options_and_files(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for word in ("--headless", "--config DIR", "/debug", "--print-config", "--version", "Dalvenor.ini",
                     "Dalvenor.key", "Dalvenor0.lock", "debug_run_log.txt", "XDG_CONFIG_HOME", "First start"):
            self.assertIn(word, r.stdout)

    def test_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^dalvenor \d+\.\d+")

    def test_unknown_argument_is_named(self):
        r = run("--headles")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown argument '--headles'", r.stderr)
        self.assertIn("--help", r.stderr)
        r = run("--config")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--config needs a folder", r.stderr)

    def test_unusable_config_folders_are_refused_with_the_reason(self):
        with tempdir() as d:
            typo = os.path.join(d, "no-such-parent", "station")
            a_file = os.path.join(d, "a-file")
            with open(a_file, "w") as f:
                f.write("x")
            cases = [
                (typo, "No such file or directory", "mkdir -p"),
                (a_file, "Not a directory", "Give --config a folder"),
                (os.path.join(a_file, "sub"), "Not a directory", "Check the spelling"),
            ]
            for folder, reason, advice in cases:
                for args in (("--headless",), ("--print-config",)):
                    with self.subTest(folder=folder, args=args):
                        r = run(*args, "--config", folder)
                        self.assertEqual(r.returncode, 1)
                        self.assertIn(folder, r.stderr)
                        self.assertIn(reason, r.stderr)
                        self.assertIn(advice, r.stderr)
            self.assertFalse(os.path.exists(os.path.dirname(typo)))  # no tree of folders made

    @unittest.skipIf(os.geteuid() == 0, "root may write anywhere")
    def test_read_only_folder(self):
        with tempdir() as d:
            ro = os.path.join(d, "ro")
            os.mkdir(ro, 0o555)
            r = run("--headless", "--config", ro)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Permission denied", r.stderr)
            self.assertIn("not writable", r.stderr)


class SettingsAtStart(unittest.TestCase):
    def test_values_out_of_range_are_named_with_the_value_used(self):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"TxHangTime_ms": 3000000, "DotInputSignal": -8, "WordsPerMinute": 500,
                                     "MorseKeyType": 99}})
            p = Headless(d)
            p.wait_for("Keyer thread running")
            self.assertEqual(p.stop(), 0)
            out = "\n".join(p.lines)
            for line in ("TxHangTime_ms=3000000 is outside 0..10000; using 10000.",
                         "DotInputSignal=-8 is outside", "; using 0.",
                         "WordsPerMinute=500 is outside 1..60; using 60.",
                         "MorseKeyType=99 is outside 0..3; using 2."):
                self.assertIn(line, out)
            self.assertIn("Keyer thread running, 60 WPM.", out)

    def test_clear_text_password_is_protected_by_a_station_that_never_saves(self):
        with tempdir() as d:
            write_ini(d, {"Network1Server": {"Pwd": "plainpw-42"}, "Keyer1": {"AudioOutputDevice": "None"}})
            p = Headless(d, "/debug")
            p.wait_for("is now stored protected")
            text = read_text(ini_path(d))
            self.assertEqual(p.stop(), 0)
            self.assertNotIn("plainpw-42", text)
            self.assertTrue(read_ini(ini_path(d))["Network1Server"]["Pwd"].startswith("PROT1:"))
            self.assertNotIn("plainpw-42", "\n".join(p.lines) + p.err_text)
            self.assertNotIn("plainpw-42", read_text(os.path.join(d, "debug_run_log.txt")))


class Mistakes(unittest.TestCase):
    def test_wrong_audio_device_name_lists_the_choices(self):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"AudioOutputDevice": "NoSuchCard", "AudioInputDevice": "NoSuchMic"}})
            p = Headless(d)
            p.wait_for("Keyer thread running")
            self.assertEqual(p.stop(), 0)
            out = "\n".join(p.lines)
            self.assertIn("No audio output device is named 'NoSuchCard' (AudioOutputDevice in [Keyer1] of %s)."
                          % ini_path(d), out)
            self.assertIn("No audio input device is named 'NoSuchMic'", out)
            self.assertRegex(out, r"Audio output devices:.*'file:<path>\.wav' \(records into a WAV file\).* or "
                                  r"'None'\.")
            self.assertRegex(out, r"Audio input devices:.*'file:<path>\.wav' \(plays a 48 kHz mono WAV file\)")

    def test_headless_pause_says_how_to_resume(self):
        with tempdir() as d:
            write_ini(d, {"Keyer1": {"AudioOutputDevice": "None"}})
            p = Headless(d)
            p.wait_for("Keyer thread running")
            p.command("ESC")
            line = p.wait_for("TX paused")
            self.assertIn("type RESUME", line)
            self.assertNotIn("click", line)
            p.wait_for("Status [ paused ]")
            p.command("RESUME")
            p.wait_for("Resuming normal operation")
            self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
