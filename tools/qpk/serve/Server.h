#pragma once

// The HTTP side of `qpk serve`: listeners, connections, request heads,
// responses sent with the signed bytes straight from the file, the admin
// listener (health and metrics), reloads and the orderly stop.

#include <functional>
#include <ostream>

#include "Config.h"

namespace qpk::serve {

// Loads what config names and serves it until SIGTERM or SIGINT. out receives
// "qpk serve: listening on ADDR:PORT" for each listener bound (and
// "qpk serve: admin listening on ADDR:PORT"), and the access log when it goes
// to standard output; log receives the operator's timed lines. SIGHUP loads
// reread()'s configuration: keys, packages, pictures, icons, the link's life
// and the logs' settings, all or nothing; a failed reload is logged and
// changes nothing. On the first SIGTERM or SIGINT the server stops accepting,
// answers /healthz with 503, closes idle connections and lets responses in
// flight finish for up to the drain timeout; a second one closes everything
// at once. Returns once stopped. Raises std::runtime_error when the catalogue
// cannot be loaded or an address not bound.
void RunServer(const ServeConfig& config, const std::function<ServeConfig()>& reread, std::ostream& out,
               std::ostream& log);

}  // namespace qpk::serve
