#pragma once
// The five tables, one definition per dialect. Creation makes what is missing
// and never changes or checks what exists.
#include <array>
#include <string_view>

#include "storage/database.h"

namespace varnodel::storage {

// The SQLite script: five CREATE TABLE IF NOT EXISTS statements in one text.
extern const std::string_view kSQLiteSchema;
// The PostgreSQL statements, sent one by one in this order.
extern const std::array<std::string_view, 5> kPostgresSchema;

// One execution of the script; the engine's error is thrown unchanged.
void createTablesSQLite(Conn& rawDB);
// The first failing statement ends the sequence with
// "创建表失败: <client error>\nSQL: <statement>".
void createTablesPostgres(Conn& rawDB);

}  // namespace varnodel::storage
