/*
 * Turns device arrivals and removals into a sorted set of known devices, then into a packet-ready
 * list that serves both replies and broadcasts. onDeviceEvent changes the set, has rebuildList
 * copy it into the list and asks for a broadcast; writeList later encodes the list for
 * getBroadcast and handleRequest alike. The set and the list have a lock each, so a client's
 * request doesn't wait for event handling. A placeholder sent through the context comes back into
 * onDeviceEvent as an ordinary event.
 */
#include "host/service/builtin/plugdetect.h"

#include <algorithm>
#include <optional>

#include "host/service/error.h"
#include "logg/log.h"

namespace host::service {

std::shared_ptr<PlugDetectModule> makePlugDetectModule() { return std::make_shared<PlugDetectModule>(); }

// Sets just the serial and the kind, so the same serial gives the same set entry when the
// placeholder is announced and when it is looked up for removal.
usb::UsbDeviceId PlugDetectModule::placeholderFor(const std::string& serial) {
    usb::UsbDeviceId id;
    id.serial = serial;
    id.kind = usb::DeviceKind::HmdBooting;
    return id;
}

core::Result<> PlugDetectModule::init(const ModuleContext& context) {
    context_ = context;
    return {};
}

void PlugDetectModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    if (device.kind == usb::DeviceKind::Unknown) return;

    if (event == DeviceEvent::Arrival) {
        std::optional<usb::UsbDeviceId> placeholder;
        {
            std::lock_guard lock(knownLock_);
            // A repeated arrival stops here, with no rebuild and no broadcast.
            if (!known_.insert(device).second) return;
            // Without this test a placeholder's own arrival would find the entry inserted just
            // above and remove it at once.
            if (device.kind != usb::DeviceKind::HmdBooting) {
                // The one listed, whose serial may differ from this one in letter case.
                if (auto it = known_.find(placeholderFor(device.serial)); it != known_.end()) placeholder = *it;
            }
        }
        // The placeholder's removal reaches every module (this one too) before the
        // running glasses' arrival does.
        if (placeholder) context_.notifyDeviceEvent(*placeholder, DeviceEvent::Removal);
    } else {
        {
            std::lock_guard lock(knownLock_);
            // A removal of a device that isn't listed changes nothing, so nothing is broadcast.
            if (known_.erase(device) == 0) return;
        }
        if (device.kind == usb::DeviceKind::HmdBootloader) {
            if (auto manager = context_.getLifecycleManager()) {
                const auto booting = manager->checkBootStatus(utils::string::FixedSizeString<32>(device.serial));
                if (booting) {
                    context_.notifyDeviceEvent(placeholderFor(device.serial), DeviceEvent::Arrival);
                } else if (!is(booting.error(), Error::DeviceNotFound)) {
                    // Logged, but not fatal: the bootloader is already out of the set, so the list
                    // is still rebuilt without a placeholder.
                    logg::logAndReturnError(LOGG_HERE, booting.error(), "Failed to check boot status");
                }
            }
        }
    }
    rebuildList();
    context_.requestBroadcast();
}

void PlugDetectModule::rebuildList() {
    std::vector<proto::ConnectedDevice> list;
    {
        std::lock_guard lock(knownLock_);
        for (const auto& id : known_) {
            proto::ConnectedDevice entry;
            entry.type = static_cast<std::uint8_t>(id.kind);
            proto::setText(entry.id, id.serial);
            proto::setText(entry.path, id.path);
            list.push_back(entry);
        }
    }
    // Taken after knownLock_ is released, so the two are never nested here. The old entries end up
    // in the local vector and are freed after this lock is let go.
    std::lock_guard lock(listLock_);
    connected_.swap(list);
}

core::Result<> PlugDetectModule::writeList(OutBuffer& out) {
    proto::GetConnectedDevices0Packet packet;
    {
        std::lock_guard lock(listLock_);
        // Limited before the cast, since 256 devices cast to a byte would count as 0. Devices past
        // the limit are left out.
        packet.count = static_cast<std::uint8_t>(std::min(connected_.size(), proto::kMaxConnectedDevices));
        std::copy_n(connected_.begin(), packet.count, packet.devices.begin());
    }
    auto written = proto::encodeGetConnectedDevices0Packet({out.data, out.length}, packet);
    if (!written) return written.error();
    out.length = static_cast<std::uint32_t>(*written);
    return {};
}

core::Result<std::uint16_t> PlugDetectModule::getBroadcast(OutBuffer& out) {
    if (auto r = writeList(out); !r) return r.error();
    return proto::kGetConnectedDevices;
}

core::Result<> PlugDetectModule::handleRequest(const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t,
                                               std::uint16_t requestId, InBuffer, OutBuffer& reply) {
    if (requestId != proto::kGetConnectedDevices) return std::make_error_code(std::errc::invalid_argument);
    return writeList(reply);
}

}  // namespace host::service
