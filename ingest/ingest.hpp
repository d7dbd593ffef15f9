// The ingest library: the tag-name rule, the random sources, link writers,
// human-readable sizes, the handshake records, the protocol's wire format,
// the entry ring and the multiplexer.
#pragma once

#include "ingest/auth.hpp"
#include "ingest/entry_buffer.hpp"
#include "ingest/human.hpp"
#include "ingest/links.hpp"
#include "ingest/muxer.hpp"
#include "ingest/rand.hpp"
#include "ingest/tags.hpp"
#include "ingest/wire.hpp"
