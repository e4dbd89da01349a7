"""End-to-end scenarios of the daemon's start-up, ticks and stops against the simulated Mac. Each
scenario runs in its own private mount namespace (see CMakeLists.txt) with its own processes.

usage: daemon_scenarios.py --helper PATH --sim PATH --version TEXT [unittest names…]"""

import os
import signal
import subprocess
import time
import unittest

from harness import Daemon, Simulator, copy_executable, private_mounts, wait_until, run_tests

HELPER = SIM = VERSION = None

RELEASE_STOPPING = "released fans to macOS (stopping)"
WATCH_PERIOD_S = 10
# What the scheduler may add to a deadline on a busy machine.
SLACK_S = 2.5
# A small unlock delay keeps a successful hold quick, so steps do not crowd the ticks.
FAST_UNLOCK = ("--unlock-ms", "50")


def setUpModule():
    private_mounts()


def fans_held(state):
    return state["ftst"] == 1 and all(fan["mode"] == 1 for fan in state["fans"])


def fans_automatic(state):
    return state["ftst"] == 0 and all(fan["mode"] == 0 for fan in state["fans"])


class Scenario(unittest.TestCase):
    """Starts nothing itself; ends whatever a test started."""

    def setUp(self):
        self.started = []

    def tearDown(self):
        for process in reversed(self.started):
            process.kill()

    def simulator(self, *options):
        sim = Simulator(SIM, *options)
        self.started.append(sim)
        return sim

    def daemon(self, command=None):
        daemon = Daemon(command or [HELPER])
        self.started.append(daemon)
        return daemon

    def started_daemon(self, command=None):
        daemon = self.daemon(command)
        start = daemon.wait_message(lambda m: m.endswith(" started"), 10)
        self.assertIsNotNone(start, "no start line: %r" % daemon.errors.texts())
        return daemon

    def assert_exit(self, daemon, limit, status):
        got = daemon.wait_exit(limit)
        self.assertIsNotNone(got, "the daemon did not exit within %s s: %r" % (limit, daemon.messages()))
        self.assertEqual(got, status, daemon.messages())

    def assert_released_and_exited(self, daemon, sim, reason, limit):
        self.assert_exit(daemon, limit, 0)
        messages = daemon.messages()
        self.assertEqual(messages[-1], "released fans to macOS (%s)" % reason, messages)
        self.assertEqual(daemon.output.texts(), [], "the daemon wrote to standard output")
        self.assertTrue(fans_automatic(sim.state()), sim.state())


class Refusals(Scenario):
    def test_non_root_start_is_refused_before_the_smc_is_touched(self):
        sim = self.simulator()
        helper = copy_executable(HELPER, "/run/e2e")  # a place user 65534 may run it from
        before = sim.state()["exchanges"]
        daemon = self.daemon(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", helper])
        self.assert_exit(daemon, 10, 1)
        self.assertEqual(daemon.messages(), ["NimbrelHelper must be started by launchd as root"])
        self.assertEqual(daemon.output.texts(), [])
        self.assertEqual(sim.state()["exchanges"], before)

    def test_root_start_without_an_smc_is_refused(self):
        cases = [("no simulator", None), ("no AppleSMC service", "no-smc"),
                 ("open refused", "smc-open-refused")]
        for name, fault in cases:
            with self.subTest(name):
                sim = None
                if fault:
                    sim = self.simulator()
                    sim.set("fault=" + fault)
                daemon = self.daemon()
                self.assert_exit(daemon, 10, 1)
                self.assertEqual(daemon.messages(), ["cannot open AppleSMC"])
                if sim:
                    self.assertTrue(fans_automatic(sim.state()))
                    sim.kill()


class Start(Scenario):
    def test_start_line_carries_the_version_and_the_first_tick_runs_at_once(self):
        sim = self.simulator(*FAST_UNLOCK)
        daemon = self.daemon()
        start = daemon.wait_message(lambda m: m.endswith(" started"), 10)
        self.assertIsNotNone(start, daemon.errors.texts())
        self.assertEqual(start[1], "NimbrelHelper %s started" % VERSION)
        self.assertEqual(daemon.messages()[0], start[1], "the start line is not the first line")
        # The period is 2 s: a state line well inside it can only come from a tick at once.
        first_state = daemon.wait_message(lambda m: m.startswith("state "), 1.5)
        self.assertIsNotNone(first_state, "no control step within 1.5 s: %r" % daemon.messages())
        self.assertTrue(wait_until(lambda: fans_held(sim.state()), 5), sim.state())
        daemon.signal(signal.SIGTERM)
        self.assert_released_and_exited(daemon, sim, "stopping", 10)


class StopSignals(Scenario):
    """SIGTERM and SIGINT, with the fans held and with them left to the system."""

    def stop_case(self, number, held):
        sim = self.simulator(*FAST_UNLOCK)
        if held:
            sim.set("temp=70", "power=ac", "idle=0")
        else:
            sim.set("power=battery")
        daemon = self.started_daemon()
        if held:
            self.assertTrue(wait_until(lambda: fans_held(sim.state()), 5), sim.state())
        else:
            self.assertIsNotNone(daemon.wait_message(lambda m: m.startswith("state waitingForCharger"), 5),
                                 daemon.messages())
            self.assertTrue(fans_automatic(sim.state()))
        daemon.signal(number)
        self.assert_released_and_exited(daemon, sim, "stopping", 10)
        self.assertEqual(daemon.messages().count(RELEASE_STOPPING), 1)


for _name, _number, _held in [("sigterm_held", signal.SIGTERM, True), ("sigterm_not_held", signal.SIGTERM, False),
                              ("sigint_held", signal.SIGINT, True), ("sigint_not_held", signal.SIGINT, False)]:
    setattr(StopSignals, "test_" + _name, lambda self, n=_number, h=_held: self.stop_case(n, h))


class UpdateWatch(Scenario):
    """The daemon runs from a copy; the copy is replaced or removed while it runs."""

    def watch_case(self, change, reason):
        sim = self.simulator(*FAST_UNLOCK)
        sim.set("temp=70", "power=ac", "idle=0")
        helper = copy_executable(HELPER, "/run/e2e")
        daemon = self.started_daemon([helper])
        self.assertTrue(wait_until(lambda: fans_held(sim.state()), 5), sim.state())
        change(helper)
        changed_at = time.monotonic()

        # SMC exchanges happen only inside a tick, so a value seen twice in a row lies between ticks.
        plateaus = []
        previous = None
        while daemon.alive() and time.monotonic() < changed_at + WATCH_PERIOD_S + SLACK_S:
            count = sim.state()["exchanges"]
            if count == previous and daemon.alive() and (not plateaus or plateaus[-1] != count):
                plateaus.append(count)
            previous = count
            time.sleep(0.1)
        self.assert_released_and_exited(daemon, sim, reason, WATCH_PERIOD_S + SLACK_S)
        self.assertLess(time.monotonic() - changed_at, WATCH_PERIOD_S + SLACK_S)
        messages = daemon.messages()
        self.assertEqual(sum(m.startswith("released fans to macOS") for m in messages), 1, messages)

        # The last tick released without a control step: it cost fewer exchanges than any step did.
        self.assertGreaterEqual(len(plateaus), 2, "no tick seen between the change and the stop")
        steps = [b - a for a, b in zip(plateaus, plateaus[1:])]
        last_tick = sim.state()["exchanges"] - plateaus[-1]
        self.assertGreater(last_tick, 0)
        self.assertLess(last_tick, min(steps), "a control step ran on the stopping tick")


def _rename_new_file_over(path):
    fresh = path + ".update"
    subprocess.run(["cp", "-p", path, fresh], check=True, timeout=10)  # same content and times
    os.replace(fresh, path)


def _touch_to_another_second(path):
    subprocess.run(["touch", "-d", "@1000000000", path], check=True, timeout=10)


for _name, _change, _reason in [("replaced_by_a_new_file", _rename_new_file_over, "binary replaced by an update"),
                                ("touched_to_a_new_second", _touch_to_another_second, "binary replaced by an update"),
                                ("removed", os.remove, "app was removed")]:
    setattr(UpdateWatch, "test_" + _name, lambda self, c=_change, r=_reason: self.watch_case(c, r))


class SlowStep(Scenario):
    def test_signal_during_a_slow_hold_is_handled_after_that_step(self):
        sim = self.simulator(*FAST_UNLOCK)
        sim.set("temp=70", "power=ac", "idle=0", "fault=mode-never-takes")
        daemon = self.started_daemon()
        # The first tick runs at once and retries a mode that never takes for up to 10 s; the signal lands
        # inside it, before the timer's next fire 2 s after the first.
        time.sleep(0.5)
        self.assertNotIn("SMC refused manual fan mode", daemon.messages(), "the hold gave up too early")
        signalled_at = time.monotonic()
        daemon.signal(signal.SIGTERM)
        refused = daemon.wait_message(lambda m: m == "SMC refused manual fan mode", 15)
        self.assertIsNotNone(refused, daemon.messages())
        self.assertGreater(refused[0], signalled_at)
        self.assert_released_and_exited(daemon, sim, "stopping", 10)
        messages = daemon.messages()
        self.assertLess(messages.index("SMC refused manual fan mode"), messages.index(RELEASE_STOPPING), messages)


if __name__ == "__main__":
    run_tests(globals(), "helper", "sim", "version")
