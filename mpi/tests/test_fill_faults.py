"""qelcuda_mpi_fill under mpirun with 1 to 4 ranks when the output cannot be written whole:
a full disk (a small tmpfs the test mounts in its own folder), a rank killed while the file
is being written, a device node as the output, a read-only file system, a folder the user
may not write to.

In every case the output path holds nothing, the file that was there before, or the
complete new record, and the exit status says which: 0 only with the complete record.

Environment (set by CTest): QELCUDA_MPI_FILL (the program), QELCUDA_MPIEXEC,
QELCUDA_MPIEXEC_NUMPROC_FLAG, QELCUDA_MPIEXEC_FLAGS (joined by |), QELCUDA_TEST_TMPDIR.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

RANKS = (1, 2, 3, 4)
OLD = b"an older file that a failed run must leave as it was\n"


def program():
    return os.environ["QELCUDA_MPI_FILL"]


def launch(ranks, args, prefix=(), **popen):
    command = list(prefix) + [os.environ["QELCUDA_MPIEXEC"],
               os.environ.get("QELCUDA_MPIEXEC_NUMPROC_FLAG", "-n"), str(ranks)]
    command += [f for f in os.environ.get("QELCUDA_MPIEXEC_FLAGS", "").split("|") if f]
    command += [program()] + args
    env = dict(os.environ)
    # Under AddressSanitizer, what OpenMPI keeps at exit is not this program's leak.
    env["LSAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **popen)


def run(ranks, args, prefix=()):
    p = launch(ranks, args, prefix)
    out, err = p.communicate(timeout=240)
    return p.returncode, out, err


def fill_args(n, out, key="0x5EED"):
    return ["--kind", "randf", "--n", str(n), "--key", key, "--out", out]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch:
    """A folder of the test's own under QELCUDA_TEST_TMPDIR (or the system's temp folder),
    with tmpfs mounts that are undone on cleanup."""

    def __init__(self, prefix):
        base = os.environ.get("QELCUDA_TEST_TMPDIR") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=prefix, dir=base)
        self.mounts = []

    def mount_tmpfs(self, name, options):
        """A tmpfs at <scratch>/<name>, or a skip with the reason where none can be mounted."""
        where = os.path.join(self.path, name)
        os.mkdir(where)
        if os.geteuid() != 0 or shutil.which("mount") is None:
            raise unittest.SkipTest("mounting a tmpfs needs root and mount(8)")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", where],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs here: {r.stderr.strip()}")
        self.mounts.append(where)
        return where

    def cleanup(self):
        for where in reversed(self.mounts):
            if subprocess.run(["umount", where], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", where], capture_output=True)
        shutil.rmtree(self.path, ignore_errors=True)


class Reference:
    """The complete records, made once by a single rank in a roomy folder."""

    cache = {}

    @classmethod
    def record(cls, n, key="0x5EED"):
        if (n, key) not in cls.cache:
            scratch = Scratch("mpi-fill-reference-")
            try:
                out = os.path.join(scratch.path, "reference.bin")
                rc, stdout, stderr = run(1, fill_args(n, out, key))
                assert rc == 0, f"the reference run failed: {stdout}{stderr}"
                data = read(out)
                assert len(data) == 8 + 4 * n
                cls.cache[(n, key)] = data
            finally:
                scratch.cleanup()
        return cls.cache[(n, key)]


class FaultCase(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch("mpi-fill-faults-")

    def tearDown(self):
        self.scratch.cleanup()

    def assert_outcome(self, path, rc, old, new, allow_new_on_failure=False):
        """The output holds the complete new record and rc is 0; or rc is not 0 and the
        output holds the old file (or nothing where there was none)."""
        if rc == 0:
            self.assertTrue(os.path.isfile(path), f"exit 0 but no file at {path}")
            self.assertTrue(read(path) == new, f"exit 0 but {path} is not the complete record")
            return
        if allow_new_on_failure and os.path.isfile(path) and read(path) == new:
            return
        if old is None:
            self.assertFalse(os.path.lexists(path), f"exit {rc} but a file is at {path}")
        else:
            self.assertTrue(os.path.isfile(path), f"exit {rc} and the old {path} is gone")
            self.assertTrue(read(path) == old, f"exit {rc} and the old {path} was changed")

    def others(self, folder, *expected):
        return sorted(set(os.listdir(folder)) - set(expected) - {"lost+found"})


class FullDisk(FaultCase):
    """A 1 MiB tmpfs: 10^6 floats do not fit, 1000 do."""

    def test_a_full_disk_fails_every_rank_count_and_keeps_the_output(self):
        disk = self.scratch.mount_tmpfs("disk", "size=1m,mode=0755")
        out = os.path.join(disk, "big.bin")
        for ranks in RANKS:
            for old in (None, OLD):
                with self.subTest(ranks=ranks, old_file=old is not None):
                    if old is not None:
                        with open(out, "wb") as f:
                            f.write(old)
                    rc, stdout, stderr = run(ranks, fill_args(10 ** 6, out))
                    self.assertEqual(rc, 1, stdout + stderr)
                    self.assertIn(f"write_ndarray: cannot write {out}: No space left on device",
                                  stdout)
                    fate = f"{out} is unchanged" if old is not None else f"{out} was not created"
                    self.assertIn(fate, stdout)
                    self.assertIn("qelcuda_mpi_fill: write failed", stdout)
                    self.assert_outcome(out, rc, old, None)
                    self.assertEqual(self.others(disk, "big.bin"), [], "a temporary file is left")
                    if os.path.lexists(out):
                        os.remove(out)

    def test_what_fits_is_written_whole(self):
        disk = self.scratch.mount_tmpfs("disk", "size=1m,mode=0755")
        out = os.path.join(disk, "small.bin")
        for ranks in RANKS:
            with self.subTest(ranks=ranks):
                with open(out, "wb") as f:
                    f.write(OLD)
                rc, stdout, stderr = run(ranks, fill_args(1000, out))
                self.assertEqual(rc, 0, stdout + stderr)
                self.assert_outcome(out, rc, OLD, Reference.record(1000))
                self.assertEqual(self.others(disk, "small.bin"), [])


class ReadOnly(FaultCase):
    def test_a_read_only_file_system_is_named_in_the_systems_words(self):
        disk = self.scratch.mount_tmpfs("ro", "ro,size=64k")
        out = os.path.join(disk, "x.bin")
        rc, stdout, stderr = run(2, fill_args(1000, out))
        self.assertEqual(rc, 1, stdout + stderr)
        self.assertIn(f"write_ndarray: cannot open {out}: Read-only file system\n", stdout)
        self.assertNotIn("MPI_ERR", stdout)
        self.assertFalse(os.path.lexists(out))

    def test_a_folder_without_write_permission_is_named_in_the_systems_words(self):
        # Root writes anywhere: the ranks then run as the unprivileged user nobody.
        prefix = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("no setpriv to run the ranks without root's rights")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.scratch.path, 0o755)
        folder = os.path.join(self.scratch.path, "locked")
        os.mkdir(folder, 0o555)
        os.chmod(folder, 0o555)
        out = os.path.join(folder, "x.bin")
        rc, stdout, stderr = run(2, fill_args(1000, out), prefix)
        if "write_ndarray" not in stdout:
            self.skipTest(f"the program does not run as an unprivileged user here: {stderr}")
        self.assertEqual(rc, 1, stdout + stderr)
        self.assertIn(f"write_ndarray: cannot open {out}: Permission denied\n", stdout)
        self.assertNotIn("MPI_ERR", stdout)
        self.assertEqual(os.listdir(folder), [])


def node(path, minor):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))


def is_node(path, minor):
    st = os.lstat(path)
    return stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, minor)


class DeviceNode(FaultCase):
    """Copies of the null device (takes everything) and of the full device (takes nothing)
    in the test's folder: written in place, never removed or replaced."""

    def test_a_device_is_written_in_place_and_never_removed(self):
        for name, minor, want in (("null", 3, 0), ("full", 7, 1)):
            path = os.path.join(self.scratch.path, name)
            try:
                node(path, minor)
            except PermissionError:
                self.skipTest("cannot make a device node here (not root)")
            for ranks in RANKS:
                with self.subTest(device=name, ranks=ranks):
                    rc, stdout, stderr = run(ranks, fill_args(100000, path))
                    self.assertEqual(rc, want, stdout + stderr)
                    self.assertTrue(os.path.lexists(path), f"{path} was removed")
                    self.assertTrue(is_node(path, minor), f"{path} was replaced")
                    if want != 0:
                        self.assertIn(f"write_ndarray: cannot write {path}: ", stdout)
                        self.assertIn(f"{path} is not a regular file and was written in place",
                                      stdout)
                    self.assertEqual(self.others(self.scratch.path, "null", "full"), [])


def rank_pids(mpirun_pid):
    """{rank: pid} of the program's processes started by mpirun."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != mpirun_pid:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            if b"OMPI_COMM_WORLD_RANK" in env:
                found[int(env[b"OMPI_COMM_WORLD_RANK"])] = int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return found


def signature(folder, out):
    """What a watcher sees of the folder: its names, and the output's inode, size and time."""
    names = tuple(sorted(os.listdir(folder)))
    try:
        st = os.stat(out)
        return names, (st.st_ino, st.st_size, st.st_mtime_ns)
    except FileNotFoundError:
        return names, None


class KilledRank(FaultCase):
    """The last rank is killed (SIGKILL) the moment anything in the output's folder changes:
    the writer has begun. 2^24 floats, so that the write takes a while."""

    N = 1 << 24

    def kill_during_write(self, ranks, folder, out):
        before = signature(folder, out)
        p = launch(ranks, fill_args(self.N, out))
        killed = False
        try:
            while p.poll() is None:
                if signature(folder, out) != before:
                    victim = rank_pids(p.pid).get(ranks - 1)
                    if victim is not None:
                        try:
                            os.kill(victim, signal.SIGKILL)
                            killed = True
                        except ProcessLookupError:
                            pass
                    break
                time.sleep(0.0002)
            stdout, stderr = p.communicate(timeout=240)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        return killed, p.returncode, stdout + stderr

    def test_a_killed_rank_leaves_the_old_file_or_nothing(self):
        new = Reference.record(self.N)
        for ranks in RANKS:
            for old in (OLD, None):
                with self.subTest(ranks=ranks, old_file=old is not None):
                    landed = False
                    for _ in range(3):
                        folder = tempfile.mkdtemp(dir=self.scratch.path)
                        out = os.path.join(folder, "killed.bin")
                        if old is not None:
                            with open(out, "wb") as f:
                                f.write(old)
                        killed, rc, text = self.kill_during_write(ranks, folder, out)
                        if killed:
                            self.assertNotEqual(rc, 0, text)
                        self.assert_outcome(out, rc, old, new, allow_new_on_failure=True)
                        # Whatever else is left is the writer's unfinished file, named so.
                        for name in self.others(folder, "killed.bin"):
                            self.assertIn("killed.bin.partial-", name)
                        shutil.rmtree(folder)
                        if killed and rc != 0:
                            landed = True
                            break
                    self.assertTrue(landed, "the kill never landed before the run ended")


if __name__ == "__main__":
    unittest.main()
