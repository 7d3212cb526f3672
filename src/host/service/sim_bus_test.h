#pragma once

// Test equipment: a device module on a simulated bus.
#include <memory>

#include "host/service/module.h"
#include "sim/usb/bus.h"

namespace host::service::testing {

// Delivers the bus's devices to the module as the service does: those present
// as arrivals first, then every arrival and removal in order, on the bus's
// thread. Returns a context whose transport is the bus; the caller adds what
// else its module uses. The observer stays until the caller resets it.
inline ModuleContext deliverBusEvents(const std::shared_ptr<sim::usb::SimBus>& bus, ServiceModule& module) {
    for (const auto& id : bus->watch([&module](const sim::usb::PlugEvent& e) {
             module.onDeviceEvent(e.id, e.kind == sim::usb::PlugEvent::Kind::Arrival ? DeviceEvent::Arrival
                                                                                    : DeviceEvent::Removal);
         })) {
        module.onDeviceEvent(id, DeviceEvent::Arrival);
    }
    ModuleContext context;
    context.getUsbTransport = [bus] { return std::static_pointer_cast<usb::Transport>(bus); };
    return context;
}

}  // namespace host::service::testing
