/*
 * Stores the configuration, opens the SQLite or PostgreSQL handle chosen by its database type, and
 * prepares its schema once through the blocking job path. A read pool is then added: always on
 * PostgreSQL, and on SQLite only when the writer's own connection reports WAL on a named file.
 */
#include "storage/db_init.h"

#include <stdexcept>

#include "core/logger.h"
#include "storage/database.h"
#include "storage/batch_deletion.h"
#include "storage/capture_ranges.h"
#include "storage/pg_id_upgrade.h"
#include "storage/schema.h"

namespace varnodel::storage {

void initDBWithConfig(const Config& cfg) {
  globalConfig = cfg;
  logLine("init DB: " + cfg.DBType);
  if (cfg.DBType == "postgres") logLine("PostgreSQL DSN: " + cfg.Postgres.maskedDSN());

  if (cfg.DBType == "sqlite") {
    db = Database::openSQLite(cfg.SQLite.DSN);
  } else if (cfg.DBType == "postgres") {
    db = Database::openPostgres(cfg.Postgres.GetDSN());
  } else {
    throw std::runtime_error("unsupported db_type: " + cfg.DBType);
  }
  // Called from start-up rather than from a job, so the nested-call guard in runSync lets it
  // through.
  db->runSync([](Conn& c) { prepareDatabase(c); });

  // Reads get connections of their own where they cannot hold up the writer.
  if (cfg.DBType == "postgres") {
    dbRead = Database::openPostgresReaders(cfg.Postgres.GetDSN(), kReadConnections);
  } else if (db->runSync([](Conn& c) { return sharesWithReaders(c); })) {
    dbRead = Database::openSQLiteReaders(cfg.SQLite.DSN, kReadConnections);
  }
}

bool sharesWithReaders(Conn& conn) {
  if (conn.dialect() != Dialect::SQLite) return true;
  const std::string mode = conn.queryRow("PRAGMA journal_mode", {}, [](Rows& r) { return r.text(0); });
  // A NULL file name reads as empty, so such a database gets no read pool.
  const std::string file = conn.queryRow("SELECT file FROM pragma_database_list WHERE name = 'main'", {},
                                         [](Rows& r) { return r.nullableText(0).value_or(""); });
  return mode == "wal" && !file.empty();
}

void prepareDatabase(Conn& conn) {
  if (conn.dialect() == Dialect::SQLite) {
    createTablesSQLite(conn);
  } else {
    createTablesPostgres(conn);
    upgradeIdsToBigint(conn);
  }
  // Runs after the tables exist, and on PostgreSQL after the bigint upgrade.
  prepareKeyedReads(conn);
  prepareBatchDeletion(conn);
  finishPendingDeletions(conn);
}

}  // namespace varnodel::storage
