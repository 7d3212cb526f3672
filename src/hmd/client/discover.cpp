/*
 * Picks the vendor ID, product ID and interface number out of an InterfaceDescriptor and hands
 * them to the ::usb functions of the same names, returning their results unchanged.
 */
#include "hmd/client/discover.h"

namespace hmd::client {

core::Result<::usb::OsBulkInterface> openByInterfaceName(::usb::Transport& transport,
                                                         const InterfaceDescriptor& descriptor,
                                                         std::string_view serial) {
    // Without the leading ::, usb could resolve to hmd::usb here.
    return ::usb::openByInterfaceName(transport, descriptor.vid, descriptor.pid, descriptor.interfaceNumber, serial);
}

core::Result<std::vector<::usb::OsBulkInterface>> openAllInterfaces(::usb::Transport& transport,
                                                                    const InterfaceDescriptor& descriptor) {
    return ::usb::openAllInterfaces(transport, descriptor.vid, descriptor.pid, descriptor.interfaceNumber);
}

}  // namespace hmd::client
