#pragma once
// Compression of the trend server's answers, chosen from a request's
// Accept-Encoding and cheap enough to pay for itself: an answer is built
// anew for each view, so it is compressed fast (Brotli at a low quality,
// else gzip at level 1), while the page, the same for every request, is
// compressed once, at the highest levels, when the server starts.

#include <string>
#include <string_view>

namespace tidemark::trend::serve {

enum class Encoding { kIdentity, kGzip, kBrotli };

/// The encoding to answer with for an Accept-Encoding header: "br" before
/// "gzip", neither when not named or named with q=0.
Encoding choose_encoding(std::string_view accept_encoding);

/// The Content-Encoding value ("br", "gzip"; empty for kIdentity).
const char* encoding_name(Encoding e);

/// `data` compressed as `e` (as it is for kIdentity); `best` for the highest
/// level, else the fast one. An answer that cannot be compressed is sent as it is: empty.
std::string compress(std::string_view data, Encoding e, bool best = false);

}  // namespace tidemark::trend::serve
