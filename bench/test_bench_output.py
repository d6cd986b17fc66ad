"""What the benchmark programs print around Google Benchmark's lines: the CPUs the process
may use (not the machine's) in both header lines, and no terminal colour codes in a log."""

import os
import subprocess
import unittest


class Header(unittest.TestCase):
    def run_pinned(self, cpus):
        program = os.environ["QELCUDA_BENCH_FILL_SIZE"]
        # A terminal type that asks for colours, while the output goes to a pipe.
        env = dict(os.environ, TERM="xterm-256color")
        done = subprocess.run(
            [program, "--benchmark_filter=^size/hbuff_randf/n:1000/"],
            env=env, capture_output=True, text=True, timeout=300,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout + done.stderr

    def test_one_cpu_of_the_mask(self):
        first = min(os.sched_getaffinity(0))
        out = self.run_pinned({first})
        self.assertIn(", 1 CPUs this process may use (its affinity mask) of ", out)
        self.assertIn("\nRun on 1 CPUs this process may use (", out)
        self.assertNotIn("Run on (", out)   # the library's own count of the machine
        self.assertNotIn("\x1b[", out)

    def test_the_whole_mask(self):
        cpus = os.sched_getaffinity(0)
        out = self.run_pinned(cpus)
        self.assertIn(f", {len(cpus)} CPUs this process may use (its affinity mask) of ", out)
        self.assertIn(f"\nRun on {len(cpus)} CPUs this process may use (", out)
        self.assertNotIn("\x1b[", out)


if __name__ == "__main__":
    unittest.main()
