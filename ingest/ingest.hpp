// The ingest library: the tag-name rule, the random sources, link writers,
// human-readable sizes, the handshake records, the protocol's wire format,
// both ends of a link (entry writer and entry reader), the ingest connection,
// the link set-up, the entry ring and the multiplexer.
#pragma once

#include "ingest/auth.hpp"
#include "ingest/entry_buffer.hpp"
#include "ingest/entry_reader.hpp"
#include "ingest/entry_writer.hpp"
#include "ingest/human.hpp"
#include "ingest/ingest_connection.hpp"
#include "ingest/link_setup.hpp"
#include "ingest/links.hpp"
#include "ingest/muxer.hpp"
#include "ingest/rand.hpp"
#include "ingest/tags.hpp"
#include "ingest/wire.hpp"
