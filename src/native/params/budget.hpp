// The limits of one parameter set, and the budget a decoding counts against them as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "support/pyref.hpp"

namespace orna::params {

// The decoded size of one parameter set. A value is counted each time a container holds it, so
// a shared value cannot make the decoded form larger than its counted size.
inline constexpr std::uint64_t max_values = 10'000;
inline constexpr std::uint64_t max_bytes = std::uint64_t{4} << 20;  // of texts and byte strings
inline constexpr std::uint32_t max_depth = 200;                     // containers within containers
inline constexpr std::size_t max_integer_bytes = 8'192;             // about 19,700 decimal digits

// What a decoded object is, as far as the decoder's rules go.
enum class Kind : std::uint8_t {
  scalar,
  list,
  tuple,
  dict,
  ordered_dict,
  set,
  frozenset,
  timedelta,
  timezone,
  value_class,   // a value type's class itself: only a callee
  class_ref,     // a class from the resolver
  member,        // an enum member from the resolver
  field_object,  // a field object from the resolver
  uuid,          // a UUID made by NEWOBJ, given its state by BUILD
};

// One object the decoding made.
struct Node {
  Kind kind;
  bool built = false;      // a field object or UUID that BUILD has given its state
  bool sealed = false;     // held by a container, or given to a call: no longer changed
  std::uint32_t name = 0;  // the global of a value_class, class_ref or field_object
  std::uint32_t own_bytes = 0;
  std::uint32_t first_edge = 0;  // a tuple's elements are its edges from here
  std::uint32_t edge_count = 0;
};

// Every object made is a node and every value a container holds an edge, so the size of what
// the bytes stand for is known whatever they share. Limits raise `error`.
class Budget {
 public:
  explicit Budget(PyObject* error) : error_(error) {}

  // Every object made, every value fetched from the memo and every value put in a container is
  // work; its total is bounded before any post-pass, so no input costs more than its bytes.
  void work() {
    if (++work_ > 10 * max_values) too_many_values();
  }

  // A text or byte string of `size` bytes is about to be made.
  void bytes(std::uint64_t size) const {
    if (size > max_bytes) too_many_bytes();
  }

  std::uint32_t node(Kind kind, std::uint64_t own_bytes = 0) {
    bytes(own_bytes);
    work();
    Node made{kind};
    made.own_bytes = static_cast<std::uint32_t>(own_bytes);
    nodes_.push_back(made);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // A value, once something holds it, stays as it was: what the rebuild's field or enum lookup
  // took from it is what the tools show.
  void edge(std::uint32_t parent, std::uint32_t child) {
    work();
    edges_.emplace_back(parent, child);
    nodes_[child].sealed = true;
  }

  Node& operator[](std::uint32_t at) { return nodes_[at]; }
  const Node& operator[](std::uint32_t at) const { return nodes_[at]; }

  // The number of edges so far: the index the next edge takes.
  std::uint32_t edges() const { return static_cast<std::uint32_t>(edges_.size()); }
  // The node edge `index` leads to.
  std::uint32_t child(std::uint32_t index) const { return edges_[index].second; }

  // What the value at `root` holds, counted as the tree it stands for (a shared value each time
  // a container holds it), within the limits. `held(node)` judges each node as it is reached.
  void check_sizes(std::uint32_t root, const std::function<void(std::uint32_t)>& held) const;

 private:
  [[noreturn]] void too_many_values() const;
  [[noreturn]] void too_many_bytes() const;

  PyObject* error_;
  std::uint64_t work_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
};

}  // namespace orna::params
