/*
 * Locates the launcher image installed with qpk: it resolves the program's own path and goes from
 * its folder to share/qpk/launcher.exe one level up.
 */
#include "Installation.h"

#include <filesystem>
#include <system_error>

#include "CommandSupport.h"

namespace qpk {

namespace fs = std::filesystem;

std::string OwnExecutable() {
    std::error_code error;
    // Reads the Linux /proc link to the running program's file.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) throw std::runtime_error("cannot find the program's own file: " + error.message());
    return self.string();
}

std::string LauncherBeside(const std::string& executable) {
    const fs::path bin = fs::path(executable).parent_path();
    return (bin.parent_path() / "share" / "qpk" / "launcher.exe").lexically_normal().string();
}

std::string InstalledLauncher() {
    const std::string path = LauncherBeside(OwnExecutable());
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    // canonical fails for a missing path, and is_regular_file also refuses a directory found
    // there.
    if (error || !fs::is_regular_file(real, error))
        throw Failure("no launcher image at " + path + " (where qpk keeps the one installed with it): give --launcher");
    return real.string();
}

}  // namespace qpk
