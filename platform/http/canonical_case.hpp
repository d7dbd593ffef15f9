// Internal to platform/http: the 16-byte kernel that puts a field name of
// letters, digits and hyphens in canonical case (upper case at the start and
// after each hyphen, lower case elsewhere). The parser runs it on every field
// and Header::Add on every name it is given, so it is inline here; names it
// refuses take detail::CanonicalToken, the byte by byte path.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>

namespace tarnisol::platform::http::detail {

// The name is the first n bytes of v (n at most 16; the bytes after it are
// not looked at). When they are all letters, digits or hyphens, writes 16
// bytes to dst, the name's first n in canonical case, those past it
// undefined; false, with nothing written, otherwise.
inline bool CanonicalBlock(__m128i v, unsigned n, char* dst) {
  // Unsigned x < k as min(x, k - 1) == x.
  auto below = [](__m128i x, char k) { return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(k - 1)), x); };
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter = below(_mm_sub_epi8(lower, _mm_set1_epi8('a')), 26);
  const __m128i digit = below(_mm_sub_epi8(v, _mm_set1_epi8('0')), 10);
  const __m128i dash = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
  const unsigned ok = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash)));
  const unsigned want = (1u << n) - 1;
  if ((ok & want) != want) return false;
  // Upper case at the start and after each hyphen, lower case elsewhere.
  const __m128i upper = _mm_or_si128(_mm_slli_si128(dash, 1), _mm_cvtsi32_si128(0xff));
  const __m128i cased = _mm_xor_si128(lower, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  const __m128i out = _mm_or_si128(_mm_and_si128(letter, cased), _mm_andnot_si128(letter, v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
  return true;
}

}  // namespace tarnisol::platform::http::detail

#endif  // __SSE2__
