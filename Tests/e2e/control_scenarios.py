"""End-to-end scenarios of the control interface: nimbrelctl against the real daemon and the simulated
Mac, each scenario in its own private mount namespace (see CMakeLists.txt) with its own processes.

usage: control_scenarios.py --helper PATH --sim PATH --ctl PATH [unittest names…]"""

import json
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import Daemon, Simulator, private_mounts, wait_until, run_tests

HELPER = SIM = CTL = None

CONFIG_FILE = "/var/lib/nimbrel/config.json"
SOCKET_FOLDER = "/run/nimbrel"
FAST_UNLOCK = ("--unlock-ms", "50")
TICK_PERIOD_S = 2.0
# What the scheduler may add to a period on a busy machine.
SLACK_S = 1.0
# Longer than the listener's request timeout (5 s), so stalled clients overlap several ticks and the
# moment the listener drops them.
STALL_S = 7.0
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
CONFIG_KEYS = ["fullTemp", "idleMinutes", "maxRPM", "minRPM", "mode", "requireActive", "requireCharging",
               "startTemp"]


def setUpModule():
    private_mounts()


def socket_path():
    names = [name for name in os.listdir(SOCKET_FOLDER) if name.endswith(".sock")]
    if len(names) != 1:
        raise AssertionError("expected one control socket in %s, found %r" % (SOCKET_FOLDER, names))
    return os.path.join(SOCKET_FOLDER, names[0])


def still_connected(client):
    """True while the daemon keeps the connection open (nothing to read, no end of stream)."""
    try:
        return client.recv(1, socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def fans_held_at(state, rpm):
    return state["ftst"] == 1 and all(fan["mode"] == 1 and fan["target"] == rpm for fan in state["fans"])


class Scenario(unittest.TestCase):
    """Starts the simulated Mac and the daemon; ends both and every stalled client."""

    def setUp(self):
        self.started = []
        self.sockets = []
        self.sim = Simulator(SIM, *FAST_UNLOCK)
        self.started.append(self.sim)
        self.sim.set("temp=70", "power=ac", "idle=0")
        self.daemon = self.start_daemon()

    def tearDown(self):
        for client in self.sockets:
            client.close()
        for process in reversed(self.started):
            process.kill()

    def start_daemon(self):
        daemon = Daemon([HELPER])
        self.started.append(daemon)
        self.assertIsNotNone(daemon.wait_message(lambda m: m.endswith(" started"), 10), daemon.errors.texts())
        self.assertTrue(wait_until(lambda: os.path.exists(SOCKET_FOLDER) and os.listdir(SOCKET_FOLDER), 5))
        return daemon

    def stop_daemon(self):
        self.daemon.signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait_exit(10), 0, self.daemon.messages())

    def ctl(self, *arguments, prefix=(), stdin=None):
        return subprocess.run([*prefix, CTL, *arguments], capture_output=True, timeout=30, input=stdin)

    def status(self):
        result = self.ctl("status", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def config_file(self):
        with open(CONFIG_FILE, "rb") as file:
            return file.read()


class StatusAndApply(Scenario):
    def test_status_before_and_after_an_apply(self):
        before = self.status()
        self.assertEqual(before["config"]["mode"], "smart")
        self.assertEqual(len(before["fans"]), 2)
        table = self.ctl("status")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn(b"state        ", table.stdout)

        applied = self.ctl("apply", "-", stdin=b'{"mode":"max","maxRPM":5000}')
        self.assertEqual((applied.returncode, applied.stdout), (0, b"applied\n"), applied.stderr)
        after = self.status()
        self.assertEqual(after["config"]["mode"], "max")
        self.assertEqual(after["state"], "max")
        self.assertEqual(after["targetRPM"], 5000)
        self.assertTrue(fans_held_at(self.sim.state(), 5000), self.sim.state())

    def test_refused_configurations_change_nothing(self):
        cases = [("an array", b"[]"), ("a number", b"42"), ("empty", b""),
                 ("an object of 65,536 bytes", b'{"mode":"off"}'.ljust(65536, b" "))]
        for name, data in cases:
            with self.subTest(name):
                result = self.ctl("apply", "-", stdin=data)
                self.assertEqual((result.returncode, result.stdout), (1, b"refused\n"), result.stderr)
        self.assertFalse(os.path.exists(CONFIG_FILE))
        self.assertEqual(self.status()["config"]["mode"], "smart")

    def test_set_changes_named_members_and_refuses_bad_ones_unsent(self):
        for bad in (["speed=3"], ["mode=turbo"], ["minRPM=fast"], ["mode=max", "mode=off"]):
            with self.subTest(bad):
                result = self.ctl("set", *bad)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"nothing was sent", result.stderr)
        self.assertFalse(os.path.exists(CONFIG_FILE))

        result = self.ctl("set", "mode=max", "maxRPM=4500")
        self.assertEqual(result.returncode, 0, result.stderr)
        config = self.status()["config"]
        self.assertEqual((config["mode"], config["maxRPM"], config["minRPM"]), ("max", 4500, 3500))


class ConfigFile(Scenario):
    def test_config_file_after_apply_and_after_a_restart(self):
        # minRPM below the fans' lowest speed (1200) is raised to it when applied.
        applied = self.ctl("apply", "-", stdin=b'{"mode":"max","minRPM":500,"maxRPM":4800,"idleMinutes":9}')
        self.assertEqual(applied.returncode, 0, applied.stderr)
        saved = json.loads(self.config_file(), object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([key for key, _ in saved], CONFIG_KEYS, "keys are not in ascending order")
        saved = dict(saved)
        self.assertEqual((saved["mode"], saved["minRPM"], saved["maxRPM"], saved["idleMinutes"]),
                         ("max", 1200, 4800, 9))
        in_force = self.status()["config"]
        self.assertEqual(in_force, saved)

        self.stop_daemon()
        self.daemon = self.start_daemon()
        self.assertEqual(self.status()["config"], saved)


class Strangers(Scenario):
    def test_client_that_is_not_root_and_not_in_the_group_is_refused(self):
        path = socket_path()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o660)
        denied = self.ctl("status", prefix=NOBODY)
        self.assertEqual(denied.returncode, 2, denied.stderr)

        # Even with the file opened to everyone, the peer check turns the stranger away unanswered.
        os.chmod(path, 0o666)
        for arguments in (["status"], ["apply", "-"]):
            with self.subTest(arguments):
                refused = self.ctl(*arguments, prefix=NOBODY, stdin=b'{"mode":"off"}')
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(b"closed the connection", refused.stderr)

        self.assertTrue(self.daemon.alive())
        self.assertFalse(os.path.exists(CONFIG_FILE))
        status = self.status()
        self.assertEqual(status["config"]["mode"], "smart")
        before = self.sim.state()["exchanges"]
        self.assertTrue(wait_until(lambda: self.sim.state()["exchanges"] > before, TICK_PERIOD_S + SLACK_S),
                        "the daemon stopped ticking")

    def test_unreachable_daemon_gives_exit_status_2(self):
        self.stop_daemon()
        result = self.ctl("status")
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"cannot reach the daemon", result.stderr)


class CommandLine(Scenario):
    def test_bad_command_lines_and_unreadable_input_are_refused_in_one_line_and_send_nothing(self):
        cases = [
            ([CTL, "bogus"], b"not expected: bogus"),
            ([CTL], b"a command is required"),
            ([CTL, "apply"], b"FILE is required"),
            ([CTL, "apply", "/"], b"cannot read /"),
            # Standard input closed: an error, not an empty document.
            (["sh", "-c", 'exec "$0" apply - <&-', CTL], b"cannot read standard input"),
            ([CTL, "set", "minRPM=fast"], b"nothing was sent"),
        ]
        for command, expected in cases:
            with self.subTest(command[1:]):
                result = subprocess.run(command, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertTrue(result.stderr.startswith(b"nimbrelctl: "), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertFalse(os.path.exists(CONFIG_FILE), "a refused command line reached the daemon")
        self.assertTrue(self.daemon.alive())


class StalledClients(Scenario):
    def connect(self, first_bytes):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(socket_path())
        client.sendall(first_bytes)
        self.sockets.append(client)

    def test_silent_and_half_frame_clients_never_delay_a_tick(self):
        self.connect(b"")                        # connects and sends nothing
        self.connect(b"\x00\x00")                # half a header
        self.connect(b"\x00\x00\x00\x40\x02{")   # a header and the start of a body

        # SMC exchanges happen only inside a tick: each rise of the count is a tick's start.
        tick_starts = []
        previous = self.sim.state()["exchanges"]
        stalled_until = time.monotonic() + STALL_S
        answered = None
        while time.monotonic() < stalled_until:
            count = self.sim.state()["exchanges"]
            if count != previous:
                tick_starts.append(time.monotonic())
            previous = count
            if answered is None:
                answered = self.ctl("status").returncode
                self.assertTrue(all(still_connected(client) for client in self.sockets),
                                "the root client was answered only once the stalled ones were dropped")
            time.sleep(0.05)
        self.assertEqual(answered, 0, "a root client was not answered while others stalled")
        self.assertTrue(self.daemon.alive())
        # Rises inside one step's burst are close together; a gap between bursts is one period.
        bursts = [t for i, t in enumerate(tick_starts) if i == 0 or t - tick_starts[i - 1] > 0.5]
        self.assertGreaterEqual(len(bursts), int(STALL_S / TICK_PERIOD_S) - 1, tick_starts)
        gaps = [b - a for a, b in zip(bursts, bursts[1:])]
        self.assertLess(max(gaps), TICK_PERIOD_S + SLACK_S, gaps)


if __name__ == "__main__":
    run_tests(globals(), "helper", "sim", "ctl")
