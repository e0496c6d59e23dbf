"""A PostgreSQL instance of a suite's own, listening only on a Unix socket in
a scratch directory, so that a test may stop and restart it without
disturbing the shared test server or anyone else's tests."""
import os
import shutil
import subprocess
import tempfile

PG_BIN = "/usr/lib/postgresql/15/bin"
PORT = 5433  # names the socket file only: there is no TCP listener
USER = "vn"


def available():
    return os.path.exists(os.path.join(PG_BIN, "initdb"))


class PrivatePostgres:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="varnodel-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "postgres.log")
        # PostgreSQL will not run as root: as root, run it as "postgres".
        self._as = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self._as = ["runuser", "-u", "postgres", "--"]
        self._run(os.path.join(PG_BIN, "initdb"), "-D", self.data, "-A", "trust", "-U", USER, "--no-sync",
                  "-E", "UTF8", "--locale", "C")

    def _run(self, *cmd):
        subprocess.run(self._as + list(cmd), check=True, capture_output=True, cwd=self.dir)

    def _ctl(self, *args):
        options = "-k %s -p %d -c listen_addresses='' -c fsync=off" % (self.dir, PORT)
        self._run(os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-o", options, *args)

    def start(self):
        self._ctl("start")

    def stop(self):
        self._ctl("stop", "-m", "fast")

    def restart(self):
        self._ctl("restart", "-m", "fast")

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass  # already stopped
        shutil.rmtree(self.dir, ignore_errors=True)

    def settings(self, dbname="postgres"):
        """The server's "postgres" section for this instance."""
        return {"host": self.dir, "port": PORT, "user": USER, "password": "unused",
                "dbname": dbname, "sslmode": "disable"}

    def query(self, sql, dbname="postgres"):
        return subprocess.run(["psql", "-h", self.dir, "-p", str(PORT), "-U", USER, "-d", dbname,
                               "-qtAX", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              check=True, capture_output=True, text=True).stdout.strip()
