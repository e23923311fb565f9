// What the commands' HTTP servers mend in the MCP SDK's streamable-HTTP
// server before they serve (see request_guard.cpp).
#pragma once

#include "runtime/pch.hpp"

namespace launcher {

// Mends, once per process, the two places of the MCP SDK's streamable-HTTP
// server that every command's MCP endpoint goes through:
//  * a request that carries no session id and is no `initialize` is refused
//    with the answer the SDK gives it (status, headers, body), before the SDK
//    makes a session for it: a refused request keeps nothing in the server;
//  * a message whose text cannot be written as UTF-8 (a lone surrogate) is
//    sent with each such character replaced by U+FFFD, so that its request
//    is answered (the SDK would drop the message and leave the client
//    waiting).
// Sessions that clients open are served unchanged.
void guard_requests();

}  // namespace launcher
