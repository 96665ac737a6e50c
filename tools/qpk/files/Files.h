#pragma once

// POSIX file access for the package tool: a read source, and outputs that
// appear under their name only when complete.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "ByteSource.h"

namespace qpk {

// The failure of a system call on path: "what path: the system's description
// of error". Nothing is allocated before error is read, so errno is the one
// the failed call left.
std::runtime_error SystemFailure(const char* what, const std::string& path, int error = errno);

// Owner of one file descriptor; closes it when destroyed. Move-only.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes now; returns close()'s result (0 when there was nothing to close).
    int Close();

private:
    int fd_ = -1;
};

// A regular file opened for reading. Opening never blocks: a FIFO or a device
// is refused before anything is read from it.
class InputFile : public ByteSource {
public:
    // Raises std::runtime_error when the file cannot be opened or is not a
    // regular file.
    explicit InputFile(const std::string& path);
    // A regular file already open: descriptor, taken over; name stands for it
    // in messages. Raises std::runtime_error when descriptor is not open or
    // not a regular file.
    InputFile(Descriptor descriptor, const std::string& name);

    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override;
    std::uint64_t Size() const { return size_; }
    const std::string& Path() const { return path_; }
    int Get() const { return fd_.Get(); }
    // Permission bits of the file.
    mode_t Mode() const { return mode_; }

private:
    // Takes the size and mode of the open file. Raises std::runtime_error
    // when it is not a regular file.
    void Settle();

    std::string path_;
    Descriptor fd_;
    std::uint64_t size_ = 0;
    mode_t mode_ = 0;
};

// Where a command writes a file's bytes. OpenOutput chooses the kind from
// what is at the path; a staged output that is never published is removed.
class Output {
public:
    virtual ~Output() = default;
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Appends bytes. Raises std::runtime_error when the write fails.
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
    // Appends [offset, offset + size) of source, in the kernel where it can.
    // Raises std::runtime_error when the source ends early or a write fails.
    virtual void Append(InputFile& source, std::uint64_t offset, std::uint64_t size);
    // Finishes everything but the rename: flushes a stream, or gives a staged
    // file its mode, syncs it to disk and closes it. Raises std::runtime_error.
    virtual void Prepare() = 0;
    // Renames a prepared staged file onto its path and syncs the folder; does
    // nothing for the others. Raises std::runtime_error.
    virtual void Publish() {}
    // Prepare, then Publish.
    void Commit();
};

// The process's standard streams as the command sees them.
struct StandardStreams {
    std::ostream& out;
    std::ostream& err;
};

// Opens the output for path. What is there decides how it is written:
// - "-", or a symbolic link to the file this process's standard output (or
//   error) is open on (/dev/stdout, /dev/stderr): that stream;
// - a character device or a FIFO named itself: written through, as a shell
//   redirection does (opening a FIFO waits for its reader);
// - a regular file, or nothing yet: written under a short temporary name in
//   the same folder and renamed onto the path only when complete, so that the
//   path holds the old file or the whole new one. An existing file keeps its
//   permission bits (and, where the system permits, its owner and group); a
//   new one takes newMode less the umask;
// - any other symbolic link (to a file, a device, a FIFO, or nothing), a
//   directory, a block device or a socket: refused. These commands run as
//   root: a link planted in a shared folder must not choose what root writes.
// Raises std::runtime_error when the path is refused or cannot be created.
std::unique_ptr<Output> OpenOutput(const std::string& path, StandardStreams standard, mode_t newMode);

// Copies [offset, offset + size) of source to out in 1 MiB pieces. Raises
// std::runtime_error when the source ends early.
void CopyRange(ByteSource& source, std::uint64_t offset, std::uint64_t size, Output& out);

}  // namespace qpk
