// The structured logging component of the ingest framework.
#pragma once

#include "ingest/log/os_info.hpp"
