"""Checks the generated property lists against the build settings: the launchd job is labelled with,
and advertises, the Mach service name; the Info.plist carries the version the daemon reports.

usage: packaging_check.py --folder DIR --service NAME --version TEXT"""

import os
import plistlib
import unittest

from harness import run_tests

FOLDER = SERVICE = VERSION = None


class PropertyLists(unittest.TestCase):
    def load(self, name):
        with open(os.path.join(FOLDER, name), "rb") as file:
            return plistlib.load(file)

    def test_launchd_job_advertises_the_mach_service(self):
        job = self.load(SERVICE + ".plist")
        self.assertEqual(job["Label"], SERVICE)
        self.assertEqual(job["MachServices"], {SERVICE: True})
        self.assertTrue(job["Program"].endswith("/" + SERVICE))
        self.assertNotIn("ProgramArguments", job, "the daemon takes no options")

    def test_info_plist_carries_the_version(self):
        info = self.load("Info.plist")
        self.assertEqual(info["CFBundleShortVersionString"], VERSION)
        self.assertEqual(info["CFBundleIdentifier"], SERVICE)


if __name__ == "__main__":
    run_tests(globals(), "folder", "service", "version")
