// The ingest library: the tag-name rule and the random sources.
#pragma once

#include "ingest/rand.hpp"
#include "ingest/tags.hpp"
