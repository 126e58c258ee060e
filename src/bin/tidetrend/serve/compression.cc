/*
 * Picks a content encoding from an Accept-Encoding value and compresses a whole buffer in a single
 * Brotli or zlib call, keeping no state in between. choose_encoding() searches the header list
 * through accepts(); its result then goes to compress() for the bytes and to encoding_name() for
 * the header value. When one of the two compressors fails, the result is an empty string, never a
 * partial stream, so a caller has to test for that before it labels a body as compressed.
 */
#include "serve/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cctype>

namespace tidemark::trend::serve {
namespace {

// Measured on answers of /api/trend (bench/serve): quality 2 costs about as
// much as building the JSON takes and makes it 5-10 times smaller.
constexpr int kFastBrotliQuality = 2;
constexpr int kFastGzipLevel = 1;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower() is undefined for a negative char, which a header byte above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

/// Whether the list names `token` with a weight above 0.
bool accepts(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The item leaves the list before it is judged, so the `continue` below always moves on to the
    // next one.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    const size_t semi = item.find(';');
    if (!same_token(trim(item.substr(0, semi)), token)) continue;
    if (semi == std::string_view::npos) return true;
    // The first item that names the token decides. For "gzip;q=0.5" the parameter is "q=0.5"; what
    // follows the prefix still holds a 5, so it accepts.
    std::string_view param = trim(item.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000: refused; any other weight accepts.
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::string brotli(std::string_view data, int quality) {
  // Brotli gives a bound of 0 when the size would overflow, which the out.empty() test turns into
  // a failure.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // In: the room in `out`. After the call: the bytes written, to which `out` is then cut.
  size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                            reinterpret_cast<const uint8_t*>(data.data()), &size,
                                            reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits, +16: a gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With room for deflateBound() bytes, one deflate() call with Z_FINISH can write the whole
  // stream, so there is no loop.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Any other code means the stream has no proper end, and what was written is dropped.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

// Weights only exclude, they do not rank: "gzip;q=1, br;q=0.1" still gives Brotli.
Encoding choose_encoding(std::string_view accept_encoding) {
  if (accepts(accept_encoding, "br")) return Encoding::kBrotli;
  if (accepts(accept_encoding, "gzip")) return Encoding::kGzip;
  return Encoding::kIdentity;
}

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::kBrotli: return "br";
    case Encoding::kGzip: return "gzip";
    case Encoding::kIdentity: break;
  }
  return "";
}

std::string compress(std::string_view data, Encoding e, bool best) {
  // This also keeps the casts to uInt in gzip() from cutting off a size.
  if (data.size() > (1u << 30)) return {};  // beyond what one call of either library takes
  switch (e) {
    case Encoding::kBrotli: return brotli(data, best ? BROTLI_MAX_QUALITY : kFastBrotliQuality);
    case Encoding::kGzip: return gzip(data, best ? Z_BEST_COMPRESSION : kFastGzipLevel);
    case Encoding::kIdentity: break;
  }
  return std::string(data);
}

}  // namespace tidemark::trend::serve
