#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qpk {

std::runtime_error SystemFailure(const char* what, const std::string& path, int error) {
    return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

namespace {

constexpr const char* kTemporaryName = ".qpk-XXXXXX";

// The folder part of path, with its final slash; "" for a bare name.
std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

Descriptor::~Descriptor() { Close(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int Descriptor::Close() {
    if (fd_ < 0) return 0;
    const int result = close(fd_);
    fd_ = -1;
    return result;
}

InputFile::InputFile(const std::string& path)
    : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    if (!fd_.Valid()) throw SystemFailure("cannot open", path);
    Settle();
}

InputFile::InputFile(Descriptor descriptor, const std::string& name) : path_(name), fd_(std::move(descriptor)) {
    if (!fd_.Valid()) throw std::runtime_error("cannot open " + name + ": no descriptor");
    Settle();
}

void InputFile::Settle() {
    const std::string& name = path_;
    struct stat info = {};
    if (fstat(fd_.Get(), &info) != 0) throw SystemFailure("cannot open", name);
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file: " + name);
    // Reads of a regular file do not block anyway; clear the flag all the same.
    fcntl(fd_.Get(), F_SETFL, fcntl(fd_.Get(), F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(info.st_size);
    mode_ = info.st_mode & 07777;
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd_.Get(), out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void Output::Append(InputFile& source, std::uint64_t offset, std::uint64_t size) {
    CopyRange(source, offset, size, *this);
}

void Output::Commit() {
    Prepare();
    Publish();
}

namespace {

// One of the process's standard streams.
class StreamOutput : public Output {
public:
    StreamOutput(std::ostream& stream, const char* name) : stream_(stream), name_(name) {}

    void Write(const std::uint8_t* data, std::size_t size) override {
        stream_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        Check();
    }
    void Prepare() override {
        stream_.flush();
        Check();
    }

private:
    void Check() const {
        if (!stream_) throw std::runtime_error(std::string("cannot write to ") + name_);
    }

    std::ostream& stream_;
    const char* name_;
};

// Writes all size bytes to fd. Raises std::runtime_error naming path.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw SystemFailure("cannot write", path);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// A character device or a FIFO, written through.
class WriteThroughOutput : public Output {
public:
    explicit WriteThroughOutput(const std::string& path)
        : path_(path), fd_(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)) {
        // Opening a FIFO waits for its reader, as a shell does.
        if (!fd_.Valid()) throw SystemFailure("cannot create", path);
        // What was opened is what was looked at, not a file put there since:
        // opening without O_TRUNC has changed nothing yet.
        struct stat info = {};
        if (fstat(fd_.Get(), &info) != 0 || !(S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)))
            throw std::runtime_error("cannot write " + path + ": it changed while it was opened");
    }

    void Write(const std::uint8_t* data, std::size_t size) override { WriteAll(fd_.Get(), data, size, path_); }
    void Prepare() override {}

private:
    std::string path_;
    Descriptor fd_;
};

// A regular file, written under a temporary name and renamed into place.
class StagedOutput : public Output {
public:
    // existing: the file now at path, if any, whose mode, owner and group the
    // new one keeps.
    StagedOutput(const std::string& path, const struct stat* existing, mode_t newMode) : path_(path) {
        if (existing != nullptr) {
            mode_ = existing->st_mode & 07777;
            keepOwner_ = existing->st_uid != geteuid() || existing->st_gid != getegid();
            owner_ = existing->st_uid;
            group_ = existing->st_gid;
        } else {
            mode_ = newMode & 0777 & ~CurrentUmask();
        }
        std::string name = FolderOf(path) + kTemporaryName;
        fd_ = Descriptor(mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.Valid()) throw SystemFailure("cannot create", path);
        temporary_ = name;
    }

    ~StagedOutput() override {
        if (!published_) {
            fd_.Close();
            unlink(temporary_.c_str());
        }
    }

    void Write(const std::uint8_t* data, std::size_t size) override { WriteAll(fd_.Get(), data, size, path_); }

    void Append(InputFile& source, std::uint64_t offset, std::uint64_t size) override {
        // The kernel copies between regular files without a round trip
        // through this process.
        loff_t from = static_cast<loff_t>(offset);
        while (size > 0) {
            const ssize_t copied = copy_file_range(source.Get(), &from, fd_.Get(), nullptr,
                                                   static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 30)), 0);
            if (copied < 0 && errno == EINTR) continue;
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
            if (copied < 0) throw SystemFailure("cannot write", path_);
            if (copied == 0) throw std::runtime_error("the input ended early");
            size -= static_cast<std::uint64_t>(copied);
        }
        Output::Append(source, static_cast<std::uint64_t>(from), size);
    }

    void Prepare() override {
        if (prepared_) return;
        // Best effort: another owner can only be kept with the right to give
        // files away.
        if (keepOwner_ && fchown(fd_.Get(), owner_, group_) != 0 && errno != EPERM)
            throw SystemFailure("cannot write", path_);
        if (fchmod(fd_.Get(), mode_) != 0) throw SystemFailure("cannot write", path_);
        if (fsync(fd_.Get()) != 0) throw SystemFailure("cannot write", path_);
        if (fd_.Close() != 0) throw SystemFailure("cannot write", path_);
        prepared_ = true;
    }

    void Publish() override {
        if (published_) return;
        if (!prepared_) throw std::logic_error("an output was published before it was prepared");
        // rename() replaces whatever is at the path then, a link put there
        // meanwhile included, and follows nothing.
        if (rename(temporary_.c_str(), path_.c_str()) != 0) throw SystemFailure("cannot create", path_);
        published_ = true;
        const std::string folder = FolderOf(path_);
        const Descriptor directory(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.Valid() || fsync(directory.Get()) != 0) throw SystemFailure("cannot sync the folder of", path_);
    }

private:
    std::string path_;
    std::string temporary_;
    Descriptor fd_;
    bool prepared_ = false;
    bool published_ = false;
    mode_t mode_ = 0;
    bool keepOwner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

// True when info is the file that descriptor fd is open on.
bool IsOpenOn(const struct stat& info, int fd) {
    struct stat open = {};
    return info.st_ino != 0 && fstat(fd, &open) == 0 && open.st_dev == info.st_dev && open.st_ino == info.st_ino;
}

}  // namespace

std::unique_ptr<Output> OpenOutput(const std::string& path, StandardStreams standard, mode_t newMode) {
    if (path == "-") return std::make_unique<StreamOutput>(standard.out, "standard output");
    if (path.empty()) throw std::runtime_error("an output name is empty");
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) throw SystemFailure("cannot create", path);
        return std::make_unique<StagedOutput>(path, nullptr, newMode);
    }
    if (S_ISLNK(info.st_mode)) {
        // The kernel follows every link here, the magic ones of /dev/stdout
        // and /proc/self/fd included. A link leads nowhere else: whoever may
        // write its folder would choose what root writes, and replacing the
        // link itself is not what was asked for.
        if (stat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) throw SystemFailure("cannot write", path);
            info = {};  // a link to nothing
        }
        if (IsOpenOn(info, STDOUT_FILENO)) return std::make_unique<StreamOutput>(standard.out, "standard output");
        if (IsOpenOn(info, STDERR_FILENO)) return std::make_unique<StreamOutput>(standard.err, "standard error");
        throw std::runtime_error("cannot write " + path +
                                 ": it is a symbolic link, and not to this process's standard output or error "
                                 "(name the file itself, or - for standard output)");
    }
    if (S_ISDIR(info.st_mode)) throw std::runtime_error("cannot write " + path + ": it is a directory");
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return std::make_unique<WriteThroughOutput>(path);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("cannot write " + path + ": not a regular file, character device or FIFO");
    return std::make_unique<StagedOutput>(path, &info, newMode);
}

void CopyRange(ByteSource& source, std::uint64_t offset, std::uint64_t size, Output& out) {
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size)));
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
        const std::size_t got = source.ReadAt(offset + done, buffer.data(), want);
        if (got != want) throw std::runtime_error("the input ended early");
        out.Write(buffer.data(), got);
        done += got;
    }
}

}  // namespace qpk
