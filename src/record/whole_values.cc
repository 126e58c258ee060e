#include "record/whole_values.h"

#include <msgpack.hpp>

#include <exception>

namespace tidemark {

WholeValues whole_msgpack_values(const char* data, size_t size) {
  WholeValues out;
  try {
    while (out.bytes < size) {
      size_t off = out.bytes;
      msgpack::object_handle oh = msgpack::unpack(data, size, off);
      out.bytes = off;
    }
  } catch (const msgpack::insufficient_bytes&) {
  } catch (const std::exception& e) {
    out.damage = e.what();
  }
  return out;
}

}  // namespace tidemark
