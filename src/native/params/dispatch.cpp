// The decoder's machine: the opcodes of `pickle.dumps`, read by a loop of our own.
//
// Whoever can write a record controls these bytes. The host's unpickler lets them act on the
// process through the pickle machine itself: BUILD sets attributes of any object on the stack (a
// class, an enum member), EXT* reads copyreg's process-wide registry before any check, memo
// references multiply a few hundred bytes into exponential work. So the bytes are read here
// instead: a closed table of opcodes, values built by the decoder itself (value_types.hpp),
// constructors called only in the argument shapes the dump writes, and every value counted
// against the limits of budget.hpp. Globals other than the value types go to the reader's
// resolver, after the naming policy has admitted their module.
#include "params/dispatch.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "params/budget.hpp"
#include "params/naming_policy.hpp"
#include "params/value_types.hpp"

namespace orna::params {
namespace {

// Runs a pickle stream on a stack of its own and returns the one value left at STOP. Stack and
// memo items pair a Python object with the index of its node in the budget, and the rules for
// containers and calls go by that node's kind. A container records an edge for each value it takes
// in, which also seals that value. Globals are kept in names_, and their nodes carry the index
// that REDUCE, NEWOBJ and BUILD follow back. At the end stop() judges what the root reaches, so a
// class may serve as a callee yet be refused as a held value.
struct Item {
  Ref object;
  std::uint32_t node;
};

// One entry for each global read. `type` has meaning only for a value_class node and `kind` only
// for a class_ref node; the other one keeps its default. name() lends borrowed pointers, good only
// while the entry lives.
struct Named {
  Ref module;
  Ref qualname;
  Ref object;
  ValueType type = ValueType::set;    // of a global that names a value type
  ClassKind kind = ClassKind::other;  // of a global the resolver found
  GlobalName name() const { return {module.get(), qualname.get()}; }
};

// The pickle opcodes outside the decoder's table, by name, for the refusal.
const char* refused_opcode(unsigned char op) {
  switch (op) {
    case 'I':
      return "INT";
    case 'L':
      return "LONG";
    case 'F':
      return "FLOAT";
    case 'S':
      return "STRING";
    case 'T':
      return "BINSTRING";
    case 'U':
      return "SHORT_BINSTRING";
    case 'V':
      return "UNICODE";
    case 'l':
      return "LIST";
    case 'd':
      return "DICT";
    case 'i':
      return "INST";
    case 'o':
      return "OBJ";
    case 'p':
      return "PUT";
    case 'g':
      return "GET";
    case '2':
      return "DUP";
    case 'P':
      return "PERSID";
    case 'Q':
      return "BINPERSID";
    case 0x82:
      return "EXT1";
    case 0x83:
      return "EXT2";
    case 0x84:
      return "EXT4";
    case 0x92:
      return "NEWOBJ_EX";
    case 0x97:
      return "NEXT_BUFFER";
    case 0x98:
      return "READONLY_BUFFER";
    // A null result tells step() that the byte is not a named opcode, so it reports an invalid
    // load key instead.
    default:
      return nullptr;
  }
}

class Dispatch {
 public:
  Dispatch(Reader& reader, Resolver& resolver, PyObject* error)
      : reader_(reader), budget_(error), resolver_(resolver), error_(error) {}

  // STOP is handled here because it alone yields a result. Bytes after it are not read.
  Ref run() {
    while (true) {
      const unsigned char op = *reader_.take(1);
      if (op == '.') return stop();
      step(op);
    }
  }

 private:
  template <class... Args>
  [[noreturn]] void fail(const char* format, Args... args) {
    raise_format(error_, format, args...);
  }

  void push(Ref object, std::uint32_t at) { stack_.push_back(Item{std::move(object), at}); }

  // The lowest index an opcode may pop down to: items below the last open mark are out of reach
  // until that mark is taken away. Without marks it is 0, the whole stack.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  Item pop() {
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    Item item = std::move(stack_.back());
    stack_.pop_back();
    return item;
  }

  // The reference points into stack_, so it holds only until the next push or pop. Callers that
  // need both a value and its container pop the value first, then call this.
  Item& top() {
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    return stack_.back();
  }

  // The items since the last mark begin at the index returned; the container they go into, when
  // there is one, is the item just below it.
  std::size_t pop_mark() {
    if (marks_.empty()) fail("could not find MARK");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
  }

  // Expects its mark to be popped already, so fence() is the enclosing mark. With that one at 2
  // and `mark` at 2 as well, index 1 belongs to the outer group and is refused; a mark of 0 has
  // nothing below it.
  Item& below_mark(std::size_t mark) {
    if (mark == 0 || mark - 1 < fence()) fail("unpickling stack underflow");
    return stack_[mark - 1];
  }

  Kind kind(const Item& item) const { return budget_[item.node].kind; }

  // Maps each opcode to its handler. Handlers that take a mark get it from pop_mark() in the
  // argument, so by the time they run fence() already means the enclosing mark.
  void step(unsigned char op) {
    switch (op) {
      case 0x80:
        return proto();
      case 0x95:
        return frame();
      case '(':
        marks_.push_back(stack_.size());
        return;
      case '0':
        return pop_or_mark();
      case '1':
        stack_.resize(pop_mark());
        return;
      case 'N':
        return push(py_none(), budget_.node(Kind::scalar));
      case 0x88:
        return push(Ref::borrow(Py_True), budget_.node(Kind::scalar));
      case 0x89:
        return push(Ref::borrow(Py_False), budget_.node(Kind::scalar));
      case 'J':
        // The cast to 32 bits restores the sign: 0xffffffff becomes -1. The one- and two-byte
        // forms below are unsigned and need none.
        return integer(static_cast<std::int32_t>(reader_.read_uint(4)));
      case 'K':
        return integer(static_cast<long>(reader_.read_uint(1)));
      case 'M':
        return integer(static_cast<long>(reader_.read_uint(2)));
      case 0x8a:
        return long_integer(reader_.read_uint(1));
      case 0x8b:
        return long_integer4();
      case 'G':
        return binfloat();
      case 0x8c:
        return text(reader_.read_uint(1));
      case 'X':
        return text(reader_.read_uint(4));
      case 0x8d:
        return text(reader_.read_uint(8));
      case 'C':
        return byte_string(reader_.read_uint(1));
      case 'B':
        return byte_string(reader_.read_uint(4));
      case 0x8e:
        return byte_string(reader_.read_uint(8));
      case 0x96:
        return byte_array(reader_.read_uint(8));
      case ']':
        return push(new_list(), budget_.node(Kind::list));
      case '}':
        return push(new_dict(), budget_.node(Kind::dict));
      case 0x8f:
        return push(Ref::steal(PySet_New(nullptr)), budget_.node(Kind::set));
      case ')':
        return push(Ref::steal(PyTuple_New(0)), budget_.node(Kind::tuple));
      case 0x85:
        // On a stack with too few items the subtraction wraps to a huge index, which tuple_of()
        // refuses as beyond the stack. With one item, TUPLE2 asks for 1 - 2, the largest size_t.
        return tuple_of(stack_.size() - 1);
      case 0x86:
        return tuple_of(stack_.size() - 2);
      case 0x87:
        return tuple_of(stack_.size() - 3);
      case 't':
        return tuple_of(pop_mark());
      case 0x91:
        return frozenset_of(pop_mark());
      case 'a':
        return append();
      case 'e':
        return appends(pop_mark());
      case 's':
        return setitem();
      case 'u':
        return setitems(pop_mark());
      case 0x90:
        return additems(pop_mark());
      case 0x94:
        // MEMOIZE carries no index of its own; it takes the next free one.
        return memoize(memo_.size());
      case 'q':
        return memoize(reader_.read_uint(1));
      case 'r':
        return memoize(reader_.read_uint(4));
      case 'h':
        return fetch(reader_.read_uint(1));
      case 'j':
        return fetch(reader_.read_uint(4));
      case 'c':
        return global_line();
      case 0x93:
        return stack_global();
      case 'R':
        return reduce();
      case 0x81:
        return newobj();
      case 'b':
        return build();
      default:
        break;
    }
    if (const char* name = refused_opcode(op)) {
      fail("stored field parameters may not use the pickle opcode %s", name);
    }
    // Printable bytes are shown as they are, others as an escape such as \xff, whose four
    // characters and terminator fit the buffer.
    if (op >= 0x20 && op < 0x7f) fail("invalid load key, '%c'.", op);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", op);
    fail("invalid load key, '%s'.", escaped);
  }

  void proto() {
    const unsigned char version = *reader_.take(1);
    if (version > 5) fail("unsupported pickle protocol: %d", static_cast<int>(version));
  }

  // A frame only groups the opcodes that follow; it must lie within the bytes.
  void frame() { reader_.require(reader_.read_uint(8)); }

  // POP removes whichever came last. A mark equal to the stack size has nothing above it, so it is
  // the mark that goes; otherwise an item does.
  void pop_or_mark() {
    if (!marks_.empty() && marks_.back() == stack_.size()) {
      marks_.pop_back();
    } else {
      pop();
    }
  }

  // ---- scalars ----

  void integer(long value) { push(Ref::steal(PyLong_FromLong(value)), budget_.node(Kind::scalar)); }

  // The bytes are little-endian two's complement: ff is -1, while 255 needs ff 00. Integers are
  // recorded with no bytes of their own in the budget, so their length is limited here, before
  // conversion.
  void long_integer(std::uint64_t size) {
    if (size > max_integer_bytes) {
      fail("an integer of the parameters has more than %zu bytes", max_integer_bytes);
    }
    const unsigned char* bytes = reader_.take(size);
    Ref value = size == 0 ? Ref::steal(PyLong_FromLong(0))
                          : Ref::steal(_PyLong_FromByteArray(bytes, size, 1, 1));
    push(std::move(value), budget_.node(Kind::scalar));
  }

  void long_integer4() {
    const auto size = static_cast<std::int32_t>(reader_.read_uint(4));
    // The four-byte size is signed in the format. Without this test a negative one would widen to
    // a huge unsigned size and be reported as too long.
    if (size < 0) fail("LONG pickle has negative byte count");
    long_integer(static_cast<std::uint64_t>(size));
  }

  void binfloat() {
    const double value = PyFloat_Unpack8(reinterpret_cast<const char*>(reader_.take(8)), 0);
    // -1.0 is both a valid number and the error result, so only a set exception tells them apart.
    if (value == -1.0 && PyErr_Occurred()) throw PyError{};
    push(Ref::steal(PyFloat_FromDouble(value)), budget_.node(Kind::scalar));
  }

  // Checks that the bytes are there and that the size is within the limit before a caller copies
  // them. The pointer leads into the reader's input and is not terminated.
  const char* payload(std::uint64_t size) {
    reader_.require(size);
    budget_.bytes(size);
    return reinterpret_cast<const char*>(reader_.take(size));
  }

  void text(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    // surrogatepass accepts lone surrogates, which pickle writes the same way. The budget counts
    // the UTF-8 bytes read, not the characters.
    push(built(PyUnicode_DecodeUTF8(at, n, "surrogatepass"), error_, "text"),
         budget_.node(Kind::scalar, size));
  }

  void byte_string(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    push(Ref::steal(PyBytes_FromStringAndSize(at, n)), budget_.node(Kind::scalar, size));
  }

  void byte_array(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    push(Ref::steal(PyByteArray_FromStringAndSize(at, n)), budget_.node(Kind::scalar, size));
  }

  // ---- containers ----

  void tuple_of(std::size_t start) {
    // The first test catches a wrapped start, the second a tuple that would reach below the last
    // mark.
    if (start > stack_.size() || start < fence()) fail("unpickling stack underflow");
    const std::size_t count = stack_.size() - start;
    Ref made = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    const std::uint32_t at = budget_.node(Kind::tuple);
    // Read before the loop adds edges. No other edges come in between, so the elements take
    // consecutive indexes from here, and arguments() relies on that to find their nodes.
    budget_[at].first_edge = budget_.edges();
    budget_[at].edge_count = static_cast<std::uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      Item& item = stack_[start + i];
      budget_.edge(at, item.node);
      // The reference moves from the stack item into the tuple, leaving the item empty; the resize
      // below then drops the emptied items.
      PyTuple_SET_ITEM(made.get(), static_cast<Py_ssize_t>(i), item.object.release());
    }
    stack_.resize(start);
    push(std::move(made), at);
  }

  // Edges are recorded for the items as given, before equal ones merge: a frozenset of 1 and 1
  // counts as three values though it holds one member. An unhashable item is refused through
  // built().
  void frozenset_of(std::size_t start) {
    Ref items = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - start)));
    const std::uint32_t at = budget_.node(Kind::frozenset);
    for (std::size_t i = start; i < stack_.size(); ++i) {
      budget_.edge(at, stack_[i].node);
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i - start), stack_[i].object.release());
    }
    stack_.resize(start);
    push(built(PyFrozenSet_New(items), error_, "member of a frozenset"), at);
  }

  // An ordered_dict passes where a dict is expected. The sealed test means that a list already put
  // in a tuple can no longer grow, so what its holder was given stays as it was.
  void require(const Item& target, Kind expected, const char* opcode) {
    if (kind(target) != expected &&
        !(expected == Kind::dict && kind(target) == Kind::ordered_dict)) {
      fail("stored field parameters apply %s only to a %s they made", opcode,
           expected == Kind::list  ? "list"
           : expected == Kind::set ? "set"
                                   : "dictionary");
    }
    if (budget_[target.node].sealed) {
      fail("stored field parameters apply %s to a container after they used it", opcode);
    }
  }

  void append() {
    Item value = pop();
    Item& target = top();
    require(target, Kind::list, "APPEND");
    // Recorded before the append. A list fetched from the memo and appended to itself passes
    // require(), since it is sealed only here; check_sizes() finds that cycle at the end.
    budget_.edge(target.node, value.node);
    check(PyList_Append(target.object, value.object));
  }

  void appends(std::size_t start) {
    Item& target = below_mark(start);
    require(target, Kind::list, "APPENDS");
    for (std::size_t i = start; i < stack_.size(); ++i) {
      budget_.edge(target.node, stack_[i].node);
      check(PyList_Append(target.object, stack_[i].object));
    }
    stack_.resize(start);
  }

  void set_item(Item& target, const Item& key, const Item& value) {
    // A repeated key replaces the earlier value in the dictionary, but both pairs keep their
    // edges, so the counted size can exceed the real one and not fall below it.
    budget_.edge(target.node, key.node);
    budget_.edge(target.node, value.node);
    // PyDict_SetItem on an OrderedDict would bypass its record of the order, so that kind goes
    // through its own item assignment.
    const int status = kind(target) == Kind::dict
                           ? PyDict_SetItem(target.object, key.object, value.object)
                           : PyObject_SetItem(target.object, key.object, value.object);
    built(status, error_, "key of a dictionary");
  }

  void setitem() {
    Item value = pop();
    Item key = pop();
    Item& target = top();
    require(target, Kind::dict, "SETITEM");
    set_item(target, key, value);
  }

  void setitems(std::size_t start) {
    Item& target = below_mark(start);
    require(target, Kind::dict, "SETITEMS");
    // Checked before the loop, which reads items in pairs and would run past the end of the stack
    // on an odd count.
    if ((stack_.size() - start) % 2 != 0) fail("odd number of items for SETITEMS");
    for (std::size_t i = start; i < stack_.size(); i += 2)
      set_item(target, stack_[i], stack_[i + 1]);
    stack_.resize(start);
  }

  void additems(std::size_t start) {
    Item& target = below_mark(start);
    require(target, Kind::set, "ADDITEMS");
    for (std::size_t i = start; i < stack_.size(); ++i) {
      budget_.edge(target.node, stack_[i].node);
      built(PySet_Add(target.object, stack_[i].object), error_, "member of a set");
    }
    stack_.resize(start);
  }

  // ---- the memo ----

  void memoize(std::uint64_t index) {
    const Item& value = top();
    // An index may overwrite an entry or extend the memo by one. With 3 entries, 0 to 3 are
    // accepted and 4 is refused, so the memo has no gaps and a large index cannot make it grow.
    if (index > memo_.size())
      fail("memo index %llu out of order", static_cast<unsigned long long>(index));
    if (index == memo_.size()) {
      memo_.push_back(Item{value.object, value.node});
    } else {
      memo_[index] = Item{value.object, value.node};
    }
  }

  void fetch(std::uint64_t index) {
    if (index >= memo_.size()) {
      fail("Memo value not found at index %llu", static_cast<unsigned long long>(index));
    }
    // A fetch makes no node, so it is counted as work here. The pushed item shares the memo's
    // node, and with it whether the object is sealed or built.
    budget_.work();
    push(memo_[index].object, memo_[index].node);
  }

  // ---- globals ----

  void global_line() {
    // Two statements rather than two arguments of one call, because the order in which arguments
    // are evaluated is not fixed and the module's line comes first.
    Ref module = reader_.line();
    Ref qualname = reader_.line();
    global(std::move(module), std::move(qualname));
  }

  void stack_global() {
    // The qualified name was pushed last, so it comes off first. Only exact str objects pass, so
    // no subclass with its own comparison reaches the lookups.
    Item qualname = pop();
    Item module = pop();
    if (!PyUnicode_CheckExact(module.object) || !PyUnicode_CheckExact(qualname.object)) {
      fail("STACK_GLOBAL requires str");
    }
    global(std::move(module.object), std::move(qualname.object));
  }

  void global(Ref module, Ref qualname) {
    // Stored before it is judged, so that the refusals can lend its name. The reference into
    // names_ stays valid because only this method adds to it.
    names_.push_back(Named{std::move(module), std::move(qualname), Ref()});
    Named& named = names_.back();
    const auto index = static_cast<std::uint32_t>(names_.size() - 1);
    if (std::optional<ValueType> type = value_type_of(named.module, named.qualname)) {
      named.type = *type;
      const std::uint32_t at = budget_.node(Kind::value_class);
      budget_[at].name = index;
      // None stands in for the class on the stack; the node's kind and name say what it is.
      // check_held() keeps this None from passing as a value in the result.
      return push(py_none(), at);
    }
    // The value types' modules hold nothing else the parameters may name.
    if (is_value_type_module(named.module)) refuse_global(error_, named.name());
    // The policy comes before the resolver, so find_class() is not asked about a module the policy
    // refuses.
    if (Ref reason = naming::refusal(named.module)) refuse_global(error_, named.name(), reason);
    Found found = resolver_.find_class(named.name());
    if (found.kind == ClassKind::other) refuse_global(error_, named.name());
    named.object = std::move(found.object);
    named.kind = found.kind;
    const std::uint32_t at = budget_.node(Kind::class_ref);
    budget_[at].name = index;
    push(named.object, at);
  }

  // ---- calls and state ----

  // The elements of a tuple the decoder made, as arguments of a call.
  std::vector<Argument> arguments(const Item& args, const char* opcode) {
    // Goes by the node's kind, since the argument nodes are found through the edges that
    // tuple_of() laid down.
    if (kind(args) != Kind::tuple) fail("stored field parameters give %s a tuple only", opcode);
    const Node& tuple = budget_[args.node];
    std::vector<Argument> items;
    for (std::uint32_t i = 0; i < tuple.edge_count; ++i) {
      const std::uint32_t node = budget_.child(tuple.first_edge + i);
      items.push_back(
          Argument{Ref::borrow(PyTuple_GET_ITEM(args.object.get(), i)), node, budget_[node].kind});
    }
    return items;
  }

  [[noreturn]] void odd_call(const Named& callee, const char* opcode) {
    fail("stored field parameters apply %s to %U.%U in a shape no dump writes", opcode,
         callee.module.get(), callee.qualname.get());
  }

  // Calls a class in one of two ways: a class from the resolver takes exactly one argument and
  // gives an enum member, while a value type is built here if its arguments have an admitted
  // shape. The callee gets no edge, so check_held() does not meet it by way of the result.
  void reduce() {
    Item args = pop();
    Item callee = pop();
    const Kind callee_kind = kind(callee);
    if (callee_kind != Kind::value_class && callee_kind != Kind::class_ref) {
      fail("stored field parameters apply REDUCE only to a class they name");
    }
    const Named& named = names_[budget_[callee.node].name];
    std::vector<Argument> items = arguments(args, "REDUCE");
    if (callee_kind == Kind::class_ref) {
      if (items.size() != 1) odd_call(named, "REDUCE");
      // `unknown` is let through because the resolver may be unable to tell; field and document
      // classes are refused as callees.
      if (named.kind != ClassKind::enumeration && named.kind != ClassKind::unknown) {
        refuse_class(error_, named.name(), "is called, and only an enum class is");
      }
      Ref value = resolver_.member(named.object, named.name(), items[0].object);
      const std::uint32_t at = budget_.node(Kind::member);
      // The raw value becomes a child of the member, so its size and depth count toward the
      // limits.
      budget_.edge(at, items[0].node);
      return push(std::move(value), at);
    }
    const std::optional<Shape> shape = reduce_shape(named.type, items);
    if (!shape) odd_call(named, "REDUCE");
    // The shape gives the kind and byte size of the result, so the budget can refuse it before
    // reduce_value() builds it.
    const std::uint32_t at = budget_.node(shape->kind, shape->own_bytes);
    if (shape->holds_argument) budget_.edge(at, items[0].node);
    push(reduce_value(named.type, items, error_), at);
  }

  // Admits only an empty argument tuple, and only two kinds of class: the UUID value type and
  // field classes. Both objects start without state, which BUILD gives them.
  void newobj() {
    Item args = pop();
    Item cls = pop();
    const Kind cls_kind = kind(cls);
    if (cls_kind != Kind::value_class && cls_kind != Kind::class_ref) {
      fail("stored field parameters apply NEWOBJ only to a class they name");
    }
    const std::uint32_t name = budget_[cls.node].name;
    const Named& named = names_[name];
    if (!arguments(args, "NEWOBJ").empty()) odd_call(named, "NEWOBJ");
    if (cls_kind == Kind::value_class) {
      if (named.type != ValueType::uuid) odd_call(named, "NEWOBJ");
      Ref uuid_class = value_class(ValueType::uuid);
      const std::uint32_t at = budget_.node(Kind::uuid);
      return push(new_uuid(uuid_class), at);
    }
    if (named.kind != ClassKind::field) {
      refuse_class(error_, named.name(), "makes an object, and only a field class does");
    }
    Ref made = resolver_.new_object(named.object, named.name());
    const std::uint32_t at = budget_.node(Kind::field_object);
    // Kept on the object's node so that build() can find the class name for set_state() later.
    budget_[at].name = name;
    push(std::move(made), at);
  }

  // The target stays on the stack and only the state is popped. State keys must be exact texts,
  // and all are checked before the object is touched.
  void build() {
    Item state = pop();
    Item& target = top();
    Node& made = budget_[target.node];
    if ((made.kind != Kind::field_object && made.kind != Kind::uuid) || made.built) {
      fail("stored field parameters apply BUILD only once, to an object they made");
    }
    if (kind(state) != Kind::dict) fail("stored field parameters give BUILD a dictionary only");
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(state.object, &pos, &key, &value);) {
      if (!PyUnicode_CheckExact(key)) fail("the state of an object is keyed by texts");
    }
    // `made` stays valid across the next call, because edge() adds to the edges and not to the
    // nodes. That edge also seals the state dictionary, so later opcodes cannot change it.
    made.built = true;
    budget_.edge(target.node, state.node);
    if (made.kind == Kind::uuid) return set_uuid_state(target.object, state.object, error_);
    const Named& named = names_[made.name];
    resolver_.set_state(target.object, named.name(), state.object);
  }

  // ---- the end ----

  Ref stop() {
    if (stack_.empty()) fail("unpickling stack underflow");
    // Exactly one value and no open mark may remain. Three items and one mark are reported as 3
    // unused; the empty stack was refused first, so the subtraction cannot wrap.
    if (stack_.size() != 1 || !marks_.empty()) {
      fail("the parameters leave %zu values unused", stack_.size() - 1 + marks_.size());
    }
    Item root = pop();
    // Runs last, when all edges are known. Values popped or left only in the memo are not reached
    // from the root and so are not judged.
    budget_.check_sizes(root.node, [this](std::uint32_t at) { check_held(at); });
    return std::move(root.object);
  }

  // A value the parameters hold must be a value: no value type's class, no UUID without its
  // state, and a class only of a kind held as a value.
  void check_held(std::uint32_t at) {
    const Node& held = budget_[at];
    if (held.kind == Kind::value_class) {
      fail("stored field parameters hold the class %U.%U, which is no value",
           names_[held.name].module.get(), names_[held.name].qualname.get());
    }
    if (held.kind == Kind::uuid && !held.built) fail("the state of a UUID is missing");
    if (held.kind == Kind::class_ref) {
      const Named& named = names_[held.name];
      // Enum and unknown classes are accepted by global() for use as callees, and are refused here
      // once something holds them or they are the root.
      if (named.kind != ClassKind::field && named.kind != ClassKind::document) {
        refuse_class(error_, named.name(),
                     "is held as a value, and only a field or document class is");
      }
    }
  }

  Reader& reader_;
  Budget budget_;
  Resolver& resolver_;
  PyObject* error_;
  std::vector<Item> stack_;
  // The stack size at each open MARK. The entries never decrease and none exceeds the current
  // stack size, because pops stop at fence().
  std::vector<std::size_t> marks_;
  std::vector<Item> memo_;
  std::vector<Named> names_;
};

}  // namespace

// Each call gets a fresh machine, so stack, memo, names and budget start empty and nothing carries
// over between decodings.
Ref dispatch(Reader& reader, Resolver& resolver, PyObject* error) {
  return Dispatch(reader, resolver, error).run();
}

}  // namespace orna::params
