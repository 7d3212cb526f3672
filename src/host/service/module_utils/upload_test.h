#pragma once

// Test equipment: one whole upload as a client sends it, and the wand flash
// that uses it, as request payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/proto/proto.h"
#include "utils/crc32c.h"

namespace host::service::testing {

// The BinaryDataHeader0Packet of the image, then its BinaryData0Packet chunks
// of at most chunkSize bytes, the first and the last flagged.
inline std::vector<std::vector<std::uint8_t>> uploadPayloads(std::span<const std::uint8_t> image,
                                                             std::size_t chunkSize) {
    std::uint32_t crc = 0;
    utils::crc32c(crc, image.data(), image.size());
    std::vector<std::vector<std::uint8_t>> payloads(1, std::vector<std::uint8_t>(12));
    EXPECT_TRUE(proto::encodeBinaryDataHeader0Packet(payloads[0], {image.size(), crc}));
    for (std::size_t at = 0; at < image.size(); at += chunkSize) {
        const std::size_t n = std::min(chunkSize, image.size() - at);
        proto::BinaryData0Packet chunk;
        chunk.flags = (at == 0 ? proto::BinaryData0Packet::FlagFirstPacket : 0) |
                      (at + n == image.size() ? proto::BinaryData0Packet::FlagLastPacket : 0);
        chunk.data.assign(image.begin() + at, image.begin() + at + n);
        auto& payload = payloads.emplace_back(proto::BinaryData0Packet::kFixedSize + n);
        EXPECT_TRUE(proto::encodeBinaryData0Packet(payload, chunk));
    }
    return payloads;
}

// A WandFlash0Packet: the glasses' serial, the wand's mapped ID and whether
// the upload (else the built-in image) is to be flashed.
inline std::vector<std::uint8_t> flashPayload(const std::string& serial, std::uint8_t mappedId, bool uploaded) {
    proto::WandFlash0Packet packet;
    proto::setText(packet.serial, serial);
    packet.mappedId = mappedId;
    packet.useUploadedBinary = uploaded ? 1 : 0;
    std::vector<std::uint8_t> payload(proto::kWireSize<proto::WandFlash0Packet>);
    EXPECT_TRUE(proto::encodeWandFlash0Packet(payload, packet));
    return payload;
}

}  // namespace host::service::testing
