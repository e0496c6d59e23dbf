/*
 * Holds the five table definitions for SQLite and for PostgreSQL, plus one function per dialect
 * that runs them. The two versions have the same column names; only the types differ. SQLite
 * receives its whole script in one execScript call. PostgreSQL receives one exec per statement, so
 * an error can name the statement that failed.
 */
#include "storage/schema.h"

namespace varnodel::storage {

// The SQLite id type already holds 64-bit row ids, so SQLite needs no later widening.
const std::string_view kSQLiteSchema = R"(
    CREATE TABLE IF NOT EXISTS capture_points (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        unixtime1 INTEGER,
        pc_mac TEXT,
        sn TEXT,
        usb_port_id TEXT,
        idx INTEGER,
        chx TEXT,
        num_channels TEXT,
        packagesnum TEXT,
        mtype TEXT,
        ov_mode TEXT,
        batch_counter INTEGER,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    );

    CREATE TABLE IF NOT EXISTS data_x1 (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        batch_counter INTEGER,
        sn TEXT,
        data_value REAL
    );

    CREATE TABLE IF NOT EXISTS data_y1 (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        batch_counter INTEGER,
        sn TEXT,
        idx INTEGER,
        data_value REAL
    );

    CREATE TABLE IF NOT EXISTS data_y2 (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        batch_counter INTEGER,
        sn TEXT,
        idx INTEGER,
        data_value REAL
    );

    CREATE TABLE IF NOT EXISTS device_aliases (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        device_type TEXT NOT NULL,
        device_id TEXT NOT NULL,
        alias TEXT,
        UNIQUE(device_type, device_id)
    );
    )";

// BIGSERIAL makes a bigint id and a bigint owned sequence. Tables created here therefore give
// findNarrowIds nothing to report, and upgradeIdsToBigint is left with only older tables.
const std::array<std::string_view, 5> kPostgresSchema = {
    R"(
        CREATE TABLE IF NOT EXISTS capture_points (
            id BIGSERIAL PRIMARY KEY,
            unixtime1 BIGINT,
            pc_mac TEXT,
            sn TEXT,
            usb_port_id TEXT,
            idx INTEGER,
            chx TEXT,
            num_channels TEXT,
            packagesnum TEXT,
            mtype TEXT,
            ov_mode TEXT,
            batch_counter BIGINT,
            created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
        )
    )",
    R"(
        CREATE TABLE IF NOT EXISTS data_x1 (
            id BIGSERIAL PRIMARY KEY,
            batch_counter BIGINT,
            sn TEXT,
            data_value DOUBLE PRECISION
        )
    )",
    R"(
        CREATE TABLE IF NOT EXISTS data_y1 (
            id BIGSERIAL PRIMARY KEY,
            batch_counter BIGINT,
            sn TEXT,
            idx INTEGER,
            data_value DOUBLE PRECISION
        )
    )",
    R"(
        CREATE TABLE IF NOT EXISTS data_y2 (
            id BIGSERIAL PRIMARY KEY,
            batch_counter BIGINT,
            sn TEXT,
            idx INTEGER,
            data_value DOUBLE PRECISION
        )
    )",
    R"(
        CREATE TABLE IF NOT EXISTS device_aliases (
            id BIGSERIAL PRIMARY KEY,
            device_type TEXT NOT NULL,
            device_id TEXT NOT NULL,
            alias TEXT,
            UNIQUE(device_type, device_id)
        );
    )",
};

// No transaction wraps the script, so tables created before a failing statement remain.
void createTablesSQLite(Conn& rawDB) { rawDB.execScript(kSQLiteSchema); }

void createTablesPostgres(Conn& rawDB) {
  for (std::string_view sql : kPostgresSchema) {
    try {
      rawDB.exec(sql);
    } catch (const DbError& e) {
      // The wrapped error keeps the original sqlState, so callers can still test the server's
      // code. Tables created by earlier statements stay in place.
      throw DbError("创建表失败: " + std::string(e.what()) + "\nSQL: " + std::string(sql), e.sqlState());
    }
  }
}

}  // namespace varnodel::storage
