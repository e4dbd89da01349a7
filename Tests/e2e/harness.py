"""Processes of an end-to-end scenario: the simulated Mac (nimbrel-sim) and the daemon, each with every
wait bounded so that a hang fails the scenario instead of stalling the run."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)$")


class Lines:
    """Lines of one pipe, read on a thread, each with the monotonic time it arrived."""

    def __init__(self, pipe):
        self._entries = []
        self._changed = threading.Condition()
        self._closed = False
        self._pipe = pipe
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._changed:
                self._entries.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def entries(self):
        with self._changed:
            return list(self._entries)

    def texts(self):
        return [text for _, text in self.entries()]

    def wait_for(self, predicate, limit):
        """The first (arrival, text) satisfying predicate, waiting up to `limit` seconds; None if none."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                for entry in self._entries:
                    if predicate(entry[1]):
                        return entry
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._changed.wait(left)

    def wait_closed(self, limit):
        self._thread.join(limit)
        return not self._thread.is_alive()

    def close(self):
        """Once the process has ended: waits for the end of the pipe and closes it."""
        if self.wait_closed(5):
            self._pipe.close()


def message_of(line):
    """The message of a log line; None when the line is not a log line."""
    match = LOG_LINE.match(line)
    return match.group(1) if match else None


class Simulator:
    """A running nimbrel-sim serve on the default socket of this mount namespace."""

    def __init__(self, binary, *options):
        self.binary = binary
        self.process = subprocess.Popen([binary, "serve", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = Lines(self.process.stdout)
        if self.output.wait_for(lambda text: "serving on" in text, 10) is None:
            self.kill()
            raise AssertionError("nimbrel-sim did not start: %r" % self.output.texts())

    def set(self, *assignments):
        subprocess.run([self.binary, "set", *assignments], check=True, timeout=10,
                       stdout=subprocess.DEVNULL)

    def state(self):
        result = subprocess.run([self.binary, "state"], check=True, timeout=10, capture_output=True)
        return json.loads(result.stdout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.output.close()


class Daemon:
    """A running NimbrelHelper with its standard error and output read as they come."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        self.errors = Lines(self.process.stderr)
        self.output = Lines(self.process.stdout)

    def messages(self):
        return [message_of(text) for text in self.errors.texts()]

    def wait_message(self, predicate, limit):
        """(arrival, message) of the first log line whose message satisfies predicate, or None."""
        entry = self.errors.wait_for(lambda text: message_of(text) is not None and predicate(message_of(text)),
                                     limit)
        return None if entry is None else (entry[0], message_of(entry[1]))

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, limit):
        """The exit status, with both pipes read to their end; None when the daemon is still running."""
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            return None
        self.errors.wait_closed(5)
        self.output.wait_closed(5)
        return status

    def alive(self):
        return self.process.poll() is None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.errors.close()
        self.output.close()


def private_mounts():
    """tmpfs over /run and /var/lib, so this scenario's sockets and configuration file are its own.
    Only called inside a private mount namespace (unshare -m --propagation private)."""
    for place in ("/run", "/var/lib"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True, timeout=10)


def copy_executable(source, folder):
    """A copy of the daemon's binary that the scenario may replace or remove."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    target = os.path.join(folder, "NimbrelHelper")
    shutil.copy2(source, target)
    os.chmod(target, 0o755)
    return target


def wait_until(condition, limit, pause=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(pause)
    return condition()


def run_tests(module_globals, *options):
    """Runs a scenario module's tests: each option (--name VALUE, required) sets the module's NAME, and
    whatever is left goes to unittest. With --list alone, prints every test as Class.test_name instead
    (the build registers each as a ctest entry)."""
    if sys.argv[1:] == ["--list"]:
        module = sys.modules[module_globals["__name__"]]
        for test in _each_test(unittest.defaultTestLoader.loadTestsFromModule(module)):
            print(test.id().split(".", 1)[1])
        return
    parser = argparse.ArgumentParser(description=module_globals["__doc__"].splitlines()[0])
    for option in options:
        parser.add_argument("--" + option, required=True)
    known, rest = parser.parse_known_args()
    for option in options:
        module_globals[option.upper()] = getattr(known, option)
    unittest.main(module=module_globals["__name__"], argv=[sys.argv[0], "-v", *rest])


def _each_test(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _each_test(item)
        else:
            yield item
