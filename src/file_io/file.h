#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/result.h"
#include "file_io/error.h"

// A thin owner of C buffered streams whose every failure is an error code. No
// operation logs: callers log the code they get back.
namespace file_io {

enum class Access : std::uint32_t { Read = 0, Write = 1, ReadWrite = 2 };

enum class Disposition : std::uint32_t {
    OpenExisting = 0,
    CreateNew = 1,     // fails when the file exists
    CreateAlways = 2,  // creates or truncates
    Append = 3,
};

// Owns one stream, or none. Destroying it closes the stream; moving it leaves
// the source holding none. There is no explicit close.
class File {
public:
    File() noexcept = default;
    explicit File(std::FILE* stream) noexcept : stream_(stream) {}
    File(File&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const noexcept { return stream_ != nullptr; }
    // For the owner's own reads; the stream stays owned by this object.
    std::FILE* stream() const noexcept { return stream_; }
    // Hands the stream to the caller, who closes it; this object holds none.
    [[nodiscard]] std::FILE* release() noexcept {
        std::FILE* stream = stream_;
        stream_ = nullptr;
        return stream;
    }

private:
    std::FILE* stream_ = nullptr;
};

// Opens path (UTF-8, handed to the C runtime unchanged). Read is allowed only
// with OpenExisting; every other unsupported pair fails with
// std::errc::invalid_argument without touching the file system. A failed open
// returns the C error number.
core::Result<File> open(std::string path, Access access, Disposition disposition);

// Writes size bytes in one buffered write. Fewer bytes written is always a
// failure: the C error number, or Error::UnknownIoError when there is none.
core::Result<> write(File& file, const void* data, std::size_t size);

// Reads exactly size bytes. A file that ends first is Error::EndOfFile; a
// stream error its C error number, or Error::UnknownIoError when there is none.
core::Result<> read(File& file, void* data, std::size_t size);

core::Result<> flush(File& file);

// The file's size in bytes; the position is left where it was.
core::Result<std::uint64_t> size(File& file);

// Success while the stream's error indicator is clear; otherwise the C error
// number, or Error::UnknownIoError when that is 0. The indicator is not cleared.
std::error_code errorFromStream(std::FILE* stream) noexcept;

}  // namespace file_io
