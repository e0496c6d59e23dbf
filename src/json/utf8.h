#pragma once
// UTF-8 validation shared by the reader and the writer, so that both replace
// broken text the same way: one U+FFFD per maximal invalid subsequence.
#include <cstddef>
#include <cstdint>

namespace varnodel::json::detail {

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or the
// negated length of its maximal invalid subsequence (at least 1). `cp` gets the
// code point of a valid sequence.
int utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& cp);

}  // namespace varnodel::json::detail
