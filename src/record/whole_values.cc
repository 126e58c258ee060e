#include "record/whole_values.h"

#include <msgpack.hpp>

namespace tidemark {
namespace {

/// Walks values without making them: only where each one ends matters here.
struct Boundaries : msgpack::null_visitor {
  bool cut = false;     // the bytes end inside a value
  bool broken = false;  // bytes that are no MessagePack
  void parse_error(size_t /*parsed*/, size_t /*at*/) { broken = true; }
  void insufficient_bytes(size_t /*parsed*/, size_t /*at*/) { cut = true; }
};

}  // namespace

WholeValues whole_msgpack_values(const char* data, size_t size) {
  WholeValues out;
  while (out.bytes < size) {
    Boundaries v;
    size_t off = out.bytes;
    if (!msgpack::parse(data, size, off, v)) {
      if (v.broken || !v.cut) out.damage = "parse error";
      break;
    }
    out.bytes = off;
  }
  return out;
}

}  // namespace tidemark
