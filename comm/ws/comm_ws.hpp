#pragma once
// Both WebSocket transports, for code that uses the client and the server.

#include "comm/ws/ws_client.hpp"
#include "comm/ws/ws_server.hpp"
