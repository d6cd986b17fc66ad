"""The ndarray tools as a package: its metadata, the summary command of the build tree, and
`pip install` of test_scripts/ giving a working `qelcuda-summary` command."""

import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

from ndarray_testutil import encode_record, png_size, scratch_dir

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                       "test_scripts")
# pip's words when it cannot reach a package index for the build's own tools.
OFFLINE = ("No matching distribution", "Could not find a version", "NewConnectionError",
           "Temporary failure in name resolution", "Network is unreachable")


def summary_lines(path, dtype="float32"):
    return [f"{path}: 1 record of {dtype}",
            "record 0: shape (2, 3), 6 elements: min 0, max 5, mean 2.5, std 1.70783"]


class Package(unittest.TestCase):
    def setUp(self):
        self._tmp = scratch_dir("package-")
        self.dir = self._tmp.name
        self.file = os.path.join(self.dir, "f.bin")
        with open(self.file, "wb") as f:
            f.write(encode_record((2, 3), range(6)))

    def tearDown(self):
        self._tmp.cleanup()

    def test_metadata(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("tomllib needs Python 3.11")
        with open(os.path.join(SOURCES, "pyproject.toml"), "rb") as f:
            project = tomllib.load(f)["project"]
        self.assertEqual(project["scripts"], {"qelcuda-summary": "qelcuda_ndarray.summary:main"})
        self.assertEqual(project["license"], {"text": "MIT"})
        with open(os.path.join(SOURCES, "requirements.txt")) as f:
            wanted = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(project["dependencies"], wanted)
        self.assertEqual(project["dynamic"], ["version"])
        import qelcuda_ndarray.summary
        self.assertTrue(callable(qelcuda_ndarray.summary.main))

    def test_version_is_the_library_version(self):
        # The tools are released with the library, under its version (qelcu_version.hpp).
        import qelcuda_ndarray
        self.assertEqual(qelcuda_ndarray.__version__, os.environ["QELCUDA_PROJECT_VERSION"])

    def test_summary_command_of_the_build_tree(self):
        command = os.environ.get("QELCUDA_SUMMARY")
        if not command:
            self.fail("QELCUDA_SUMMARY is not set: the build made no summary command")
        png = os.path.join(self.dir, "f.png")
        # Run from elsewhere, with nothing on PYTHONPATH: the command must find its own way.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        done = subprocess.run([command, self.file, "--dtype", "float32", "--png", png],
                              cwd=self.dir, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), summary_lines(self.file) + [f"wrote {png}"])
        png_size(png)
        bad = subprocess.run([command, self.file], cwd=self.dir, env=env, capture_output=True,
                             text=True, timeout=300)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("usage: qelcuda-summary", bad.stderr)
        version = subprocess.run([command, "--version"], cwd=self.dir, env=env,
                                 capture_output=True, text=True, timeout=300)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout,
                         "qelcuda-summary (qelcuda) %s\n" % os.environ["QELCUDA_PROJECT_VERSION"])

    def test_pip_install_gives_the_command(self):
        # A copy, so that the build pip runs leaves nothing in the source tree.
        source = os.path.join(self.dir, "test_scripts")
        shutil.copytree(SOURCES, source, ignore=shutil.ignore_patterns(
            "*.bin", "*.png", "__pycache__", "build", "*.egg-info"))
        before = sorted(os.path.relpath(os.path.join(d, f), source)
                        for d, _, files in os.walk(source) for f in files)
        target = os.path.join(self.dir, "site")
        done = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                               "--disable-pip-version-check", "--target", target, source],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0 and any(word in done.stderr for word in OFFLINE):
            self.skipTest("pip reaches no package index for the build backend:\n" +
                          done.stderr[-500:])
        self.assertEqual(done.returncode, 0, done.stderr)
        # The install builds outside the source folder: no build/, no egg-info left there.
        after = sorted(os.path.relpath(os.path.join(d, f), source)
                       for d, _, files in os.walk(source) for f in files
                       if "__pycache__" not in d)
        self.assertEqual(after, before)
        command = os.path.join(target, "bin", "qelcuda-summary")
        self.assertTrue(os.access(command, os.X_OK), os.listdir(target))
        env = dict(os.environ, PYTHONPATH=target)   # the installed copy, not the sources
        run = subprocess.run([command, self.file, "--dtype", "float32"], cwd=self.dir, env=env,
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), summary_lines(self.file))
        where = subprocess.run([sys.executable, "-c",
                                "import qelcuda_ndarray; print(qelcuda_ndarray.__file__)"],
                               env=env, capture_output=True, text=True, timeout=60)
        self.assertTrue(where.stdout.startswith(target), where.stdout + where.stderr)


if __name__ == "__main__":
    unittest.main()
