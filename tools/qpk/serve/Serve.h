#pragma once

// The `qpk serve` command: per-download packages over HTTP.

#include <ostream>
#include <vector>

#include "Options.h"

namespace qpk {

extern const char* const kServeHelp;

// The options `qpk serve` takes.
std::vector<OptionDef> ServeOptions();

// Loads the keys, packages, pictures and icons the arguments (or the
// configuration file they name) give, prints "qpk serve: listening on
// ADDR:PORT" to out for each address and serves until SIGTERM or SIGINT
// (see RunServer); operator lines go to err. Returns 0 once stopped. Raises
// UsageError for bad arguments and std::runtime_error for a configuration or
// file that cannot be loaded, or an address not bound.
int RunServe(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace qpk
