#!/bin/sh
# Starts the local PostgreSQL 15 cluster and makes the role the tests use.
# Prints the libpq connection string for VARNODEL_TEST_PG.
set -e
HBA=/etc/postgresql/15/main/pg_hba.conf
# Password login over the Unix socket too: the black-box suites run in a
# network namespace of their own and reach the server through the socket.
if ! grep -q '^local all varnodel scram-sha-256' "$HBA"; then
  sed -i '0,/^local/s//local all varnodel scram-sha-256\nlocal/' "$HBA"
fi
pg_ctlcluster 15 main start 2>/dev/null || pg_ctlcluster 15 main reload
for i in $(seq 1 30); do
  su postgres -c "psql -qtAc 'select 1'" >/dev/null 2>&1 && break
  sleep 1
done
PASS=${VARNODEL_PG_PASSWORD:-varnodel-ci}
su postgres -c "psql -qv ON_ERROR_STOP=1" >/dev/null <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'varnodel') THEN
    CREATE ROLE varnodel LOGIN CREATEDB PASSWORD '$PASS';
  ELSE
    ALTER ROLE varnodel LOGIN CREATEDB PASSWORD '$PASS';
  END IF;
END \$\$;
-- Scratch databases are dropped WITH (FORCE); an autovacuum worker still
-- busy in one can only be stopped by a member of pg_signal_backend.
GRANT pg_signal_backend TO varnodel;
SQL
su postgres -c "psql -qtAc \"select 1 from pg_database where datname='varnodel'\"" | grep -q 1 ||
  su postgres -c "createdb -O varnodel varnodel"
echo "host=127.0.0.1 port=5432 user=varnodel password=$PASS dbname=varnodel sslmode=disable"
