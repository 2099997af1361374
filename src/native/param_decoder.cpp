// The decoder of stored field parameters: the opcodes of `pickle.dumps`, read by a loop of our own.
//
// Whoever can write a record controls these bytes. The host's unpickler lets them act on the
// process through the pickle machine itself: BUILD sets attributes of any object on the stack (a
// class, an enum member), EXT* reads copyreg's process-wide registry before any check, memo
// references multiply a few hundred bytes into exponential work. So the bytes are read here
// instead: a closed table of opcodes, values built by the decoder itself, constructors called only
// in the argument shapes the dump writes, and every value counted against the limits of
// param_decoder.hpp. Globals other than the value types go to the reader's resolver, after the
// naming policy has admitted their module.
#include "param_decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "naming_policy.hpp"

namespace orna::params {
namespace {

// The standard-library classes the decoder builds values of, in the shape their pickles take.
enum class ValueType : std::uint8_t {
  set,
  frozenset,
  bytearray,
  complex,
  date,
  time,
  datetime,
  timedelta,
  timezone,
  decimal,
  uuid,
  ordered_dict,
};

// Ties one `ValueType` to the module and name its pickles spell. The decoder looks the table up
// both ways, from a stored name to the type and from the type to the class to import.
struct ValueClass {
  const char* module;
  const char* name;
  ValueType type;
};

// A type needs a row here as well as an entry in `naming::value_types()`. With a policy entry but
// no row, `value_type_of` gives nothing, and `global` then refuses the name because its module
// belongs to the value types.
constexpr ValueClass value_classes[] = {
    {"builtins", "set", ValueType::set},
    {"builtins", "frozenset", ValueType::frozenset},
    {"builtins", "bytearray", ValueType::bytearray},
    {"builtins", "complex", ValueType::complex},
    {"datetime", "date", ValueType::date},
    {"datetime", "time", ValueType::time},
    {"datetime", "datetime", ValueType::datetime},
    {"datetime", "timedelta", ValueType::timedelta},
    {"datetime", "timezone", ValueType::timezone},
    {"decimal", "Decimal", ValueType::decimal},
    {"uuid", "UUID", ValueType::uuid},
    {"collections", "OrderedDict", ValueType::ordered_dict},
};

// What a decoded object is, as far as the decoder's rules go.
enum class Kind : std::uint8_t {
  // Covers None, booleans, numbers, texts, bytes, byte arrays, and the complex, decimal and date
  // or time values other than timedelta and timezone. Code that needs one of these in particular
  // also tests the Python type, as `exact` does.
  scalar,
  list,
  tuple,
  dict,
  ordered_dict,
  set,
  frozenset,
  // timedelta and timezone have kinds of their own because other values take them as arguments: a
  // timezone needs a timedelta, and a time or datetime may end with a timezone.
  timedelta,
  timezone,
  value_class,   // a value type's class itself: only a callee
  class_ref,     // a class from the resolver
  member,        // an enum member from the resolver
  field_object,  // a field object from the resolver
  uuid,          // a UUID made by NEWOBJ, given its state by BUILD
};

// Says which kinds add a level of nesting in `check_sizes`. An enum member and a field object
// count because each holds the value it was made from. A UUID does not count, though it holds its
// state dictionary, and `enter` allows for that extra step.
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

// The decoder's own record of one value, kept beside the Python object so that its rules depend on
// how the value was made and not on what the object reports about itself. Nodes are named by their
// index in `nodes_`, since references to them may move when the vector grows.
struct Node {
  Kind kind;
  bool built = false;   // a field object or UUID that BUILD has given its state
  bool sealed = false;  // held by a container, or given to a call: no longer changed
  // Meaningful for a `value_class` node alone; other kinds keep the default and it is not read for
  // them.
  ValueType type = ValueType::set;
  std::uint32_t name = 0;  // the global of a value_class, class_ref or field_object
  // Bytes of text or byte string this value itself carries; what its children carry is added later
  // in `check_sizes`.
  std::uint32_t own_bytes = 0;
  std::uint32_t first_edge = 0;  // a tuple's elements are its edges from here
  std::uint32_t edge_count = 0;
};

// A Python object together with the index of its node. The stack and the memo both hold items, so
// a value fetched from the memo keeps its node and is recognised as the same value.
struct Item {
  Ref object;
  std::uint32_t node;
};

// One global the bytes named. `object` stays empty for a value type, whose class is imported when
// it is called, and holds the resolver's class otherwise. `name()` lends out pointers that last as
// long as this entry keeps its references.
struct Named {
  Ref module;
  Ref qualname;
  Ref object;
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
    default:
      return nullptr;
  }
}

std::uint64_t little_endian(const unsigned char* p, int size) {
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant. For the bytes 01 02, `value` becomes 2 and then
  // 2 * 256 + 1 = 513. Eight bytes fill the 64 bits exactly, so `size` must not exceed 8.
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool is_value_type_module(PyObject* module) {
  for (const naming::ValueType& type : naming::value_types()) {
    // The comparison reads up to a terminating null, which these views have because they are views
    // of literals.
    if (PyUnicode_CompareWithASCIIString(module, type.module.data()) == 0) return true;
  }
  return false;
}

std::optional<ValueType> value_type_of(PyObject* module, PyObject* name) {
  // The policy's list is asked first, so a row in `value_classes` cannot by itself admit a type
  // the policy does not name.
  if (!naming::is_value_type(module, name)) return std::nullopt;
  for (const ValueClass& entry : value_classes) {
    if (PyUnicode_CompareWithASCIIString(module, entry.module) == 0 &&
        PyUnicode_CompareWithASCIIString(name, entry.name) == 0) {
      return entry.type;
    }
  }
  return std::nullopt;
}

Ref value_class(ValueType type) {
  for (const ValueClass& entry : value_classes) {
    if (entry.type == type) {
      // The module and attribute come from the table's literals and never from the bytes being
      // decoded.
      Ref module = Ref::steal(PyImport_ImportModule(entry.module));
      return Ref::steal(PyObject_GetAttrString(module, entry.name));
    }
  }
  raise(PyExc_SystemError, "orna_models: a value type without its class");
}

// A stack machine that runs one pickle once. `run` feeds opcodes to `step`; each handler changes
// the stack and records the value as a node and what it holds as edges. `stop` then measures that
// graph before the result leaves. The input bytes, the resolver and the error type are not owned
// and must outlive the decoder.
class Decoder {
 public:
  Decoder(const unsigned char* data, std::size_t size, Resolver& resolver, PyObject* error)
      : p_(data), end_(data + size), resolver_(resolver), error_(error) {}

  Ref run() {
    while (true) {
      // Bytes that end before the STOP opcode make this `take` fail as truncated, so the loop
      // cannot run past the input.
      const unsigned char op = *take(1);
      if (op == '.') return stop();
      step(op);
    }
  }

 private:
  template <class... Args>
  [[noreturn]] void fail(const char* format, Args... args) {
    // The arguments go through C varargs, so each must have the type its format letter expects;
    // that is why callers cast 64-bit counts to unsigned long long for %llu. The throw then
    // unwinds the handlers and drops the references they hold.
    PyErr_Format(error_, format, args...);
    throw PyError{};
  }

  [[noreturn]] void too_many_values() {
    fail("the parameters hold more than %llu values", static_cast<unsigned long long>(max_values));
  }

  [[noreturn]] void too_many_bytes() {
    fail("the parameters hold more than %llu bytes of texts and byte strings",
         static_cast<unsigned long long>(max_bytes));
  }

  const unsigned char* take(std::size_t n) {
    // Compares against the bytes left and does not form `p_ + n` first, since a large `n` would
    // carry the pointer outside the buffer.
    if (static_cast<std::size_t>(end_ - p_) < n) fail("pickle data was truncated");
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }

  std::uint64_t read_uint(int size) {
    return little_endian(take(static_cast<std::size_t>(size)), size);
  }

  // Every object made, every value fetched from the memo and every value put in a container is
  // work; its total is bounded before any post-pass, so no input costs more than its bytes.
  void work() {
    // Appending a memo value to a list costs two units, one in `fetch` and one in `edge`. The
    // allowance is ten times the value limit because values later popped, and repeated fetches,
    // count here too; the exact limit on the result is applied in `check_sizes`.
    if (++work_ > 10 * max_values) too_many_values();
  }

  std::uint32_t node(Kind kind, std::uint64_t own_bytes = 0) {
    // Tested before the cast below narrows the count to 32 bits.
    if (own_bytes > max_bytes) too_many_bytes();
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
    // Only the child is sealed. The parent stays open, which lets a long list or dictionary arrive
    // in several batches.
    nodes_[child].sealed = true;
  }

  void push(Ref object, std::uint32_t at) { stack_.push_back(Item{std::move(object), at}); }

  // A mark is the stack size at the moment MARK was read. Items below the newest mark belong to an
  // outer construct and may not be popped, so with marks {1, 3} the stack must keep at least three
  // items.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  Item pop() {
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    Item item = std::move(stack_.back());
    stack_.pop_back();
    return item;
  }

  Item& top() {
    // The reference points into `stack_`, so it must not be used after a push. Handlers that need
    // both a value and its target pop the value first.
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    return stack_.back();
  }

  // The items since the last mark begin at the index returned; the container they go into, when
  // there is one, is the item just below it.
  std::size_t pop_mark() {
    // Once the mark is gone the fence falls back to the previous one, so callers may take the
    // items from the returned index up and the container just below it.
    if (marks_.empty()) fail("could not find MARK");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
  }

  Item& below_mark(std::size_t mark) {
    // With one list on the stack and marks {1, 1}, popping the inner mark leaves the fence at 1.
    // The item below is at index 0, which the outer mark protects, so this fails.
    if (mark == 0 || mark - 1 < fence()) fail("unpickling stack underflow");
    return stack_[mark - 1];
  }

  Kind kind(const Item& item) const { return nodes_[item.node].kind; }

  void step(unsigned char op) {
    switch (op) {
      case 0x80:
        return proto();
      case 0x95:
        return frame();
      case '(':
        // A mark takes no place on the stack, so two marks in a row simply hold the same number.
        marks_.push_back(stack_.size());
        return;
      case '0':
        return pop_or_mark();
      case '1':
        stack_.resize(pop_mark());
        return;
      case 'N':
        return push(py_none(), node(Kind::scalar));
      case 0x88:
        return push(Ref::borrow(Py_True), node(Kind::scalar));
      case 0x89:
        return push(Ref::borrow(Py_False), node(Kind::scalar));
      case 'J':
        // The cast makes the four bytes signed: FF FF FF FF is read as 4294967295 and becomes -1.
        // The one and two byte forms below are unsigned, so FF there is 255.
        return integer(static_cast<std::int32_t>(read_uint(4)));
      case 'K':
        return integer(static_cast<long>(read_uint(1)));
      case 'M':
        return integer(static_cast<long>(read_uint(2)));
      case 0x8a:
        return long_integer(read_uint(1));
      case 0x8b:
        return long_integer4();
      case 'G':
        return binfloat();
      case 0x8c:
        return text(read_uint(1));
      case 'X':
        return text(read_uint(4));
      case 0x8d:
        return text(read_uint(8));
      case 'C':
        return byte_string(read_uint(1));
      case 'B':
        return byte_string(read_uint(4));
      case 0x8e:
        return byte_string(read_uint(8));
      case 0x96:
        return byte_array(read_uint(8));
      case ']':
        return push(new_list(), node(Kind::list));
      case '}':
        return push(new_dict(), node(Kind::dict));
      case 0x8f:
        return push(Ref::steal(PySet_New(nullptr)), node(Kind::set));
      case ')':
        return push(Ref::steal(PyTuple_New(0)), node(Kind::tuple));
      case 0x85:
        // These subtractions wrap when the stack is too short. TUPLE2 with one item gives 1 - 2,
        // the largest `size_t`, which `tuple_of` rejects as beyond the stack.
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
        // MEMOIZE carries no index of its own; it takes the next free one, which is the current
        // size of the memo.
        return memoize(memo_.size());
      case 'q':
        return memoize(read_uint(1));
      case 'r':
        return memoize(read_uint(4));
      case 'h':
        return fetch(read_uint(1));
      case 'j':
        return fetch(read_uint(4));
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
    // Known opcodes outside the table get their name in the message; a byte that is no opcode
    // falls through to the invalid load key errors.
    if (const char* name = refused_opcode(op)) {
      fail("stored field parameters may not use the pickle opcode %s", name);
    }
    if (op >= 0x20 && op < 0x7f) fail("invalid load key, '%c'.", op);
    // Holds a backslash, an x, two hex digits and the terminator, five of the eight characters.
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", op);
    fail("invalid load key, '%s'.", escaped);
  }

  void proto() {
    const unsigned char version = *take(1);
    // The version sets an upper bound and nothing more: the opcode table is the same whatever
    // number is given, and a stream without this opcode is read too.
    if (version > 5) fail("unsupported pickle protocol: %d", static_cast<int>(version));
  }

  // A frame only groups the opcodes that follow; it must lie within the bytes.
  void frame() {
    if (read_uint(8) > static_cast<std::uint64_t>(end_ - p_)) fail("pickle data was truncated");
  }

  void pop_or_mark() {
    // A mark equal to the stack size has nothing above it, so POP removes the mark. Otherwise it
    // removes the top item, which lies above the fence.
    if (!marks_.empty() && marks_.back() == stack_.size()) {
      marks_.pop_back();
    } else {
      pop();
    }
  }

  void integer(long value) { push(Ref::steal(PyLong_FromLong(value)), node(Kind::scalar)); }

  void long_integer(std::uint64_t size) {
    // Refused by length before any conversion, so a huge integer is neither read nor built.
    if (size > max_integer_bytes) {
      fail("an integer of the parameters has more than %zu bytes", max_integer_bytes);
    }
    const unsigned char* bytes = take(size);
    Ref value = size == 0 ? Ref::steal(PyLong_FromLong(0))
                          : Ref::steal(_PyLong_FromByteArray(bytes, size, 1, 1));
    push(std::move(value), node(Kind::scalar));
  }

  void long_integer4() {
    const auto size = static_cast<std::int32_t>(read_uint(4));
    // The length is signed in this opcode. Without the test a negative one would turn into a huge
    // unsigned size in the cast below.
    if (size < 0) fail("LONG pickle has negative byte count");
    long_integer(static_cast<std::uint64_t>(size));
  }

  void binfloat() {
    // The final 0 asks for big-endian order, unlike the integers and lengths of the format.
    const double value = PyFloat_Unpack8(reinterpret_cast<const char*>(take(8)), 0);
    // -1.0 is both the error result and a legal value, so the error indicator decides.
    if (value == -1.0 && PyErr_Occurred()) throw PyError{};
    push(Ref::steal(PyFloat_FromDouble(value)), node(Kind::scalar));
  }

  const char* payload(std::uint64_t size) {
    // The length may be any 64-bit number; it is compared as such before `take` narrows it to
    // `size_t` and before anything is allocated.
    if (size > static_cast<std::uint64_t>(end_ - p_)) fail("pickle data was truncated");
    if (size > max_bytes) too_many_bytes();
    return reinterpret_cast<const char*>(take(size));
  }

  void text(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    // Lone surrogates are accepted because Python texts may hold them and the dump encodes them
    // this way. The size counted is that of the encoded bytes, not of the characters.
    push(Ref::steal(PyUnicode_DecodeUTF8(at, n, "surrogatepass")), node(Kind::scalar, size));
  }

  void byte_string(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    push(Ref::steal(PyBytes_FromStringAndSize(at, n)), node(Kind::scalar, size));
  }

  void byte_array(std::uint64_t size) {
    const char* at = payload(size);
    const auto n = static_cast<Py_ssize_t>(size);
    push(Ref::steal(PyByteArray_FromStringAndSize(at, n)), node(Kind::scalar, size));
  }

  // Takes the items from `start` to the top. TUPLE1 to TUPLE3 pass an index computed from the
  // stack size, so the check also stops them from reaching below the newest mark.
  void tuple_of(std::size_t start) {
    if (start > stack_.size() || start < fence()) fail("unpickling stack underflow");
    const std::size_t count = stack_.size() - start;
    Ref made = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    const std::uint32_t at = node(Kind::tuple);
    // The edges added in the loop form one unbroken run in item order, and a tuple gets no more
    // edges later. `arguments` relies on this to match element i with edge `first_edge + i`.
    nodes_[at].first_edge = static_cast<std::uint32_t>(edges_.size());
    nodes_[at].edge_count = static_cast<std::uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      Item& item = stack_[start + i];
      edge(at, item.node);
      // Hands the item's reference over to the tuple, so the `resize` below drops emptied items.
      // If `edge` throws midway, the slots not yet filled are null, which tuple deallocation
      // allows.
      PyTuple_SET_ITEM(made.get(), static_cast<Py_ssize_t>(i), item.object.release());
    }
    stack_.resize(start);
    push(std::move(made), at);
  }

  void frozenset_of(std::size_t start) {
    // A frozenset cannot be filled after it is made, so the items are gathered in a temporary
    // tuple first. Equal items merge in the set, but each keeps its edge and is still counted.
    Ref items = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - start)));
    const std::uint32_t at = node(Kind::frozenset);
    for (std::size_t i = start; i < stack_.size(); ++i) {
      edge(at, stack_[i].node);
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i - start), stack_[i].object.release());
    }
    stack_.resize(start);
    push(Ref::steal(PyFrozenSet_New(items)), at);
  }

  void require(const Item& target, Kind expected, const char* opcode) {
    // Where a dictionary is expected an ordered dictionary will do as well; a list or a set must
    // match its kind exactly.
    if (kind(target) != expected &&
        !(expected == Kind::dict && kind(target) == Kind::ordered_dict)) {
      fail("stored field parameters apply %s only to a %s they made", opcode,
           expected == Kind::list  ? "list"
           : expected == Kind::set ? "set"
                                   : "dictionary");
    }
    // Being filled does not seal a container; being held or passed to a call does. So APPENDS may
    // follow APPENDS on one list, but a list already placed in a tuple or given to an enum lookup
    // can no longer grow.
    if (nodes_[target.node].sealed) {
      fail("stored field parameters apply %s to a container after they used it", opcode);
    }
  }

  void append() {
    Item value = pop();
    Item& target = top();
    require(target, Kind::list, "APPEND");
    // The edge comes after `require`, so a list fetched from the memo can be appended to itself
    // once. `check_sizes` finds that loop and refuses it.
    edge(target.node, value.node);
    check(PyList_Append(target.object, value.object));
  }

  void appends(std::size_t start) {
    Item& target = below_mark(start);
    require(target, Kind::list, "APPENDS");
    for (std::size_t i = start; i < stack_.size(); ++i) {
      edge(target.node, stack_[i].node);
      check(PyList_Append(target.object, stack_[i].object));
    }
    stack_.resize(start);
  }

  void set_item(Item& target, const Item& key, const Item& value) {
    // Key and value each get an edge. A repeated key replaces the earlier entry in the dictionary,
    // yet the replaced value stays counted.
    edge(target.node, key.node);
    edge(target.node, value.node);
    // An OrderedDict tracks the order of its keys itself, so its entries go through general item
    // assignment rather than the call for plain dictionaries.
    if (kind(target) == Kind::dict) {
      dict_set(target.object, key.object, value.object);
    } else {
      orna::setitem(target.object, key.object, value.object);
    }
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
    // With three items after the mark, the last round of the loop would read a value one place
    // beyond the stack.
    if ((stack_.size() - start) % 2 != 0) fail("odd number of items for SETITEMS");
    for (std::size_t i = start; i < stack_.size(); i += 2)
      set_item(target, stack_[i], stack_[i + 1]);
    stack_.resize(start);
  }

  void additems(std::size_t start) {
    Item& target = below_mark(start);
    require(target, Kind::set, "ADDITEMS");
    for (std::size_t i = start; i < stack_.size(); ++i) {
      edge(target.node, stack_[i].node);
      check(PySet_Add(target.object, stack_[i].object));
    }
    stack_.resize(start);
  }

  void memoize(std::uint64_t index) {
    const Item& value = top();
    // An index equal to the size appends, a smaller one replaces, and a larger one would leave a
    // gap, so the memo has no empty entries. The value stays on the stack, and the memo takes a
    // reference of its own.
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
    // Making no new node is what keeps sharing visible: the same node may be the child of many
    // edges, and `check_sizes` counts it once for each.
    work();
    push(memo_[index].object, memo_[index].node);
  }

  Ref line() {
    const auto* newline = static_cast<const unsigned char*>(
        std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    if (newline == nullptr) fail("pickle data was truncated");
    const char* at =
        reinterpret_cast<const char*>(take(static_cast<std::size_t>(newline - p_) + 1));
    // `take` consumed the newline too, but the length leaves it out: `datetime` and its newline
    // advance nine bytes and decode eight.
    return Ref::steal(
        PyUnicode_DecodeUTF8(at, newline - reinterpret_cast<const unsigned char*>(at), "strict"));
  }

  void global_line() {
    Ref module = line();
    Ref qualname = line();
    global(std::move(module), std::move(qualname));
  }

  void stack_global() {
    Item qualname = pop();
    Item module = pop();
    // Exact texts are required because the names are next compared with literals and looked up,
    // which expects a `str`.
    if (!PyUnicode_CheckExact(module.object) || !PyUnicode_CheckExact(qualname.object)) {
      fail("STACK_GLOBAL requires str");
    }
    global(std::move(module.object), std::move(qualname.object));
  }

  void global(Ref module, Ref qualname) {
    // Each mention adds an entry, even of a name seen before. The reference taken below holds
    // until the next global is added, and nothing in this method adds another.
    names_.push_back(Named{std::move(module), std::move(qualname), Ref()});
    Named& named = names_.back();
    const auto index = static_cast<std::uint32_t>(names_.size() - 1);
    if (std::optional<ValueType> type = value_type_of(named.module, named.qualname)) {
      const std::uint32_t at = node(Kind::value_class);
      nodes_[at].type = *type;
      nodes_[at].name = index;
      // The object pushed is None, and the node alone says which class is meant. The class is
      // imported by `value_class` once a call on it has passed its shape checks.
      return push(py_none(), at);
    }
    // The value types' modules hold nothing else the parameters may name.
    if (is_value_type_module(named.module)) refuse_global(error_, named.name());
    // The order matters. The policy lets the value types' modules through, so a name such as
    // `builtins.eval` has to be refused by the check before this one. The resolver is asked last,
    // for a name that passed both.
    if (Ref reason = naming::refusal(named.module)) refuse_global(error_, named.name(), reason);
    named.object = resolver_.find_class(named.name());
    const std::uint32_t at = node(Kind::class_ref);
    nodes_[at].name = index;
    push(named.object, at);
  }

  // The elements of a tuple the decoder made, as (object, node) pairs.
  std::vector<Item> arguments(const Item& args, const char* opcode) {
    if (kind(args) != Kind::tuple) fail("stored field parameters give %s a tuple only", opcode);
    const Node& tuple = nodes_[args.node];
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < tuple.edge_count; ++i) {
      // Takes the object from the Python tuple and its node from the matching edge, so the callers
      // can judge an argument by how the decoder made it.
      items.push_back(Item{Ref::borrow(PyTuple_GET_ITEM(args.object.get(), i)),
                           edges_[tuple.first_edge + i].second});
    }
    return items;
  }

  [[noreturn]] void odd_call(const Named& callee, const char* opcode) {
    fail("stored field parameters apply %s to %U.%U in a shape no dump writes", opcode,
         callee.module.get(), callee.qualname.get());
  }

  void reduce() {
    Item args = pop();
    Item callee = pop();
    const Kind callee_kind = kind(callee);
    if (callee_kind != Kind::value_class && callee_kind != Kind::class_ref) {
      fail("stored field parameters apply REDUCE only to a class they name");
    }
    // Stays valid through the call, since `names_` grows only in `global`.
    const Named& named = names_[nodes_[callee.node].name];
    std::vector<Item> items = arguments(args, "REDUCE");
    if (callee_kind == Kind::class_ref) {
      // A class from the resolver is called with a single argument, as an enum is called with the
      // value of a member; which values it takes is the resolver's decision.
      if (items.size() != 1) odd_call(named, "REDUCE");
      Ref value = resolver_.member(named.object, named.name(), items[0].object);
      const std::uint32_t at = node(Kind::member);
      // Seals the looked-up value, so a list used for the lookup cannot be changed through the
      // memo afterwards, and makes its size count as part of the member.
      edge(at, items[0].node);
      return push(std::move(value), at);
    }
    push_value(nodes_[callee.node].type, named, items);
  }

  bool is(const std::vector<Item>& items, std::size_t i, Kind expected) const {
    return i < items.size() && kind(items[i]) == expected;
  }

  bool exact(const std::vector<Item>& items, std::size_t i, PyTypeObject* type) const {
    // Subclasses do not pass. True is a `bool` and not exactly an `int`, so it is refused as a
    // part of a timedelta.
    return i < items.size() && kind(items[i]) == Kind::scalar &&
           Py_IS_TYPE(items[i].object.get(), type);
  }

  // An index past the arguments gives false in `exact`, before the size is read, so an empty
  // argument list needs no test of its own.
  bool exact_bytes(const std::vector<Item>& items, std::size_t i, Py_ssize_t size) const {
    return exact(items, i, &PyBytes_Type) && PyBytes_GET_SIZE(items[i].object.get()) == size;
  }

  // A value of a value type, from the arguments its pickle gives its class.
  void push_value(ValueType type, const Named& named, const std::vector<Item>& items) {
    const std::size_t n = items.size();
    // Passes the decoded objects to the class unchanged. The arguments have passed their case's
    // checks by then, because each case calls this after them.
    auto call_class = [&] {
      Ref cls = value_class(type);
      Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
      for (std::size_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].object.get()));
      }
      return Ref::steal(PyObject_Call(cls, args, nullptr));
    };
    const bool timezone_last = n == 2 && is(items, 1, Kind::timezone);
    switch (type) {
      case ValueType::set:
      case ValueType::frozenset: {
        if (n > 1 || (n == 1 && !is(items, 0, Kind::list))) break;
        const bool frozen = type == ValueType::frozenset;
        // A frozenset may be called without arguments; a set must be given its list.
        if (n == 0 && !frozen) break;
        PyObject* from = n == 1 ? items[0].object.get() : nullptr;
        const std::uint32_t at = node(frozen ? Kind::frozenset : Kind::set);
        // The set holds the list it was made from, so the elements are counted through it:
        // `set([1, 2])` is 1 + 1 + 2 = 4 values, two containers deep.
        if (n == 1) edge(at, items[0].node);
        return push(Ref::steal(frozen ? PyFrozenSet_New(from) : PySet_New(from)), at);
      }
      case ValueType::bytearray: {
        if (n > 1 || (n == 1 && !exact(items, 0, &PyBytes_Type))) break;
        const Py_ssize_t size = n == 1 ? PyBytes_GET_SIZE(items[0].object.get()) : 0;
        const char* data = n == 1 ? PyBytes_AS_STRING(items[0].object.get()) : "";
        return push(Ref::steal(PyByteArray_FromStringAndSize(data, size)),
                    node(Kind::scalar, static_cast<std::uint64_t>(size)));
      }
      case ValueType::complex: {
        if (n != 2 || !exact(items, 0, &PyFloat_Type) || !exact(items, 1, &PyFloat_Type)) break;
        return push(Ref::steal(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(items[0].object.get()),
                                                     PyFloat_AS_DOUBLE(items[1].object.get()))),
                    node(Kind::scalar));
      }
      case ValueType::date:
        // These constructors also accept their packed pickled form, four bytes for a date, six for
        // a time and ten for a datetime. Exact type and length are required, so the ordinary calls
        // with separate numbers are refused here.
        if (n != 1 || !exact_bytes(items, 0, 4)) break;
        return push(call_class(), node(Kind::scalar));
      case ValueType::time:
        // The optional second argument must be a timezone this decoder built, so no other time
        // zone object can get in.
        if (!exact_bytes(items, 0, 6) || !(n == 1 || timezone_last)) break;
        return push(call_class(), node(Kind::scalar));
      case ValueType::datetime:
        if (!exact_bytes(items, 0, 10) || !(n == 1 || timezone_last)) break;
        return push(call_class(), node(Kind::scalar));
      case ValueType::timedelta:
        if (n != 3 || !exact(items, 0, &PyLong_Type) || !exact(items, 1, &PyLong_Type) ||
            !exact(items, 2, &PyLong_Type)) {
          break;
        }
        return push(call_class(), node(Kind::timedelta));
      case ValueType::timezone:
        if (!is(items, 0, Kind::timedelta) ||
            !(n == 1 || (n == 2 && exact(items, 1, &PyUnicode_Type)))) {
          break;
        }
        return push(call_class(), node(Kind::timezone));
      case ValueType::decimal:
        if (n != 1 || !exact(items, 0, &PyUnicode_Type)) break;
        return push(call_class(), node(Kind::scalar));
      case ValueType::ordered_dict:
        if (n != 0) break;
        return push(call_class(), node(Kind::ordered_dict));
      // A UUID is made by NEWOBJ and BUILD, never by REDUCE, so it falls through to the refusal.
      case ValueType::uuid:
        break;
    }
    odd_call(named, "REDUCE");
  }

  void newobj() {
    Item args = pop();
    Item cls = pop();
    const Kind cls_kind = kind(cls);
    if (cls_kind != Kind::value_class && cls_kind != Kind::class_ref) {
      fail("stored field parameters apply NEWOBJ only to a class they name");
    }
    const std::uint32_t name = nodes_[cls.node].name;
    const Named& named = names_[name];
    // The class must come with an empty tuple; what the object holds arrives later through BUILD.
    if (!arguments(args, "NEWOBJ").empty()) odd_call(named, "NEWOBJ");
    if (cls_kind == Kind::value_class) {
      if (nodes_[cls.node].type != ValueType::uuid) odd_call(named, "NEWOBJ");
      Ref uuid_class = value_class(ValueType::uuid);
      auto* type = reinterpret_cast<PyTypeObject*>(uuid_class.get());
      Ref empty = Ref::steal(PyTuple_New(0));
      const std::uint32_t at = node(Kind::uuid);
      // Runs `__new__` without `__init__`, so the UUID has no number yet. `check_held` refuses the
      // result if BUILD never supplied one.
      return push(Ref::steal(type->tp_new(type, empty, nullptr)), at);
    }
    Ref made = resolver_.new_object(named.object, named.name());
    const std::uint32_t at = node(Kind::field_object);
    // Keeps the global's index so that `build` can tell the resolver which class the object
    // belongs to.
    nodes_[at].name = name;
    push(std::move(made), at);
  }

  void build() {
    Item state = pop();
    Item& target = top();
    // Remains valid below because `edge` adds to `edges_` and not to `nodes_`.
    Node& made = nodes_[target.node];
    if ((made.kind != Kind::field_object && made.kind != Kind::uuid) || made.built) {
      fail("stored field parameters apply BUILD only once, to an object they made");
    }
    // A plain dictionary made by the decoder is the one form accepted; the pair of dictionary and
    // slots that pickle also knows is refused.
    if (kind(state) != Kind::dict) fail("stored field parameters give BUILD a dictionary only");
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(state.object, &pos, &key, &value);) {
      if (!PyUnicode_CheckExact(key)) fail("the state of an object is keyed by texts");
    }
    made.built = true;
    // Seals the dictionary before it is handed on, so no later opcode can change the state that
    // was read from it.
    edge(target.node, state.node);
    if (made.kind == Kind::uuid) return uuid_state(target.object, state.object);
    const Named& named = names_[made.name];
    resolver_.set_state(target.object, named.name(), state.object);
  }

  // The state `UUID.__getstate__` gives: its 128-bit integer, and how safely it was made.
  void uuid_state(PyObject* uuid, PyObject* state) {
    PyObject* number = PyDict_GetItemString(state, "int");
    PyObject* safe = PyDict_GetItemString(state, "is_safe");
    // The size is compared as well as the keys, so an extra entry is caught: a state with `int`
    // and an unknown key has two entries where one is expected.
    const Py_ssize_t expected = safe == nullptr ? 1 : 2;
    bool valid = PyDict_GET_SIZE(state) == expected && number != nullptr &&
                 PyLong_CheckExact(number) && _PyLong_Sign(number) >= 0 &&
                 _PyLong_NumBits(number) <= 128;
    if (valid && safe != nullptr) {
      int overflow = 0;
      // Something other than an exact `int` becomes 1, which the next line refuses. An integer too
      // large for a long returns -1, a permitted flag, so the overflow result must be tested as
      // well.
      const long flag = PyLong_CheckExact(safe) ? PyLong_AsLongAndOverflow(safe, &overflow) : 1;
      // 0 and -1 are the values of `SafeUUID.safe` and `SafeUUID.unsafe`. `UUID.__getstate__`
      // leaves the entry out when the answer is unknown.
      valid = overflow == 0 && (flag == 0 || flag == -1);
    }
    if (!valid) fail("the state of a UUID is not the one UUID.__getstate__ gives");
    Ref done = Ref::steal(PyObject_CallMethod(uuid, "__setstate__", "O", state));
  }

  Ref stop() {
    if (stack_.empty()) fail("unpickling stack underflow");
    if (stack_.size() != 1 || !marks_.empty()) {
      // Three items and one open mark are reported as 3 - 1 + 1 = 3 unused. The empty stack was
      // refused above, so the subtraction cannot wrap.
      fail("the parameters leave %zu values unused", stack_.size() - 1 + marks_.size());
    }
    Item root = pop();
    // Runs before the object is returned, so the caller never receives a result that breaks a
    // limit. Only values reachable from the root are measured; those popped along the way are not.
    check_sizes(root.node);
    return std::move(root.object);
  }

  // What a value holds, counted as the tree it stands for (a shared value each time a container
  // holds it): in time linear in the values and their edges, however they share.
  void check_sizes(std::uint32_t root) {
    const std::size_t count = nodes_.size();
    // Groups the edges by parent with a counting sort. Edges (0,1), (0,2), (2,1) over three nodes
    // give the offsets 0, 2, 2, 3 and the targets 1, 2, 1, so the children of node n lie from
    // `offsets[n]` up to `offsets[n + 1]`.
    std::vector<std::uint32_t> offsets(count + 1, 0);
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
    // The walk keeps its own stack, so deep nesting cannot exhaust the native one.
    std::vector<Frame> path;
    auto enter = [&](std::uint32_t at) {
      // The extra one is for a UUID, a step on the path that is not counted as a container:
      // `max_depth - 1` containers, the UUID and its state dictionary make `max_depth + 1` entries
      // when the number inside is entered.
      if (path.size() > max_depth + 1)
        fail("the parameters nest deeper than %u containers", max_depth);
      check_held(at);
      state[at] = 1;
      path.push_back(Frame{at, offsets[at]});
    };
    enter(root);
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next < offsets[frame.node + 1]) {
        // The position moves on before `enter`, whose `push_back` may relocate the frames. `frame`
        // must not be used after that call, and the `continue` sees to it.
        const std::uint32_t child = targets[frame.next++];
        // State 1 means the child is still open further up the path, so it contains the value
        // being looked at. Such a loop has no finite size.
        if (state[child] == 1) fail("a value of the parameters holds itself");
        if (state[child] == 0) enter(child);
        continue;
      }
      const std::uint32_t at = frame.node;
      // Reached once the children are done, so their totals are final. Thirty pairs, each holding
      // the previous one twice, grow as 1, 3, 7 and so on past two billion values, yet the walk
      // visits 31 nodes and 60 edges.
      Sizes total{1, nodes_[at].own_bytes, 0};
      for (std::uint32_t e = offsets[at]; e < offsets[at + 1]; ++e) {
        const Sizes& inner = sizes[targets[e]];
        total.values += inner.values;
        total.bytes += inner.bytes;
        total.depth = std::max(total.depth, inner.depth);
      }
      total.depth += is_container(nodes_[at].kind) ? 1 : 0;
      if (total.values > max_values) too_many_values();
      if (total.bytes > max_bytes) too_many_bytes();
      // Needed besides the test in `enter`, which sees just the path being walked. A finished
      // child reached again by a longer route is not walked a second time, but its stored depth
      // still counts here.
      if (total.depth > max_depth) fail("the parameters nest deeper than %u containers", max_depth);
      sizes[at] = total;
      state[at] = 2;
      path.pop_back();
    }
  }

  // A value the parameters hold must be a value: no value type's class, no UUID without its
  // state, and a class only of the kinds the resolver admits as values.
  void check_held(std::uint32_t at) {
    const Node& held = nodes_[at];
    if (held.kind == Kind::value_class) {
      fail("stored field parameters hold the class %U.%U, which is no value",
           names_[held.name].module.get(), names_[held.name].qualname.get());
    }
    if (held.kind == Kind::uuid && !held.built) fail("the state of a UUID is missing");
    if (held.kind == Kind::class_ref) {
      resolver_.held_as_value(names_[held.name].object, names_[held.name].name());
    }
  }

  // The unread input is the range from `p_` to `end_`; `take` is the one place that moves `p_`.
  const unsigned char* p_;
  const unsigned char* end_;
  Resolver& resolver_;
  PyObject* error_;
  std::uint64_t work_ = 0;
  // Nodes, edges and names are only ever added, so an index stays valid for the whole run, even
  // after its value has left the stack.
  std::vector<Node> nodes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Item> memo_;
  std::vector<Named> names_;
};

// The bytes of a bytes-like object, held for as long as the decoder reads them.
class Buffer {
 public:
  // PyBUF_SIMPLE asks for one contiguous run of bytes. When this throws, the destructor does not
  // run, so a view that was never filled is not released.
  explicit Buffer(PyObject* data) { check(PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE)); }
  ~Buffer() { PyBuffer_Release(&view_); }
  // A copy would release the same view a second time.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_;
};

}  // namespace

Ref decode(PyObject* data, Resolver& resolver, PyObject* error_type) {
  // Declared before the decoder and so released after it, which keeps the raw pointers it reads
  // through valid until `run` has returned.
  Buffer bytes(data);
  // Empty input raises EOFError, as the standard unpickler does, and not the caller's
  // `error_type`.
  if (bytes.size() == 0) raise(PyExc_EOFError, "Ran out of input");
  return Decoder(bytes.data(), bytes.size(), resolver, error_type).run();
}

void refuse_global(PyObject* error_type, GlobalName name, PyObject* reason) {
  // The reason is optional; when given it must be a text, because %U takes nothing else. The
  // module and name use %S, which converts through `str`.
  if (reason != nullptr) {
    PyErr_Format(error_type, "global '%S.%S' is forbidden: %U", name.module, name.qualname, reason);
  } else {
    PyErr_Format(error_type, "global '%S.%S' is forbidden", name.module, name.qualname);
  }
  throw PyError{};
}

}  // namespace orna::params
