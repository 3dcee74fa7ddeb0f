#pragma once
// Moved to comm/common; this name stays for code that still includes it.
#include "comm/common/stream_comm.hpp"
