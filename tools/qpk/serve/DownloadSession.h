#pragma once

// One download client's connection: its requests, the responses sent with the
// signed bytes straight from the sealed copies, and its access log lines.

#include "ServerState.h"

namespace qpk::serve {

// Serves the connection socket, accepted for a download listener, on the
// event loop the socket belongs to until the client or a stop ends it.
void StartDownloadSession(tcp::socket socket, Shared& shared);

}  // namespace qpk::serve
