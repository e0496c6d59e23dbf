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
        self.socket = os.path.join(self.dir, ".s.PGSQL.%d" % PORT)
        self.reach = None  # (host, port) the server uses instead of the socket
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
        # A shutdown waits for every connection still to send its start-up
        # packet, for up to authentication_timeout (a minute by default):
        # under Wine a socket can outlive the program that opened it, and
        # once held a stop for that whole minute. Trust needs no time at all.
        options = "-k %s -p %d -c listen_addresses='' -c fsync=off -c authentication_timeout=5s" % (
            self.dir, PORT)
        try:
            self._run(os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-o", options, *args)
        except subprocess.CalledProcessError as e:
            # What the instance was doing is in its own log, gone with the
            # scratch directory: keep its end with the failure.
            with open(self.log, errors="replace") as f:
                tail = "".join(f.readlines()[-40:])
            raise RuntimeError("pg_ctl %s failed: %s%s\n--- postgres.log ---\n%s" % (
                " ".join(args), e.stdout.decode(errors="replace"), e.stderr.decode(errors="replace"), tail)) from e

    def start(self):
        self._ctl("start")

    def stop(self):
        self._ctl("stop", "-m", "fast")

    def restart(self):
        self._ctl("restart", "-m", "fast")

    def close(self):
        try:
            self.stop()
        except RuntimeError:
            pass  # already stopped
        shutil.rmtree(self.dir, ignore_errors=True)

    def settings(self, dbname="postgres"):
        """The server's "postgres" section for this instance."""
        host, port = self.reach or (self.dir, PORT)
        return {"host": host, "port": port, "user": USER, "password": "unused",
                "dbname": dbname, "sslmode": "disable"}

    def query(self, sql, dbname="postgres"):
        return subprocess.run(["psql", "-h", self.dir, "-p", str(PORT), "-U", USER, "-d", dbname,
                               "-qtAX", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              check=True, capture_output=True, text=True).stdout.strip()
