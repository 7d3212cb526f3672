/*
 * Turns C stream calls into results that carry error codes. Opening maps access and disposition to
 * a mode string, and the other operations first check that the file holds a stream. Calls that may
 * fail run after errno is set to 0, so a number found afterwards belongs to them, and a failure
 * that left none becomes the module's unknown error. The stream is closed by the owning object
 * when it is destroyed or assigned over.
 */
#include "file_io/file.h"

#include <cerrno>

namespace file_io {
namespace {

std::error_code invalidArgument() noexcept { return std::make_error_code(std::errc::invalid_argument); }

// The C error number of a failed call, or UnknownIoError when the runtime left it 0.
std::error_code ioError(int number) noexcept {
    if (number == 0) return Error::UnknownIoError;
    return {number, std::generic_category()};
}

// The C runtime's mode string for an access and disposition, or none for the
// pairs that are not supported.
const char* modeFor(Access access, Disposition disposition) noexcept {
    // Each switch lists its enumerators without a default; a value cast from outside them falls
    // through to a null return, which open() reports as an invalid argument.
    switch (access) {
    case Access::Read:
        return disposition == Disposition::OpenExisting ? "rb" : nullptr;
    case Access::Write:
        switch (disposition) {
        case Disposition::OpenExisting: return "r+b";
        // The x makes fopen fail when the file exists, with no separate check that another process
        // could slip past.
        case Disposition::CreateNew: return "wbx";
        case Disposition::CreateAlways: return "wb";
        case Disposition::Append: return "ab";
        }
        return nullptr;
    case Access::ReadWrite:
        switch (disposition) {
        case Disposition::OpenExisting: return "r+b";
        case Disposition::CreateNew: return "w+bx";
        case Disposition::CreateAlways: return "w+b";
        case Disposition::Append: return "a+b";
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    // Self-assignment must be skipped, or the stream would be closed and then kept.
    if (this != &other) {
        // The result of fclose is dropped, so a caller who must know that buffered bytes arrived
        // has to flush first.
        if (stream_) std::fclose(stream_);
        stream_ = other.stream_;
        other.stream_ = nullptr;
    }
    return *this;
}

File::~File() {
    if (stream_) std::fclose(stream_);
}

core::Result<File> open(std::string path, Access access, Disposition disposition) {
    const char* mode = modeFor(access, disposition);
    if (!mode) return invalidArgument();
    errno = 0;
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (!stream) return ioError(errno);
    return File(stream);
}

core::Result<> write(File& file, const void* data, std::size_t size) {
    if (!file.isOpen()) return invalidArgument();
    errno = 0;
    const std::size_t written = std::fwrite(data, 1, size, file.stream());
    // A short write is a failure even when the stream shows no error: the
    // caller's data did not all reach the file.
    if (written < size) return ioError(errno);
    return {};
}

core::Result<> read(File& file, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    // A short read is retried until it yields nothing. With 2 bytes left and 4 asked for, the
    // first pass gets 2, the second gets 0 and returns EndOfFile; the 2 bytes are already in the
    // caller's buffer. A size of 0 succeeds without looking at the stream.
    while (done < size) {
        if (!file.isOpen()) return invalidArgument();
        errno = 0;
        const std::size_t got = std::fread(bytes + done, 1, size - done, file.stream());
        done += got;
        if (done < size) {
            if (std::ferror(file.stream())) return ioError(errno);
            if (got == 0) return Error::EndOfFile;
        }
    }
    return {};
}

core::Result<> flush(File& file) {
    if (!file.isOpen()) return invalidArgument();
    errno = 0;
    if (std::fflush(file.stream()) != 0) return ioError(errno);
    return {};
}

core::Result<std::uint64_t> size(File& file) {
    if (!file.isOpen()) return invalidArgument();
    std::FILE* stream = file.stream();
    const auto failed = [] { return ioError(errno); };
    errno = 0;
    const long position = std::ftell(stream);
    if (position < 0) return failed();
    // Seeking also writes out pending buffered data, so bytes written but not yet flushed count
    // towards the size.
    if (std::fseek(stream, 0, SEEK_END) != 0) return failed();
    const long end = std::ftell(stream);
    if (end < 0) return failed();
    // If this step fails, the position is no longer the caller's, and the size is withheld in
    // favour of the error.
    if (std::fseek(stream, position, SEEK_SET) != 0) return failed();
    return static_cast<std::uint64_t>(end);
}

std::error_code errorFromStream(std::FILE* stream) noexcept {
    if (!std::ferror(stream)) return core::successCode();
    // Uses errno as it stands now, so ask right after the failed call, before another one changes
    // it.
    return ioError(errno);
}

}  // namespace file_io
