// The size of what stored parameters stand for, counted once the bytes are read.
#include "params/budget.hpp"

#include <algorithm>

namespace orna::params {
namespace {

// Measures the graph of nodes and edges a finished decoding left behind, as the tree it stands for
// but without building that tree. Edges are first grouped by parent, then a depth-first walk with
// its own stack sizes each node once its children are sized. Passing a limit raises the type in
// error_.
bool is_container(Kind kind) {
  switch (kind) {
    case Kind::list:
    case Kind::tuple:
    case Kind::dict:
    case Kind::ordered_dict:
    case Kind::set:
    case Kind::frozenset:
    case Kind::member:
    case Kind::field_object:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Budget::too_many_values() const {
  raise_format(error_, "the parameters hold more than %llu values",
               static_cast<unsigned long long>(max_values));
}

void Budget::too_many_bytes() const {
  raise_format(error_, "the parameters hold more than %llu bytes of texts and byte strings",
               static_cast<unsigned long long>(max_bytes));
}

// In time linear in the values and their edges, however they share.
void Budget::check_sizes(std::uint32_t root, const std::function<void(std::uint32_t)>& held) const {
  const std::size_t count = nodes_.size();
  std::vector<std::uint32_t> offsets(count + 1, 0);
  // Counting sort of the edges by parent. With 3 nodes and the edges 0-1, 0-2, 1-2, offsets
  // becomes 0, 2, 3, 3 and targets 1, 2, 2, so node 0 owns targets 0 and 1.
  for (const auto& [parent, child] : edges_) ++offsets[parent + 1];
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::uint32_t> targets(edges_.size());
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (const auto& [parent, child] : edges_) targets[fill[parent]++] = child;

  struct Sizes {
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
    std::uint32_t depth = 0;
  };
  std::vector<Sizes> sizes(count);
  std::vector<std::uint8_t> state(count, 0);  // 0 unseen, 1 on the path, 2 done
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;
  };
  std::vector<Frame> path;
  auto enter = [&](std::uint32_t at) {
    // A coarse bound on the path, which lets through 202 nodes because scalars and UUIDs are no
    // containers. The exact count follows on the way back up.
    if (path.size() > max_depth + 1)
      raise_format(error_, "the parameters nest deeper than %u containers", max_depth);
    held(at);
    state[at] = 1;
    path.push_back(Frame{at, offsets[at]});
  };
  enter(root);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < offsets[frame.node + 1]) {
      const std::uint32_t child = targets[frame.next++];
      if (state[child] == 1) raise_format(error_, "a value of the parameters holds itself");
      // enter() may reallocate path and leave frame dangling, so the loop starts over at once.
      if (state[child] == 0) enter(child);
      continue;
    }
    const std::uint32_t at = frame.node;
    Sizes total{1, nodes_[at].own_bytes, 0};
    for (std::uint32_t e = offsets[at]; e < offsets[at + 1]; ++e) {
      // Added once per edge: in the example above node 2 counts under both parents, giving node 0
      // four values.
      const Sizes& inner = sizes[targets[e]];
      total.values += inner.values;
      total.bytes += inner.bytes;
      total.depth = std::max(total.depth, inner.depth);
    }
    total.depth += is_container(nodes_[at].kind) ? 1 : 0;
    if (total.values > max_values) too_many_values();
    if (total.bytes > max_bytes) too_many_bytes();
    if (total.depth > max_depth) {
      raise_format(error_, "the parameters nest deeper than %u containers", max_depth);
    }
    sizes[at] = total;
    state[at] = 2;
    path.pop_back();
  }
}

}  // namespace orna::params
