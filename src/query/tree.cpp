#include "query/tree.h"

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/answer.h"
#include "query/read_job.h"
namespace varnodel::query {

namespace {

constexpr const char* kTreeSQL =
    "SELECT DISTINCT pc_mac, TRIM(sn) AS sn, batch_counter, unixtime1, idx "
    "FROM capture_points "
    "ORDER BY pc_mac, sn, batch_counter, unixtime1";

struct nodeKey {
  std::string pcMac;
  std::string sn;
  int64_t batchCounter;
  int64_t unixtime;
  int64_t idx;
};

// A PC node while the tree is built, with an id index per parent so that
// siblings are found without walking the children. Ids are only unique within
// one parent ("A_B" + "C" and "A" + "B_C" both give "A_B_C"), hence per parent.
struct PcBranch {
  TreeNode node;
  std::unordered_map<std::string, size_t> deviceAt;
  std::vector<std::unordered_map<std::string, size_t>> batchAt;  // per device child
};

TreeNode makeNode(std::string id, std::string name, const char* type) {
  TreeNode n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Type = type;
  return n;
}

// Drops batch nodes with fewer than two frames; returns false for a node that
// is to be dropped.
bool cleanNode(TreeNode& node) {
  if (!node.Children.empty()) {
    std::vector<TreeNode> newChildren;
    newChildren.reserve(node.Children.size());
    for (auto& child : node.Children)
      if (cleanNode(child)) newChildren.push_back(std::move(child));
    node.Children = std::move(newChildren);
  }
  return !(node.Type == "batch" && node.Children.size() < 2);
}

}  // namespace

std::vector<TreeNode> getTreeData(storage::Conn& conn) {
  std::vector<nodeKey> keys;
  {
    auto rows = conn.query(kTreeSQL);
    while (rows->next()) {
      keys.push_back(nodeKey{rows->text(0), rows->text(1), rows->int64(2), rows->int64(3),
                             rows->int64(4)});
    }
  }

  std::unordered_map<std::string, size_t> pcMap;
  std::vector<PcBranch> pcs;
  for (const auto& k : keys) {
    auto [pcIt, newPc] = pcMap.try_emplace(k.pcMac, pcs.size());
    if (newPc) pcs.push_back(PcBranch{makeNode(k.pcMac, k.pcMac, "pcmac"), {}, {}});
    PcBranch& pc = pcs[pcIt->second];

    std::string snID = k.pcMac + "_" + k.sn;
    auto [devIt, newDev] = pc.deviceAt.try_emplace(snID, pc.node.Children.size());
    if (newDev) {
      pc.node.Children.push_back(makeNode(std::move(snID), k.sn, "sn"));
      pc.batchAt.emplace_back();
    }
    TreeNode& device = pc.node.Children[devIt->second];
    auto& batchAt = pc.batchAt[devIt->second];

    const std::string counter = std::to_string(k.batchCounter);
    std::string batchID = device.ID + "_" + counter;
    auto [batchIt, newBatch] = batchAt.try_emplace(batchID, device.Children.size());
    if (newBatch) device.Children.push_back(makeNode(std::move(batchID), "批次 " + counter, "batch"));
    TreeNode& batch = device.Children[batchIt->second];

    const std::string time = std::to_string(k.unixtime);
    const std::string idx = std::to_string(k.idx);
    TreeNode leaf = makeNode(batch.ID + "_" + time + "_" + idx, time, "time");
    leaf.BatchID = counter + "|" + k.sn + "|" + idx + "|" + time;
    batch.Children.push_back(std::move(leaf));
  }

  std::vector<TreeNode> result;
  result.reserve(pcs.size());
  for (auto& pc : pcs) {
    cleanNode(pc.node);  // PC nodes always stay
    result.push_back(std::move(pc.node));
  }
  return result;
}

namespace {

boost::asio::awaitable<void> treeAnswer(http::Context& ctx) {
  http::requireDatabase(storage::db);
  auto tree = co_await readJob(ctx, [](storage::Conn& c) { return getTreeData(c); });
  std::string body = json::encode(tree);
  ctx.res.json(std::move(body));
}

}  // namespace

boost::asio::awaitable<void> apiTree(http::Context& ctx) { co_await http::answer(ctx, treeAnswer(ctx)); }

}  // namespace varnodel::query
