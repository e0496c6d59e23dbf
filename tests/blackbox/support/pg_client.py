"""psql as a PostgreSQL role, for the black-box suites and the benchmarks."""
import os
import subprocess


def conninfo_fields(info, host="/var/run/postgresql"):
    """The fields of a "key=value ..." connection string, reached through
    the local Unix socket (a private network namespace has no route to the
    host's loopback)."""
    fields = dict(kv.split("=", 1) for kv in info.split())
    fields["host"] = host
    fields.setdefault("port", "5432")
    return fields


def psql_command(fields, dbname=None, extra=()):
    return ["psql", "-h", fields["host"], "-p", str(fields.get("port", "5432")), "-U", fields["user"],
            "-d", dbname or fields["dbname"], "-qtAX", "-v", "ON_ERROR_STOP=1", *extra]


def _run(fields, args, stdin=None):
    env = dict(os.environ, PGPASSWORD=fields.get("password", ""))
    return subprocess.run(args, input=stdin, env=env, check=True, capture_output=True, text=True).stdout


def psql(fields, sql, dbname=None):
    """One command line (-c: several statements run as one transaction, the
    last one's rows returned); unaligned rows, one per line."""
    return _run(fields, psql_command(fields, dbname, ["-c", sql]))


def psql_script(fields, script, dbname=None):
    """A script of any length through standard input, statement by statement."""
    return _run(fields, psql_command(fields, dbname, ["-f", "-"]), stdin=script)
