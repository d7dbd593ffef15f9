// The ingest library: the tag-name rule, the random sources, link writers,
// human-readable sizes, the handshake records, the protocol's wire format,
// both ends of a link (entry writer and entry reader), the ingest connection,
// the link set-up, the entry ring and the multiplexer.
#pragma once

#include "ingest/entry_buffer.hpp"
#include "ingest/human.hpp"
#include "ingest/link/auth.hpp"
#include "ingest/link/entry_reader.hpp"
#include "ingest/link/entry_writer.hpp"
#include "ingest/link/ingest_connection.hpp"
#include "ingest/link/link_setup.hpp"
#include "ingest/link/links.hpp"
#include "ingest/link/wire.hpp"
#include "ingest/muxer/muxer.hpp"
#include "ingest/rand.hpp"
#include "ingest/tags.hpp"
