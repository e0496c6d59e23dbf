#pragma once
// A connection that runs nothing, for tests of the statements a routine
// sends: it records each call with its arguments, fails the first call whose
// text starts with `failOn` (DbError(failText)), tracks BEGIN, COMMIT and
// ROLLBACK, and answers queries with answer().
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "storage/database.h"

namespace varnodel::test_support {

// A recorded argument; text is copied.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Scripted rows of cells, nullopt is NULL; numbers are read from the text.
using Table = std::vector<std::vector<std::optional<std::string>>>;

// Rows of a Table; `failAt` ends the stream with an error before that row.
class TableRows : public storage::Rows {
 public:
  explicit TableRows(Table rows, std::optional<size_t> failAt = std::nullopt)
      : rows_(std::move(rows)), failAt_(failAt) {}
  bool next() override {
    ++at_;
    if (failAt_ && static_cast<size_t>(at_) == *failAt_) throw storage::DbError("stream broke");
    return static_cast<size_t>(at_) < rows_.size();
  }
  int columns() const override { return static_cast<int>(row().size()); }
  bool isNull(int col) const override { return !row().at(static_cast<size_t>(col)); }
  int64_t int64(int col) const override { return std::stoll(cell(col, "int64")); }
  double float64(int col) const override { return std::stod(cell(col, "float64")); }
  std::string text(int col) const override { return cell(col, "string"); }

 private:
  const std::vector<std::optional<std::string>>& row() const { return rows_.at(static_cast<size_t>(at_)); }
  const std::string& cell(int col, const char* type) const {
    const auto& v = row().at(static_cast<size_t>(col));
    if (!v) throw storage::DbError(std::string("converting NULL to ") + type + " is unsupported");
    return *v;
  }
  Table rows_;
  std::optional<size_t> failAt_;
  long at_ = -1;
};

// One row of integers.
inline Table intRow(const std::vector<int64_t>& values) {
  std::vector<std::optional<std::string>> row;
  for (int64_t v : values) row.emplace_back(std::to_string(v));
  return {row};
}

class RecordingConn : public storage::Conn {
 public:
  explicit RecordingConn(storage::Dialect d) : Conn(d) {}

  struct Call {
    std::string sql;
    size_t perRow = 0;  // 0 for a single statement
    std::vector<Arg> params;
  };
  std::vector<Call> calls;
  std::string failOn;
  std::string failText = "scripted failure";
  bool open = false;

  void setCancel(std::shared_ptr<storage::CancelToken>) override {}
  bool inTransaction() const override { return open; }
  bool broken() const override { return false; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.sql);
    return out;
  }

 protected:
  // What a query returns; no rows unless a test says otherwise.
  virtual std::unique_ptr<storage::Rows> answer(std::string_view /*sql*/) { return std::make_unique<TableRows>(Table{}); }

  void doExec(std::string_view sql, std::span<const storage::Param> params) override {
    record(sql, 0, params);
    if (sql == "BEGIN") open = true;
    if (sql == "COMMIT" || sql == "ROLLBACK") open = false;
  }
  std::unique_ptr<storage::Rows> doQuery(std::string_view sql, std::span<const storage::Param> params) override {
    record(sql, 0, params);
    return answer(sql);
  }
  void doExecScript(std::string_view sql) override { record(sql, 0, {}); }
  void doExecEach(std::string_view sql, size_t perRow, std::span<const storage::Param> params) override {
    record(sql, perRow, params);
  }

 private:
  void record(std::string_view sql, size_t perRow, std::span<const storage::Param> params) {
    Call call{std::string(sql), perRow, {}};
    for (const storage::Param& p : params) {
      call.params.push_back(std::visit(
          [](auto v) -> Arg {
            if constexpr (std::is_same_v<decltype(v), std::string_view>) {
              return std::string(v);
            } else {
              return v;
            }
          },
          p));
    }
    calls.push_back(std::move(call));
    if (!failOn.empty() && sql.substr(0, failOn.size()) == failOn) {
      failOn.clear();
      throw storage::DbError(failText);
    }
  }
};

}  // namespace varnodel::test_support
