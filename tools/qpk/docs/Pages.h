#pragma once

// What the manual pages carry beyond the command table: qpk(1)'s own text,
// and for each command its files, examples and related pages.

#include <vector>

#include "Manual.h"

namespace qpk::docs {

// The notes of every page, keyed by command name ("" for qpk(1)). A command
// without notes fails the generator, so that no page goes out without
// examples; notes for a command the table does not hold are left unused.
const std::vector<PageNotes>& AllNotes();

}  // namespace qpk::docs
