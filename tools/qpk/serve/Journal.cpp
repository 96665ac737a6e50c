/*
 * Tells whether standard output or standard error is the stream the systemd journal handed over,
 * by comparing the descriptor's device and inode with JOURNAL_STREAM, and if so gives each line
 * sd-daemon's priority prefix; any other stream gets an empty prefix.
 */
#include "Journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <systemd/sd-daemon.h>

namespace qpk::serve {

namespace {

// Whether descriptor fd is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournal(int fd) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    // Both numbers must parse; a value missing either one counts as no journal.
    if (std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
    struct stat status = {};
    return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

}  // namespace

bool ToJournal(const std::ostream& stream) {
    // Checked once: the descriptors stay what they were at the start.
    static const bool standardOutput = IsJournal(STDOUT_FILENO);
    static const bool standardError = IsJournal(STDERR_FILENO);
    if (&stream == &std::cout) return standardOutput;
    if (&stream == &std::cerr) return standardError;
    return false;
}

std::string PriorityPrefix(const std::ostream& stream, Priority priority) {
    if (!ToJournal(stream)) return "";
    // kInfo breaks out to the SD_INFO return below, as would any other value.
    switch (priority) {
    case Priority::kError:
        return SD_ERR;
    case Priority::kWarning:
        return SD_WARNING;
    case Priority::kInfo:
        break;
    }
    return SD_INFO;
}

}  // namespace qpk::serve
