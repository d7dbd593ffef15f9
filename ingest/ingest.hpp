// The ingest library: the tag-name rule, the random sources, link writers,
// human-readable sizes, the handshake records and the protocol's wire format.
#pragma once

#include "ingest/auth.hpp"
#include "ingest/human.hpp"
#include "ingest/links.hpp"
#include "ingest/rand.hpp"
#include "ingest/tags.hpp"
#include "ingest/wire.hpp"
