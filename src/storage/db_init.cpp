#include "storage/db_init.h"

#include <stdexcept>

#include "core/logger.h"
#include "storage/database.h"
#include "storage/pg_id_upgrade.h"
#include "storage/schema.h"

namespace varnodel::storage {

void initDBWithConfig(const Config& cfg) {
  globalConfig = cfg;
  logLine("init DB: " + cfg.DBType);
  if (cfg.DBType == "postgres") logLine("PostgreSQL DSN: " + cfg.Postgres.maskedDSN());

  if (cfg.DBType == "sqlite") {
    db = Database::openSQLite(cfg.SQLite.DSN);
    db->runSync([](Conn& c) { createTablesSQLite(c); });
  } else if (cfg.DBType == "postgres") {
    db = Database::openPostgres(cfg.Postgres.GetDSN());
    db->runSync([](Conn& c) { createTablesPostgres(c); });
    db->runSync([](Conn& c) { upgradeIdsToBigint(c); });
  } else {
    throw std::runtime_error("unsupported db_type: " + cfg.DBType);
  }
}

}  // namespace varnodel::storage
