// Tag names: which texts may name the tag an entry is filed under, and how an
// arbitrary text is turned into such a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::ingest {

// The longest valid name, in bytes (counted after trimming).
inline constexpr int64_t MAX_TAG_LENGTH = 4096;

extern platform::Error ErrEmptyTag;         // "Tag name is empty"
extern platform::Error ErrOversizedTag;     // "Tag name is too long"
extern platform::Error ErrForbiddenTag;     // "Forbidden character in tag"
extern platform::Error ErrBadTagCharacter;  // "Bad tag remap character"

// A published list of characters that are unwelcome in tag names. Neither
// CheckTag nor RemapTag consults it: their own rule (isBadTagChar) allows
// '@', '#' and '+' and refuses '~', '/', U+00B4 and the curly quotes.
extern const std::string_view FORBIDDEN_TAG_SET;

// Whether the code point may not appear in a tag name: not printable (letters,
// marks, numbers, punctuation, symbols or U+0020), a control character, white
// space, or one of 31 refused characters.
bool isBadTagChar(int32_t r);

// No error when `name`, with white space at both ends removed for the test,
// is a valid tag name. The name is not changed. Bytes that are not valid
// UTF-8 count as U+FFFD, one per byte, which is allowed.
platform::Error CheckTag(std::string_view name);

// The trimmed name with every refused character replaced by `replacement`;
// invalid UTF-8 bytes come out as U+FFFD. The result's length is not tested
// again.
platform::Result<std::string> RemapTag(std::string_view name, int32_t replacement);

}  // namespace tarnisol::ingest
