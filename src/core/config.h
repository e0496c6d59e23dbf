#pragma once
// The configuration file config.json: database dialect and settings.
#include <cstdint>
#include <string>

namespace varnodel {

struct SQLiteConfig {
  std::string DSN;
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
};

struct Config {
  std::string DBType;
  SQLiteConfig SQLite;
  PostgresConfig Postgres;
};

// Reads the first JSON value of the file at `path`. Throws std::runtime_error
// carrying the opening error or the decoder's message.
Config LoadConfig(const std::string& path);

// The loaded configuration, set once by initDBWithConfig before serving.
extern Config globalConfig;

}  // namespace varnodel
