"""Other FTP clients against the shipped default site: curl (upload, download, active mode
with --ftp-port, listing), lftp (mirror of a directory tree in both directions) and wget
(single file and recursive fetch)."""

import filecmp
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ftpsite import FtpServerTestCase  # noqa: E402


def make_tree(top):
    """A small tree: nested folders, an empty file, an empty folder and binary bytes."""
    files = {"a.txt": b"alpha\r\n", "empty": b"", "d1/b.bin": bytes(range(256)) * 300,
             "d1/d2/c.txt": b"deep", "d3/.dot": b"dot"}
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(top, "void"))
    return files


def same_tree(test, a, b, skip_dot=False):
    cmp = filecmp.dircmp(a, b)
    def walk(c):
        left = [n for n in c.left_only if not (skip_dot and n.startswith("."))]
        test.assertEqual((left, c.right_only, c.diff_files, c.funny_files), ([], [], [], []),
                         c.left)
        for sub in c.subdirs.values():
            walk(sub)
    walk(cmp)


class FtpClientsTest(FtpServerTestCase):

    def setUp(self):
        super().setUp()
        self.area = self.add_user("mia", "mia-pass")
        self.work = os.path.join(self.site.root, "client")
        os.makedirs(self.work)
        # URL paths are relative to the login directory, /users/mia.
        self.url = "ftp://mia:mia-pass@127.0.0.1:%d/" % self.port

    def run_tool(self, *argv):
        r = subprocess.run(argv, cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout.decode("latin-1"))
        return r.stdout

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl(self):
        data = os.urandom(3 * 1024 * 1024 + 7)
        local = os.path.join(self.work, "up.bin")
        with open(local, "wb") as f:
            f.write(data)
        self.run_tool("curl", "-sS", "-T", local, self.url + "up.bin")
        self.run_tool("curl", "-sS", "--ftp-port", "127.0.0.1", "-T", local, self.url + "act.bin")
        for name, active in (("up.bin", False), ("act.bin", True)):
            extra = ["--ftp-port", "127.0.0.1"] if active else []
            out = self.run_tool("curl", "-sS", *extra, self.url + name)
            self.assertEqual(out, data, name)
        self.assertEqual(self.run_tool("curl", "-sS", "-r", "100-199", self.url + "up.bin"),
                         data[100:200])
        listing = self.run_tool("curl", "-sS", "--list-only", self.url).split()
        self.assertEqual(sorted(listing), [b"act.bin", b"up.bin"])
        anon = "ftp://127.0.0.1:%d/pub/readme.txt" % self.port
        self.assertTrue(self.run_tool("curl", "-sS", anon).startswith(b"Files in /pub"))

    @unittest.skipUnless(shutil.which("lftp"), "lftp not installed")
    def test_lftp_mirror_both_ways(self):
        source = os.path.join(self.work, "source")
        make_tree(source)
        login = "open -u mia,mia-pass -p %d 127.0.0.1; set net:max-retries 1; " % self.port
        self.run_tool("lftp", "-c", login + "mirror -R %s /users/mia/tree" % source)
        same_tree(self, source, os.path.join(self.area, "tree"))
        back = os.path.join(self.work, "back")
        self.run_tool("lftp", "-c", login + "set ftp:passive-mode off; "
                      "mirror /users/mia/tree %s" % back)
        same_tree(self, source, back, skip_dot=True)

    @unittest.skipUnless(shutil.which("wget"), "wget not installed")
    def test_wget(self):
        tree = os.path.join(self.area, "w")
        make_tree(tree)
        self.run_tool("wget", "-q", self.url + "w/d1/b.bin")
        with open(os.path.join(self.work, "b.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 300)
        self.run_tool("wget", "-q", "-r", "-nH", "--cut-dirs=0", self.url + "w/")
        same_tree(self, tree, os.path.join(self.work, "w"), skip_dot=True)


if __name__ == "__main__":
    unittest.main()
