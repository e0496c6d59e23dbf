#include "storage/db_init.h"

#include <stdexcept>

#include "core/logger.h"
#include "storage/database.h"
#include "storage/batch_deletion.h"
#include "storage/capture_ranges.h"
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
  } else {
    throw std::runtime_error("unsupported db_type: " + cfg.DBType);
  }
  db->runSync([](Conn& c) {
    prepareKeyedReads(c);
    prepareBatchDeletion(c);
    finishPendingDeletions(c);
  });
}

}  // namespace varnodel::storage
