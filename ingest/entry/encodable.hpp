// Whether an entry's value block can be encoded as it stands, asked before
// a byte of the entry is written: the unchecked adders (EVBlock::Add,
// AddSet, AddEnumeratedValues past the count) can build a block that every
// encoder refuses.
#pragma once

#include "ingest/entry/evblock.hpp"

namespace tarnisol::entry {

// The error the block's encoders would give: past the count or size limit
// (ErrEnumeratedValueBlockInvalidCount, ...InvalidSize), or a value no
// decoder takes (ErrInvalid); none for an empty block. Looks at every value.
Error CheckEncodable(const EVBlock& b);

}  // namespace tarnisol::entry
