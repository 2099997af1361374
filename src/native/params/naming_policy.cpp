// The naming policy: which module names from stored data may be imported, by their text alone.
//
// Module names from stored data are data. Importing a module runs its code: a command-line
// program's `__main__` parses `sys.argv` and calls `sys.exit`, a standard-library module may act
// on being imported, any installed program may. So a name is judged before anything imports it,
// by its text alone, in one place.
#include "params/naming_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orna::naming {
namespace {

// Values whose pickled form names their class. Protocol 4 writes sets and frozensets with
// opcodes of their own; their entries serve pickles of older protocols.
constexpr ValueType value_type_table[] = {
    {"builtins", "set"},      {"builtins", "frozenset"}, {"builtins", "bytearray"},
    {"builtins", "complex"},  {"datetime", "date"},      {"datetime", "time"},
    {"datetime", "datetime"}, {"datetime", "timedelta"}, {"datetime", "timezone"},
    {"decimal", "Decimal"},   {"uuid", "UUID"},          {"collections", "OrderedDict"},
};

constexpr const char* trusted_variable = "ORNA_TRUSTED_MODULES";

// The prefixes of ORNA_TRUSTED_MODULES, read at the first name judged in this process. Without
// the variable nothing is strict; with it (even empty) only what it names passes.
struct Trusted {
  bool strict = false;
  std::vector<std::string> prefixes;
};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Trusted read_trusted() {
  Trusted trusted;
  const char* value = std::getenv(trusted_variable);
  if (value == nullptr) return trusted;
  trusted.strict = true;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    if (!entry.empty()) trusted.prefixes.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return trusted;
}

const Trusted& trusted() {
  static const Trusted value = read_trusted();
  return value;
}

// A prefix covers a package and everything inside it: "app" covers "app" and "app.models",
// not "apple".
bool is_trusted(std::string_view name) {
  for (const std::string& prefix : trusted().prefixes) {
    if (name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// Looked up by views of the names judged, without copying them.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

void add_names(NameSet& names, PyObject* table) {
  Ref iterator = Ref::steal(PyObject_GetIter(table));
  while (Ref name = next_item(iterator)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw PyError{};
    names.emplace(text, static_cast<size_t>(size));
  }
}

// The texts of `sequence` as the file system spells them.
std::vector<std::string> filesystem_texts(PyObject* sequence) {
  std::vector<std::string> result;
  Ref iterator = Ref::steal(PyObject_GetIter(sequence));
  while (Ref item = next_item(iterator)) {
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(item));
    result.emplace_back(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  }
  return result;
}

// The folders the interpreter was installed with: sysconfig's `stdlib` and `platstdlib` (in a
// virtual environment the latter is the environment's, holding only its site-packages) and the
// lib-dynload folder of each, where the extension modules of the library live.
std::vector<std::filesystem::path> library_folders() {
  Ref sysconfig = Ref::steal(PyImport_ImportModule("sysconfig"));
  std::vector<std::filesystem::path> folders;
  for (const char* scheme_path : {"stdlib", "platstdlib"}) {
    Ref path = Ref::steal(PyObject_CallMethod(sysconfig, "get_path", "s", scheme_path));
    if (!PyUnicode_Check(path)) continue;
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(path));
    const std::filesystem::path folder(PyBytes_AS_STRING(bytes.get()));
    folders.push_back(folder);
    folders.push_back(folder / "lib-dynload");
  }
  return folders;
}

// A module file's name without the suffix the import system gives it ("_ssl" of
// "_ssl.cpython-311-x86_64-linux-gnu.so"); empty for any other file.
std::string module_of(const std::string& file, const std::vector<std::string>& suffixes) {
  for (const std::string& suffix : suffixes) {
    if (file.size() > suffix.size() && file.ends_with(suffix)) {
      std::string stem = file.substr(0, file.size() - suffix.size());
      return stem.find('.') == std::string::npos ? stem : std::string();
    }
  }
  return {};
}

// Every top-level module and package found in the library's folders. Installed packages may
// share the folder (a site-packages or dist-packages inside it): they are not the library.
void add_installed_names(NameSet& names) {
  Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
  Ref all_suffixes = Ref::steal(PyObject_CallMethod(machinery, "all_suffixes", nullptr));
  std::vector<std::string> suffixes = filesystem_texts(all_suffixes);
  // The longest first, so ".cpython-311-x86_64-linux-gnu.so" is taken whole before ".so".
  std::sort(suffixes.begin(), suffixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::filesystem::path& folder : library_folders()) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string file = entry->path().filename().string();
      std::error_code unreadable;  // an entry of a kind unknown is judged by its name
      if (entry->is_directory(unreadable)) {
        if (file != "site-packages" && file != "dist-packages") names.insert(file);
      } else if (std::string module = module_of(file, suffixes); !module.empty()) {
        names.insert(std::move(module));
      }
    }
  }
}

// Everything that ships with the interpreter: its tables of built-in and standard-library
// modules, and what is installed in its library's folders, which also holds what the tables
// leave out (the `test` package, for one). Copied once, so names are judged against what the
// interpreter started with, whatever later changes `sys`, and without a Python object per name.
NameSet read_stdlib_names() {
  NameSet names;
  for (const char* table_name : {"stdlib_module_names", "builtin_module_names"}) {
    PyObject* table = PySys_GetObject(table_name);
    if (table == nullptr) {
      raise_format(PyExc_RuntimeError, "sys.%s is missing: no module name can be judged",
                   table_name);
    }
    add_names(names, table);
  }
  add_installed_names(names);
  return names;
}

// Set under the GIL at the first name judged, not by a function's static: reading the folders
// runs Python code, which may hand the GIL to a thread that would then wait on the static's
// guard while holding the GIL.
std::unique_ptr<const NameSet> stdlib_names;

bool in_standard_library(std::string_view name) {
  if (!stdlib_names) {
    auto names = std::make_unique<const NameSet>(read_stdlib_names());
    if (!stdlib_names) stdlib_names = std::move(names);
  }
  return stdlib_names->find(name.substr(0, name.find('.'))) != stdlib_names->end();
}

bool is_ascii_identifier_char(Py_UCS4 ch, bool first) {
  if (ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  return !first && ch >= '0' && ch <= '9';
}

bool is_part(int kind, const void* data, Py_ssize_t start, Py_ssize_t end, std::string_view part) {
  if (end - start != static_cast<Py_ssize_t>(part.size())) return false;
  for (Py_ssize_t i = 0; i < end - start; ++i) {
    if (PyUnicode_READ(kind, data, start + i) != static_cast<Py_UCS4>(part[i])) return false;
  }
  return true;
}

enum class Shape { dotted, malformed, entry_point };

// A dotted module name is identifiers joined by single dots; a `__main__` anywhere in it is a
// program's entry point (importing `a.__main__.b` runs `a.__main__` first).
Shape shape_of(PyObject* name) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  bool entry_point = false;
  Py_ssize_t start = 0;
  while (start <= length) {
    Py_ssize_t end = start;
    bool ascii = true;
    bool identifier = true;
    for (; end < length; ++end) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, end);
      if (ch == '.') break;
      if (ch >= 0x80) {
        ascii = false;
      } else if (!is_ascii_identifier_char(ch, end == start)) {
        identifier = false;
      }
    }
    if (end == start || !identifier) return Shape::malformed;
    if (!ascii) {
      Ref part = Ref::steal(PyUnicode_Substring(name, start, end));
      if (!PyUnicode_IsIdentifier(part)) return Shape::malformed;
    }
    if (is_part(kind, data, start, end, "__main__")) entry_point = true;
    start = end + 1;
  }
  return entry_point ? Shape::entry_point : Shape::dotted;
}

// The same for a text of ASCII characters, read as bytes: the common case, judged without
// decoding a character at a time.
Shape ascii_shape(std::string_view name) {
  bool entry_point = false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return Shape::malformed;
    for (size_t i = 0; i < part.size(); ++i) {
      if (!is_ascii_identifier_char(static_cast<unsigned char>(part[i]), i == 0)) {
        return Shape::malformed;
      }
    }
    if (part == "__main__") entry_point = true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return entry_point ? Shape::entry_point : Shape::dotted;
}

bool is_value_type_module(std::string_view name) {
  for (const ValueType& type : value_type_table) {
    if (name == type.module) return true;
  }
  return false;
}

// Only for a name whose shape is checked: it holds no lone surrogate.
std::string_view utf8(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) throw PyError{};
  return {text, static_cast<size_t>(size)};
}

}  // namespace

std::span<const ValueType> value_types() {
  return value_type_table;
}

bool is_value_type(PyObject* module_name, PyObject* name) {
  for (const ValueType& type : value_type_table) {
    if (PyUnicode_CompareWithASCIIString(module_name, type.module.data()) == 0 &&
        PyUnicode_CompareWithASCIIString(name, type.name.data()) == 0) {
      return true;
    }
  }
  return false;
}

Ref refusal(PyObject* module_name) {
  if (!PyUnicode_Check(module_name)) {
    return Ref::steal(
        PyUnicode_FromFormat("a module name is text, not %s", Py_TYPE(module_name)->tp_name));
  }
  check(PyUnicode_READY(module_name));
  const bool ascii = PyUnicode_IS_ASCII(module_name);
  const std::string_view ascii_text =
      ascii ? std::string_view(static_cast<const char*>(PyUnicode_DATA(module_name)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(module_name)))
            : std::string_view();
  switch (ascii ? ascii_shape(ascii_text) : shape_of(module_name)) {
    case Shape::malformed:
      return Ref::steal(PyUnicode_FromFormat("%R is not a dotted module name", module_name));
    case Shape::entry_point:
      return Ref::steal(PyUnicode_FromFormat("%R is a program's __main__", module_name));
    case Shape::dotted:
      break;
  }
  const std::string_view name = ascii ? ascii_text : utf8(module_name);
  // The value types' modules hold nothing but what the decoder takes from them.
  if (is_value_type_module(name)) return Ref();
  if (trusted().strict && !is_trusted(name)) {
    return Ref::steal(PyUnicode_FromFormat("%R is outside %s", module_name, trusted_variable));
  }
  if (in_standard_library(name)) {
    return Ref::steal(PyUnicode_FromFormat("%R is a standard-library module", module_name));
  }
  return Ref();
}

void refuse_import(const char* who, PyObject* module_name, PyObject* purpose, PyObject* reason) {
  Ref message = Ref::steal(PyUnicode_FromFormat("%s refuses to import module %R for %U: %U", who,
                                                module_name, purpose, reason));
  PyErr_SetImportError(message, module_name, nullptr);
  throw PyError{};
}

Ref take_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref held_type = type ? Ref::steal(type) : Ref();
  Ref exception = value ? Ref::steal(value) : Ref();
  const Ref held_traceback = traceback ? Ref::steal(traceback) : Ref();
  if (exception && held_traceback) check(PyException_SetTraceback(exception, held_traceback));
  return exception;
}

void import_interrupted(PyObject* module_name, PyObject* purpose, Ref cause) {
  Ref message =
      Ref::steal(PyUnicode_FromFormat("importing module %R for %U ended with %R", module_name,
                                      purpose, cause ? cause.get() : Py_None));
  PyErr_SetImportError(message, module_name, nullptr);
  Ref error = take_exception();
  if (cause) PyException_SetCause(error, cause.release());
  PyErr_SetObject(PyExc_ImportError, error);
  throw PyError{};
}

}  // namespace orna::naming
