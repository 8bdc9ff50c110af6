"""The Debian package dalvenor-headless (make deb-headless) installed into this
machine with apt-get, the way a radio site gets it, and taken off again.

It pulls in no Qt, makes the system user dalvenor in dialout and audio, the
installed service unit passes systemd-analyze verify, and the unit's own
command, run as its user, starts the station on /var/lib/dalvenor and stops
cleanly. Removing and purging leave nothing but the station's settings (and
its user): a reinstall finds them as they were. Only a purge asked for with
DALVENOR_PURGE_USER=yes removes the user.

It changes the machine, so it runs only as root on a machine with no station
of its own (no dalvenor package, user, group or /var/lib/dalvenor), and puts
everything back as it found it, whatever fails on the way."""
import glob
import os
import pwd
import shlex
import signal
import subprocess
import unittest

from dalv import Headless

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STATE = "/var/lib/dalvenor"
UNIT = "/lib/systemd/system/dalvenor.service"
PACKAGES = ("dalvenor", "dalvenor-headless")
# Where a package leaves files; apt's and dpkg's own records and caches change anyway.
WATCHED = ("/etc", "/usr", "/var/lib", "/opt", "/srv")
UNWATCHED = ("/var/lib/dpkg", "/var/lib/apt", "/var/lib/ucf")
# adduser and deluser keep the previous account files under these names.
ACCOUNT_BACKUPS = ("/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-")
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
APT_ENV.pop("DALVENOR_PURGE_USER", None)


def package_file():
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    found = sorted(glob.glob(os.path.join(SOURCE, "dalvenor-headless_*_%s.deb" % arch)), key=os.path.getmtime)
    return found[-1] if found else None


def installed(name):
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", name], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() not in ("", "not-installed")


def account_exists(kind, name):
    return subprocess.run(["getent", kind, name], capture_output=True).returncode == 0


def what_is_there():
    """Why this machine is not to be touched, or "" when it has no station."""
    found = [p for p in PACKAGES if installed(p)]
    found += ["user dalvenor"] if account_exists("passwd", "dalvenor") else []
    found += ["group dalvenor"] if account_exists("group", "dalvenor") else []
    found += [STATE] if os.path.lexists(STATE) else []
    return ", ".join(found)


def snapshot():
    """Every path under the watched folders (symbolic links not followed)."""
    paths = set()
    for top in WATCHED:
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in UNWATCHED]
            paths.update(os.path.join(root, n) for n in dirs + files)
    return paths


def apt(*args, env=None):
    r = subprocess.run(["apt-get", "-y", "-q", *args], capture_output=True, text=True, env=env or APT_ENV,
                       timeout=300)
    if r.returncode != 0:
        raise AssertionError("apt-get %s failed:\n%s%s" % (" ".join(args), r.stdout[-3000:], r.stderr[-3000:]))
    return r.stdout + r.stderr


def unit_settings(text):
    """{key: value} of the [Service] section of a unit file."""
    out = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k] = v
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "installs a package: needs root (CI runs as root)")
class HeadlessPackage(unittest.TestCase):
    def setUp(self):
        self.deb = package_file()
        # make test builds it first; a bare ctest must say what is missing.
        self.assertIsNotNone(self.deb, "no dalvenor-headless_*.deb in %s: run make deb-headless" % SOURCE)
        there = what_is_there()
        if there:
            self.skipTest("this machine has a station of its own, left alone: " + there)
        self.before = snapshot()
        self.backups = {p: read(p) if os.path.exists(p) else None for p in ACCOUNT_BACKUPS}
        self.station_uid = None
        self.addCleanup(self.put_back)

    def put_back(self):
        """Whatever happened: no package, user, group or settings of ours, the
        account backups as they were."""
        for p in PACKAGES:
            if installed(p) or subprocess.run(["dpkg-query", "-W", p], capture_output=True).returncode == 0:
                subprocess.run(["apt-get", "-y", "-q", "purge", p], capture_output=True, env=APT_ENV, timeout=300)
        if account_exists("passwd", "dalvenor"):
            self.station_uid = pwd.getpwnam("dalvenor").pw_uid
        # What the station's libraries left at run time (JACK's /dev/shm/jack_db-<uid>).
        if self.station_uid is not None:
            for top in ("/dev/shm", "/tmp"):
                for name in os.listdir(top):
                    path = os.path.join(top, name)
                    if os.lstat(path).st_uid == self.station_uid:
                        subprocess.run(["rm", "-rf", path])
        if account_exists("passwd", "dalvenor"):
            subprocess.run(["deluser", "--quiet", "--system", "dalvenor"], capture_output=True)
        if account_exists("group", "dalvenor"):
            subprocess.run(["delgroup", "--quiet", "--system", "dalvenor"], capture_output=True)
        subprocess.run(["rm", "-rf", STATE])
        for p, data in self.backups.items():
            if data is None:
                if os.path.exists(p):
                    os.unlink(p)
            elif not os.path.exists(p) or read(p) != data:
                mode = os.stat(p).st_mode & 0o7777 if os.path.exists(p) else 0o600
                with open(p, "wb") as f:
                    f.write(data)
                os.chmod(p, mode)
        self.assertEqual(sorted(snapshot() ^ self.before), [], "the machine is not as it was")

    def run_as_service(self, unit):
        """The unit's command as its user and groups; stopped with the unit's signal."""
        s = unit_settings(unit)
        self.assertEqual(s["KillSignal"], "SIGTERM")
        cmd = shlex.split(s["ExecStart"])
        user = pwd.getpwnam(s["User"])
        groups = s["SupplementaryGroups"].split()
        gids = [subprocess.run(["getent", "group", g], capture_output=True, text=True).stdout.split(":")[2]
                for g in groups]
        prefix = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                  "--groups=" + ",".join(gids), "--"]
        self.assertEqual(cmd[1:3], ["--headless", "--config"])
        # Headless takes the settings folder from the command line (already there).
        p = Headless(cmd[3], *cmd[4:], prefix=prefix, binary=cmd[0])
        p.wait_for("Dalvenor [1]")
        p.wait_for("Status")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.err_text)

    def test_install_run_remove_purge(self):
        out = apt("install", "--no-install-recommends", self.deb)
        self.assertTrue(installed("dalvenor-headless"), out)

        # No Qt anywhere in what the package needs.
        deps = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
                               "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                               "dalvenor-headless"], capture_output=True, text=True).stdout
        names = {l.split(":")[-1].strip().strip("<>") for l in deps.splitlines()}
        self.assertIn("libsodium23", names)
        self.assertEqual(sorted(n for n in names if "qt" in n.lower()), [])
        needed = subprocess.run(["readelf", "-d", "/usr/bin/dalvenor"], capture_output=True, text=True).stdout
        self.assertIn("libsodium", needed)
        self.assertNotIn("Qt", needed)

        v = subprocess.run(["/usr/bin/dalvenor", "--version"], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stderr)
        self.assertRegex(v.stdout, r"^dalvenor \d+\.\d+")
        self.assertIn("Built without the window", v.stdout)
        self.assertTrue(os.path.exists("/usr/share/dalvenor/manual/Dalvenor.htm"))
        self.assertTrue(glob.glob("/usr/share/doc/dalvenor-headless/60-dalvenor-serial.rules.example*"))
        self.assertTrue(glob.glob("/usr/share/man/man1/dalvenor.1*"))
        # Without a window there is nothing to start from a desktop.
        self.assertFalse(os.path.exists("/usr/share/applications/dalvenor.desktop"))

        # The system user, in the groups of the serial ports and the sound cards.
        user = pwd.getpwnam("dalvenor")
        self.station_uid = user.pw_uid
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_dir, STATE)
        groups = subprocess.run(["id", "-nG", "dalvenor"], capture_output=True, text=True).stdout.split()
        self.assertIn("dialout", groups)
        self.assertIn("audio", groups)
        st = os.stat(STATE)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (user.pw_uid, 0o750))

        # The installed unit is valid and names the installed program.
        r = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual((r.stdout + r.stderr).strip(), "")
        unit = read(UNIT).decode()
        self.assertIn("ExecStart=/usr/bin/dalvenor --headless --config %s\n" % STATE, unit)
        self.assertIn("User=dalvenor\n", unit)
        # Installing does not start or enable the station: it is set up first.
        self.assertEqual(glob.glob("/etc/systemd/system/*/dalvenor.service"), [])

        # The station's own settings, as its operator would write them.
        ini = os.path.join(STATE, "Dalvenor.ini")
        with open(ini, "w") as f:
            f.write("[Keyer1]\nAudioOutputDevice=None\nAudioInputDevice=None\nWordsPerMinute=18\nMemory1=CQ TEST\n")
        os.chown(ini, user.pw_uid, user.pw_gid)
        self.run_as_service(unit)
        settings = read(ini)
        self.assertIn(b"CQ TEST", settings)

        files = [l for l in subprocess.run(["dpkg-query", "-L", "dalvenor-headless"], capture_output=True,
                                           text=True).stdout.splitlines() if l.startswith("/")]
        program_files = [f for f in files if not os.path.isdir(f)]
        self.assertIn("/usr/bin/dalvenor", program_files)

        apt("remove", "dalvenor-headless")
        self.assertEqual([f for f in program_files if os.path.lexists(f)], [])
        self.assertTrue(account_exists("passwd", "dalvenor"))
        self.assertEqual(read(ini), settings)

        apt("purge", "dalvenor-headless")
        self.assertFalse(installed("dalvenor-headless"))
        self.assertTrue(account_exists("passwd", "dalvenor"), "a plain purge removed the user")
        self.assertEqual(read(ini), settings)
        left = sorted(p for p in snapshot() - self.before
                      if p != STATE and not p.startswith(STATE + "/") and p not in ACCOUNT_BACKUPS)
        self.assertEqual(left, [], "left behind by remove and purge")

        # A reinstall finds the station as it was; a purge that asks for it
        # removes the user and its group, and still keeps the settings.
        apt("install", "--no-install-recommends", self.deb)
        self.assertEqual(pwd.getpwnam("dalvenor").pw_uid, user.pw_uid)
        shown = subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                                "--clear-groups", "/usr/bin/dalvenor", "--print-config", "--config", STATE],
                               capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("WordsPerMinute=18\n", shown.stdout)
        self.assertIn("Memory1=CQ TEST\n", shown.stdout)
        apt("purge", "dalvenor-headless", env=dict(APT_ENV, DALVENOR_PURGE_USER="yes"))
        self.assertFalse(account_exists("passwd", "dalvenor"))
        self.assertFalse(account_exists("group", "dalvenor"))
        self.assertEqual(read(ini), settings)


if __name__ == "__main__":
    unittest.main()
