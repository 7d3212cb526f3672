#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/linux/unique_fd.h"
#include "host/proto/packet_header.h"
#include "utils/string/fixed_size_string.h"
#include "utils/usb/device_id/device_id.h"

namespace usb {
class Transport;
}
namespace utils::persistent_storage {
class PersistentStorage;
}

namespace host::service {

class ServiceFileProvider;
class UploadBudget;

// What the modules hold for clients, bounded per connection and per local
// user, so that no client can take what the service holds for all: each
// bound protects the other users and the service itself, and refuses the
// client that reaches it with a reply code.
struct ClientLimits {
    // Stream subscriptions of each kind (wand states, sensor data), each a
    // shared-memory pipe and three descriptors.
    std::size_t streamsPerConnection = 8;
    std::size_t streamsPerUser = 16;
    // CTL locks and HMD reservations for serials of glasses that were never
    // connected since the service started: each holds a record and a whole
    // request. Glasses that are or were connected are not counted.
    std::size_t unknownSerialsPerConnection = 4;
};

// A request payload: the bytes after the header.
struct InBuffer {
    const std::uint8_t* data;
    std::uint32_t size;
};

// A reply or broadcast payload area. length holds the capacity on entry; a module
// that writes a payload sets it to the number of bytes written.
struct OutBuffer {
    std::uint8_t* data;
    std::uint32_t& length;
};

// One unicast connection, as modules see it. Ordered by id, which no two
// connections of one core share, so modules can key maps by client.
struct ClientInfo {
    std::uint64_t id = 0;
    bool valid = false;
    // The process at the other end: the only one a handle for this client may
    // go to. -1 when unknown.
    std::int64_t processId = -1;
    // The local user that process runs as: whose share of the service's
    // resources the connection draws on. -1 when unknown.
    std::int64_t userId = -1;
    friend auto operator<=>(const ClientInfo&, const ClientInfo&) = default;
};

enum class ClientEvent : std::uint32_t { Connected = 0, Disconnected = 1 };

// Glasses in any of their states: one pair of glasses by its serial.
inline bool isGlasses(usb::DeviceKind kind) noexcept {
    return kind == usb::DeviceKind::Hmd || kind == usb::DeviceKind::HmdBootloader ||
           kind == usb::DeviceKind::HmdBooting;
}
enum class DeviceEvent : std::uint32_t { Arrival = 0, Removal = 1 };

// Asked by other modules about device lifecycles; implemented by the bootloader
// module and always owned through it.
class LifecycleManager {
public:
    virtual core::Result<> ensureCompatible(const std::string& serial, const std::string& sdkVersion) = 0;
    virtual core::Result<> checkBootStatus(utils::string::FixedSizeString<32> serial) = 0;

protected:
    ~LifecycleManager() = default;
};

// Encodes the payload of a handle reply: (payload area, capacity, the handle's
// value in the client process) -> payload length.
using HandleWriter = std::function<core::Result<std::uint64_t>(std::uint8_t*, std::uint64_t, std::int64_t)>;

// The only way a module reaches the core.
struct ModuleContext {
    std::function<void()> requestBroadcast;
    std::function<void(core::UniqueFd handle, std::int64_t clientProcessId, HandleWriter writer)> requestSendHandle;
    std::function<void(std::shared_ptr<LifecycleManager>)> setLifecycleManager;
    std::function<std::shared_ptr<LifecycleManager>()> getLifecycleManager;
    std::function<std::shared_ptr<utils::persistent_storage::PersistentStorage>()> getPersistentStorage;
    std::function<void(const usb::UsbDeviceId&, const DeviceEvent&)> notifyDeviceEvent;
    std::function<std::shared_ptr<ServiceFileProvider>()> getFileProvider;
    // The transport the device monitor watches: devices the module is told of
    // are opened through it. Null when the service runs without USB access.
    std::function<std::shared_ptr<usb::Transport>()> getUsbTransport;
    // The bounds of what a client may hold; the defaults when empty.
    std::function<ClientLimits()> getClientLimits;
    // The memory all clients' uploads share; uploads are unbounded but by
    // their declared size when empty.
    std::function<std::shared_ptr<UploadBudget>()> getUploadBudget;
};

class ServiceModule : public std::enable_shared_from_this<ServiceModule> {
public:
    virtual ~ServiceModule() = default;
    virtual std::string name() const = 0;
    virtual std::vector<std::uint16_t> requestIds() const = 0;
    virtual core::Result<> init(const ModuleContext& context) = 0;
    virtual core::Result<> terminate() = 0;
    virtual core::Result<> initialSettings(utils::persistent_storage::PersistentStorage&) { return {}; }
    // Returns the broadcast ID; Error::ModuleDeclinedToOutput means nothing to send.
    virtual core::Result<std::uint16_t> getBroadcast(OutBuffer& out) = 0;
    virtual core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version,
                                         std::uint8_t flags, std::uint16_t requestId, InBuffer request,
                                         OutBuffer& reply) = 0;
    virtual void onClientEvent(const ClientInfo& client, const ClientEvent& event) = 0;
    virtual void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) = 0;
};

using ModulePtr = std::shared_ptr<ServiceModule>;

}  // namespace host::service
