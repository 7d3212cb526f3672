#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "ostrivel/client/service_client.h"

// Sends a firmware file to the service before the request that uses it: one
// header request, then the bytes in chunks, each answered by a reply code.
namespace ostrivel {

struct Uploaded {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;  // CRC-32C of the bytes
};

// A nonzero reply code comes back as a "service protocol" error. File errors
// come back unlogged; a file larger than the service accepts is refused as
// Overflow before it is read, as the service would refuse its header.
core::Result<Uploaded> uploadFile(client::ServiceClient& client, std::uint16_t headerId, std::uint16_t dataId,
                                  const std::string& path);
// The CRC-32C of the bytes once they are all accepted.
core::Result<std::uint32_t> uploadBinaryData(client::ServiceClient& client, std::uint16_t headerId,
                                             std::uint16_t dataId, const std::uint8_t* bytes, std::size_t count);

}  // namespace ostrivel
