// Drives one transfer record with an arbitrary series of upload headers and
// chunks, well-formed and not, and checks after every request that the buffer
// never holds more than the header declared and that a complete upload is
// exactly the declared bytes with the declared CRC-32C.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/service/module_utils/utils.h"
#include "utils/crc32c.h"
#include "utils/fuzz_seeds.h"

namespace {

class SilentLog final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char*, std::size_t) override {}
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        if (n > size) n = size;
        std::vector<std::uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

void check(const host::service::BinaryTransfer& transfer, const std::atomic<bool>& complete) {
    if (!transfer.header) {
        if (!transfer.buffer.empty() || complete) std::abort();
        return;
    }
    if (transfer.buffer.size() > transfer.header->totalSize) std::abort();
    if (complete) {
        std::uint32_t crc = 0;
        utils::crc32c(crc, transfer.buffer.data(), transfer.buffer.size());
        if (transfer.buffer.size() != transfer.header->totalSize || crc != transfer.header->crc) std::abort();
    }
}

}  // namespace

// Inputs are series of (operation, length, bytes) steps; see below.
std::vector<std::vector<std::uint8_t>> utils::fuzzSeeds() {
    return {
        // A header and the whole image as one chunk: a complete upload.
        {0x10, 5, 'i', 'm', 'a', 'g', 'e'},
        // A header, then its image in a first and a last chunk: the four bytes
        // the header's CRC covers are those the two chunk steps carry.
        {0x00, 4, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02},
        // Raw header bytes, then a raw chunk, each of its full length.
        {0x01, 12, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 8, 0x03, 3, 0, 0, 0, 'x', 'y', 'z'},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SilentLog silent;
    static const bool installed = (logg::setLogger(logg::unowned(silent)), true);
    (void)installed;

    using namespace host;
    std::atomic<bool> complete{false};
    service::BinaryTransfer transfer;
    transfer.complete = &complete;
    std::uint8_t reply[8];
    Input in{data, size};
    while (in.size > 0) {
        std::uint32_t length = sizeof reply;
        std::vector<std::uint8_t> payload;
        const std::uint8_t op = in.byte();
        switch (op % 4) {
        case 0: {  // a header whose CRC matches the bytes that follow in the input
            const std::size_t total = in.byte() % 32;
            std::vector<std::uint8_t> image(in.data, in.data + (total < in.size ? total : in.size));
            std::uint32_t crc = 0;
            utils::crc32c(crc, image.data(), image.size());
            payload.resize(proto::kWireSize<proto::BinaryDataHeader0Packet>);
            (void)proto::encodeBinaryDataHeader0Packet(payload, {total, crc});
            (void)service::receiveTransferHeader(transfer, payload, reply, length);
            if (op & 0x10) {  // and sometimes the whole image as one chunk
                check(transfer, complete);
                proto::BinaryData0Packet chunk;
                chunk.flags = proto::BinaryData0Packet::FlagFirstPacket | proto::BinaryData0Packet::FlagLastPacket;
                chunk.data = in.bytes(image.size());
                payload.resize(proto::BinaryData0Packet::kFixedSize + chunk.data.size());
                (void)proto::encodeBinaryData0Packet(payload, chunk);
                length = sizeof reply;
                (void)service::receiveTransferData(transfer, payload, reply, length);
            }
            break;
        }
        case 1:  // raw header bytes, of any length
            payload = in.bytes(in.byte() % 16);
            (void)service::receiveTransferHeader(transfer, payload, reply, length);
            break;
        case 2: {  // a well-formed chunk
            proto::BinaryData0Packet chunk;
            chunk.flags = in.byte();
            chunk.data = in.bytes(in.byte() % 16);
            payload.resize(proto::BinaryData0Packet::kFixedSize + chunk.data.size());
            (void)proto::encodeBinaryData0Packet(payload, chunk);
            (void)service::receiveTransferData(transfer, payload, reply, length);
            break;
        }
        default:  // raw chunk bytes, of any length
            payload = in.bytes(in.byte() % 24);
            (void)service::receiveTransferData(transfer, payload, reply, length);
            break;
        }
        check(transfer, complete);
    }
    return 0;
}
