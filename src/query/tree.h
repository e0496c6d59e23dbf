#pragma once
// /api/tree: instrument PC > device > batch > stored frame, built afresh from
// capture_points on every request.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"
#include "storage/database.h"

namespace varnodel::query {

struct TreeNode {
  std::string ID;
  std::string Name;
  std::string Type;  // "pcmac", "sn", "batch" or "time"
  std::vector<TreeNode> Children;
  std::optional<std::string> BatchID;  // frame leaves only: the composite key

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &TreeNode::ID), json::field("name", &TreeNode::Name),
                           json::field("type", &TreeNode::Type),
                           json::field("children", &TreeNode::Children, json::kOmitEmpty),
                           json::field("batch_id", &TreeNode::BatchID, json::kOmitEmpty));
  }
};

// The PC nodes with their subtrees; batches with fewer than two frames are
// left out. Throws storage::DbError.
std::vector<TreeNode> getTreeData(storage::Conn& conn);

boost::asio::awaitable<void> apiTree(http::Context& ctx);

}  // namespace varnodel::query
