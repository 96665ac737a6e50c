#pragma once

// Lines for systemd's journal. When a stream is the journal (its descriptor is
// the one JOURNAL_STREAM names), a line starts with its syslog priority
// ("<3>", "<4>", "<6>") and carries no time of its own: the journal keeps both.

#include <ostream>
#include <string>

namespace qpk::serve {

enum class Priority { kError, kWarning, kInfo };

// Whether stream is standard output or standard error and that descriptor is
// the journal's stream. Never raises.
bool ToJournal(const std::ostream& stream);

// The priority prefix a line to stream starts with: "<3>", "<4>" or "<6>"
// when stream is the journal, else "".
std::string PriorityPrefix(const std::ostream& stream, Priority priority);

}  // namespace qpk::serve
