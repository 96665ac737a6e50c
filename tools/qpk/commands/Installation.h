#pragma once

// Where qpk finds what it was installed with: the bare launcher image lies at
// share/qpk/launcher.exe beside the folder of the program (/usr/bin/qpk takes
// /usr/share/qpk/launcher.exe). A build tree is laid out the same way.

#include <string>

namespace qpk {

// The path of this program's own file, symbolic links resolved. Raises
// std::runtime_error when the system does not tell it.
std::string OwnExecutable();

// The launcher image that belongs to the program at executable (not checked
// for existence).
std::string LauncherBeside(const std::string& executable);

// The launcher image installed with this program, its symbolic links resolved.
// Raises Failure, naming the path looked at, when there is none.
std::string InstalledLauncher();

}  // namespace qpk
