#include "ostrivel/upload.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "file_io/file.h"
#include "host/proto/proto.h"
#include "logg/log.h"
#include "ostrivel/client/result.h"
#include "utils/crc32c.h"
#include "utils/pipe/os_pipe_interface.h"

namespace ostrivel {
namespace {

using namespace std::chrono_literals;
namespace proto = host::proto;

constexpr auto kUploadTimeout = 500ms;
// What a chunk may carry: a whole message less its header and the chunk's
// fixed part.
constexpr std::size_t kChunkLimit =
    utils::pipe::kOsPipeMaxMessageSize - proto::PacketHeader::kSize - proto::BinaryData0Packet::kFixedSize;

core::Result<> sendForCode(client::ServiceClient& client, std::uint16_t id, const auto& request) {
    proto::SimpleData0Packet reply{};
    if (auto sent = client.transact(id, request, reply, kUploadTimeout); !sent) return sent.error();
    if (reply.code != 0) return proto::serviceError(reply.code);
    return {};
}

}  // namespace

core::Result<std::uint32_t> uploadBinaryData(client::ServiceClient& client, std::uint16_t headerId,
                                             std::uint16_t dataId, const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0;
    utils::crc32c(crc, bytes, count);
    if (auto sent = sendForCode(client, headerId, proto::BinaryDataHeader0Packet{count, crc}); !sent) {
        // A header is refused as unavailable only when the memory the service
        // keeps for uploads, this user's share or all of it, is taken: not the
        // lock or state conflict that code means elsewhere.
        if (sent.error() == proto::ServiceErrorCodes::Unavailable) {
            return client::ClientError::Unavailable;
        }
        return sent.error();
    }
    proto::BinaryData0Packet chunk;
    chunk.data.reserve(std::min(count, kChunkLimit));
    for (std::size_t offset = 0; offset < count;) {
        const std::size_t length = std::min(kChunkLimit, count - offset);
        chunk.flags = 0;
        if (offset == 0) chunk.flags |= proto::BinaryData0Packet::FlagFirstPacket;
        if (offset + length == count) chunk.flags |= proto::BinaryData0Packet::FlagLastPacket;
        chunk.data.assign(bytes + offset, bytes + offset + length);
        if (auto sent = sendForCode(client, dataId, chunk); !sent) return sent.error();
        offset += length;
    }
    return crc;
}

core::Result<Uploaded> uploadFile(client::ServiceClient& client, std::uint16_t headerId, std::uint16_t dataId,
                                  const std::string& path) {
    auto file = file_io::open(path, file_io::Access::Read, file_io::Disposition::OpenExisting);
    if (!file) return file.error();
    auto size = file_io::size(*file);
    if (!size) return size.error();
    // Refused before a byte is read: a file the service cannot take must not
    // be held in memory whole.
    if (*size > proto::kMaxTransferSize) return proto::ServiceErrorCodes::Overflow;
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(*size));
    } catch (const std::bad_alloc&) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::not_enough_memory),
                                       "Failed to allocate the upload buffer");
    }
    if (auto read = file_io::read(*file, bytes.data(), bytes.size()); !read) return read.error();
    auto crc = uploadBinaryData(client, headerId, dataId, bytes.data(), bytes.size());
    if (!crc) return crc.error();
    return Uploaded{bytes.size(), *crc};
}

}  // namespace ostrivel
