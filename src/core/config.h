#pragma once
// The configuration file config.json: database dialect and settings.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace varnodel {

struct SQLiteConfig {
  std::string DSN;

  static constexpr auto jsonFields() { return std::make_tuple(json::field("dsn", &SQLiteConfig::DSN)); }
};

struct PostgresConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // libpq key=value connection string.
  std::string GetDSN() const;
  // The same string with the password replaced by a fixed mask, for the log.
  std::string maskedDSN() const;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("host", &PostgresConfig::Host),
                           json::field("port", &PostgresConfig::Port),
                           json::field("user", &PostgresConfig::User),
                           json::field("password", &PostgresConfig::Password),
                           json::field("dbname", &PostgresConfig::DBName),
                           json::field("sslmode", &PostgresConfig::SSLMode));
  }
};

struct Config {
  std::string DBType;
  SQLiteConfig SQLite;
  PostgresConfig Postgres;
  // Whole batches whose newest frame was stored longer ago than this many
  // days are removed; absent: everything is kept.
  std::optional<double> RetentionDays;
  // Seconds between two retention sweeps; absent: 600.
  std::optional<int64_t> RetentionSweepSeconds;
  // HTTP time-outs in seconds (see http::Timeouts); absent: its defaults.
  std::optional<int64_t> HttpHeaderTimeoutSeconds;
  std::optional<int64_t> HttpIdleTimeoutSeconds;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("db_type", &Config::DBType),
                           json::field("sqlite", &Config::SQLite),
                           json::field("postgres", &Config::Postgres),
                           json::field("retention_days", &Config::RetentionDays),
                           json::field("retention_sweep_seconds", &Config::RetentionSweepSeconds),
                           json::field("http_header_timeout_seconds", &Config::HttpHeaderTimeoutSeconds),
                           json::field("http_idle_timeout_seconds", &Config::HttpIdleTimeoutSeconds));
  }
};

// Reads the first JSON value of the file at `path`. Throws std::runtime_error
// carrying the opening error or the decoder's message, or "invalid <key>:
// ..." for a retention or time-out setting out of its range.
Config LoadConfig(const std::string& path);

// The loaded configuration, set once by initDBWithConfig before serving.
extern Config globalConfig;

}  // namespace varnodel
