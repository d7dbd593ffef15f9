// The structured logging component of the ingest framework: the leveled
// logger with RFC 5424 and raw lines, its writers and relays, the key/value
// logger and the bridge to the logging facade, and the operating-system
// information line.
#pragma once

#include "ingest/log/kv_logger.hpp"
#include "ingest/log/lines.hpp"
#include "ingest/log/logger.hpp"
#include "ingest/log/os_info.hpp"
#include "ingest/log/param.hpp"
#include "ingest/log/writer.hpp"
