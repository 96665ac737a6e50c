#pragma once

// A connection to the admin listener: /healthz and /metrics.

#include "ServerState.h"

namespace qpk::serve {

// Reads one request from socket, answers it and closes; the admin listener's
// spare descriptors are taken back when it ends.
void StartAdminSession(tcp::socket socket, Shared& shared);

}  // namespace qpk::serve
