#pragma once
// /api/data: the stored curves of frames named by composite keys
// "batch_counter|sn|idx|unixtime".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"
#include "storage/database.h"

namespace varnodel::query {

struct BatchData {
  int64_t BatchCounter = 0;
  int64_t Unixtime1 = 0;
  std::string CHX;
  std::string MType;
  std::vector<double> DataX1;
  std::vector<double> DataY1;
  std::vector<double> DataY2;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_counter", &BatchData::BatchCounter),
                           json::field("unixtime1", &BatchData::Unixtime1),
                           json::field("CHX", &BatchData::CHX), json::field("MType", &BatchData::MType),
                           json::field("datax1", &BatchData::DataX1),
                           json::field("datay1", &BatchData::DataY1),
                           json::field("datay2", &BatchData::DataY2));
  }
};

// A composite key, parsed.
struct key {
  int64_t batch = 0;
  std::string sn;
  int64_t idx = 0;
  int64_t unixtime = 0;
};

// A key that does not parse; what() is the answer's text.
class KeyError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Drops every space, then splits at "|" into the four fields. Throws KeyError.
key parseCompositeKey(std::string_view text);

// Cuts X, Y1 and Y2 of one frame to the length its X and Y1 share, dropping
// 16 values at each end of series longer than 32.
void trimSeries(std::vector<double>& x, std::vector<double>& y1, std::vector<double>& y2);

// One element per key whose header row exists, in key order. Throws KeyError
// or storage::DbError; nothing is returned on failure.
std::vector<BatchData> getBatchDataByCompositeKeys(storage::Conn& conn,
                                                   const std::vector<std::string>& compositeKeys);

boost::asio::awaitable<void> apiData(http::Context& ctx);

}  // namespace varnodel::query
