// The decoder's byte reader: the bytes of a bytes-like object, taken in order, never past their
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "params/decoder.hpp"

namespace orna::params {

// The bytes of a bytes-like object, held for as long as the decoder reads them.
class Buffer {
 public:
  explicit Buffer(PyObject* data) { check(PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE)); }
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// Reads the bytes front to back; asking for more than is left raises `error` as truncated data.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size, PyObject* error)
      : p_(data), end_(data + size), error_(error) {}

  // The next `n` bytes.
  const unsigned char* take(std::size_t n) {
    if (left() < n) truncated();
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }

  // An unsigned integer of `size` bytes, least significant first.
  std::uint64_t read_uint(int size) {
    const unsigned char* p = take(static_cast<std::size_t>(size));
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
  }

  // That `n` more bytes are there, before anything else is made of them.
  void require(std::uint64_t n) const {
    if (n > static_cast<std::uint64_t>(left())) truncated();
  }

  // A text up to the next newline, which is taken too.
  Ref line() {
    const auto* newline = static_cast<const unsigned char*>(std::memchr(p_, '\n', left()));
    if (newline == nullptr) truncated();
    const char* at =
        reinterpret_cast<const char*>(take(static_cast<std::size_t>(newline - p_) + 1));
    return built(
        PyUnicode_DecodeUTF8(at, newline - reinterpret_cast<const unsigned char*>(at), "strict"),
        error_, "name of a global");
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  [[noreturn]] void truncated() const { raise_format(error_, "pickle data was truncated"); }

  const unsigned char* p_;
  const unsigned char* end_;
  PyObject* error_;
};

}  // namespace orna::params
