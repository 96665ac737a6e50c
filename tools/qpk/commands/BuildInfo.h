#pragma once

// What qpk knows of its own build.

namespace qpk {

struct BuildInfo {
    const char* version;  // the project's version, e.g. "1.0.0"
    const char* commit;   // the full commit hash; "" when built from sources without git
    bool dirty;           // tracked files differed from the commit
    const char* date;     // the commit's date, YYYY-MM-DD; "" with no commit
};

// The build this program came from (written at build time).
const BuildInfo& Build();

}  // namespace qpk
