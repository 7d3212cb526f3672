#include "host/service/bootloader/bootloader_module.h"

#include <algorithm>

#include "hmd/client/usb_qv_bootloader_interface.h"
#include "host/proto/request_ids.h"
#include "host/service/error.h"
#include "logg/log.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/string/compare.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

using proto::BootConfigFlags;
using proto::ServiceErrorCodes;
namespace storage = utils::persistent_storage;

constexpr std::int64_t kArrivalPull = 10'000'000'000;  // ns

core::Result<> replyCode(ServiceErrorCodes code, OutBuffer& reply) {
    return proto::encodeSimpleData0Packet(code, reply.data, reply.length);
}

bool sameClient(const ClientInfo& a, const ClientInfo& b) { return a.valid == b.valid && a.id == b.id; }

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return utils::string::caseInsensitiveCompare(a, b) < 0;
}

std::shared_ptr<BootloaderModule> makeBootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule) {
    return std::make_shared<BootloaderModule>(std::move(ctlModule));
}

BootloaderModule::BootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule)
    : ctlModule_(std::move(ctlModule)), bootConfig_(defaultBootConfig()) {}

// The core terminates every module it loaded; a worker still running here
// would outlive the state it uses.
BootloaderModule::~BootloaderModule() { (void)terminate(); }

BootloaderModule::ConfigPtr BootloaderModule::defaultBootConfig() {
    static const ConfigPtr defaults = std::make_shared<const BootConfiguration>();
    return defaults;
}

BootloaderModule::ConfigPtr BootloaderModule::bootConfig() const {
    std::lock_guard lock(stateMutex_);
    return bootConfig_;
}

std::vector<std::uint16_t> BootloaderModule::requestIds() const {
    return {proto::kGetBootloaderStatus, proto::kBootFirmware, proto::kBootBinaryHeader, proto::kBootBinaryData,
            proto::kSetBootConfig};
}

core::Result<> BootloaderModule::init(const ModuleContext& context) {
    moduleContext_ = context;
    if (moduleContext_.setLifecycleManager) {
        // Shares ownership with the module: the core may keep the manager as long as it likes.
        moduleContext_.setLifecycleManager(
            std::shared_ptr<LifecycleManager>(shared_from_this(), static_cast<LifecycleManager*>(this)));
    }
    {
        std::lock_guard lock(stateMutex_);
        bootConfig_ = defaultBootConfig();
    }
    {
        std::lock_guard lock(workerMutex_);
        events_ = 0;
    }
    worker_ = std::thread([this] { workerLoop(); });
    return {};
}

core::Result<> BootloaderModule::terminate() {
    if (!worker_.joinable()) return std::make_error_code(std::errc::state_not_recoverable);
    wakeWorker(kEventStop);
    worker_.join();
    return {};
}

core::Result<> BootloaderModule::initialSettings(storage::PersistentStorage& store) {
    static constexpr std::pair<const char*, const char*> kDefaults[] = {
        {"wand.firmware.binary.*", "wand-firmware.bin"},
        {"hmd.firmware.binary.v1.*", "hmd-firmware"},
        {"hmd.firmware.binary.v6.*", "hmd-firmware"},
    };
    for (const auto& [key, value] : kDefaults) {
        if (auto stored = store.set(key, std::string(value), storage::WriteMode::Deferred); !stored)
            return logg::logAndReturnErrorFmt(LOGG_HERE, stored, "Failed to store default '{}'", key);
    }
    return {};
}

void BootloaderModule::wakeWorker(std::uint32_t events) {
    {
        std::lock_guard lock(workerMutex_);
        events_ |= events;
    }
    workerCv_.notify_one();
}

void BootloaderModule::workerLoop() {
    while (true) {
        std::uint32_t taken = 0;
        {
            std::unique_lock lock(workerMutex_);
            workerCv_.wait(lock, [&] { return events_ != 0; });
            taken = std::exchange(events_, 0);
        }
        if (taken & kEventStop) return;
        // The other events are the boot flow's: it syncs the open bootloader
        // interfaces, boots, takes over new configurations and closes boot windows.
    }
}

core::Result<> BootloaderModule::writeStatusList(OutBuffer& out) {
    proto::GetBootloaderStatus0Packet packet;
    {
        std::lock_guard lock(stateMutex_);
        std::size_t n = statuses_.size();
        if (n > kMaxListed) {
            logg::logWarning("More than 4 ({}) bootloaders present - status output truncated", n);
            n = kMaxListed;
        }
        auto it = statuses_.begin();
        for (std::size_t i = 0; i < n; ++i, ++it) {
            auto& entry = packet.statuses[i];
            entry.status = it->second.status;
            entry.errorCode = it->second.errorCode;
            proto::setText(entry.serial, it->first);
        }
        packet.count = static_cast<std::uint8_t>(n);
    }
    auto written = proto::encodeGetBootloaderStatus0Packet({out.data, out.length}, packet);
    if (!written) return written.error();
    out.length = static_cast<std::uint32_t>(*written);
    return {};
}

core::Result<std::uint16_t> BootloaderModule::getBroadcast(OutBuffer& out) {
    if (auto written = writeStatusList(out); !written) return written.error();
    return proto::kGetBootloaderStatus;
}

core::Result<> BootloaderModule::handleRequest(const ClientInfo& client, const proto::ProtocolVersion&, std::uint8_t,
                                               std::uint16_t requestId, InBuffer request, OutBuffer& reply) {
    switch (requestId) {
    case proto::kGetBootloaderStatus: return writeStatusList(reply);
    case proto::kBootFirmware: return requestManualBoot(request, reply);
    case proto::kBootBinaryHeader: return receiveBootBinaryHeader(client, request, reply);
    case proto::kBootBinaryData: return receiveBootBinaryData(client, request, reply);
    case proto::kSetBootConfig: return setBootConfig(client, request, reply);
    default: return Error::ModuleDeclinedToOutput;
    }
}

core::Result<> BootloaderModule::requestManualBoot(InBuffer request, OutBuffer& reply) {
    proto::GenericSerial0Packet packet;
    if (auto decoded = proto::decodeGenericSerial0Packet({request.data, request.size}, packet); !decoded)
        return decoded.error();
    {
        std::lock_guard lock(stateMutex_);
        manualBootRequests_.insert(proto::getText(packet.serial).str());
    }
    wakeWorker(kEventSync);
    return replyCode(ServiceErrorCodes::Success, reply);
}

core::Result<> BootloaderModule::receiveBootBinaryHeader(const ClientInfo& client, InBuffer request,
                                                         OutBuffer& reply) {
    // Replaced before the header is looked at: even a refused header ends the
    // client's earlier upload.
    auto upload = std::make_shared<BootConfiguration>();
    {
        std::lock_guard lock(stateMutex_);
        clientUploads_[client] = upload;
    }
    return receiveTransferHeader(upload->transfer, {request.data, request.size}, reply.data, reply.length);
}

core::Result<> BootloaderModule::receiveBootBinaryData(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    std::shared_ptr<BootConfiguration> upload;
    {
        std::lock_guard lock(stateMutex_);
        auto it = clientUploads_.find(client);
        if (it == clientUploads_.end()) return replyCode(ServiceErrorCodes::InvalidState, reply);
        upload = it->second;
    }
    // Only this client's connection thread reaches its record, one request at a time.
    return receiveTransferData(upload->transfer, {request.data, request.size}, reply.data, reply.length);
}

core::Result<> BootloaderModule::setBootConfig(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    proto::BootConfig0Packet packet;
    if (auto decoded = proto::decodeBootConfig0Packet({request.data, request.size}, packet); !decoded)
        return logg::logAndReturnError(LOGG_HERE, decoded.error(), "Failed to decode packet");
    const auto has = [&](std::uint8_t flag) { return (packet.flags & flag) != 0; };

    std::shared_ptr<BootConfiguration> config;
    {
        std::lock_guard lock(stateMutex_);
        if (auto it = clientUploads_.find(client); it != clientUploads_.end()) {
            // Taken whatever this request's outcome: a retry needs a new upload.
            config = std::move(it->second);
            clientUploads_.erase(it);
        } else if (has(BootConfigFlags::UseUploadedBinary)) {
            return replyCode(ServiceErrorCodes::InvalidState, reply);
        }
    }
    if (!config) config = std::make_shared<BootConfiguration>();
    config->owner = client;

    if (has(BootConfigFlags::ManualBoot)) {
        config->manualBoot = 1;
        logg::logDebug("Boot mode set to manual");
    } else {
        config->manualBoot = 0;
        logg::logDebug("Boot mode set to automatic");
    }

    if (has(BootConfigFlags::ApiOverride)) {
        config->overrideMajor = packet.major;
        config->overrideMinor = packet.minor;
        config->overridePatch = packet.patch;
        config->firmwareSource = FirmwareSource::ApiOverride;
    } else if (has(BootConfigFlags::UseUploadedBinary)) {
        const BinaryTransfer& transfer = config->transfer;
        // Only a finished upload is an image: one whose last chunk arrived with
        // the right CRC and filled the declared size. A partial one would boot
        // truncated firmware.
        const bool whole = transfer.header && config->transferComplete.load() &&
                           transfer.buffer.size() == transfer.header->totalSize;
        if (!whole || packet.binarySize != transfer.buffer.size())
            return replyCode(ServiceErrorCodes::SizeMismatch, reply);
        if (packet.binaryCrc != transfer.header->crc) return replyCode(ServiceErrorCodes::CrcMismatch, reply);
        config->firmwareSource = FirmwareSource::BinaryOverride;
    } else {
        config->firmwareSource = FirmwareSource::BuiltIn;
    }

    config->speedErrorOverride = has(BootConfigFlags::BootAnyway) ? 1u : 0u;
    logg::logDebug("Speed error override flags : [{} ]", config->speedErrorOverride ? " BOOT-ANYWAY" : "");

    {
        std::lock_guard lock(stateMutex_);
        if (bootConfig_->owner.valid && !sameClient(bootConfig_->owner, client))
            return replyCode(ServiceErrorCodes::BootConfigAlreadyLocked, reply);
        bootConfig_ = std::move(config);
    }
    wakeWorker(kEventConfigChanged);
    return replyCode(ServiceErrorCodes::Success, reply);
}

void BootloaderModule::onClientEvent(const ClientInfo& client, const ClientEvent& event) {
    if (event == ClientEvent::Disconnected) releaseClient(client);
}

void BootloaderModule::releaseClient(const ClientInfo& client) {
    std::lock_guard lock(stateMutex_);
    if (bootConfig_->owner.valid == client.valid && bootConfig_->owner.id == client.id &&
        bootConfig_ != defaultBootConfig()) {
        logg::logInfo("Client responsible for boot config disconnected - Returning to defaults");
        bootConfig_ = std::make_shared<const BootConfiguration>();
    }
    clientUploads_.erase(client);
    // Every departure, owner or not: the worker re-reads the configuration.
    wakeWorker(kEventConfigChanged);
}

void BootloaderModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    if (device.kind != usb::DeviceKind::HmdBooting && event == DeviceEvent::Arrival) {
        // Any real device with the serial of booting glasses means they came back:
        // their boot window closes at the worker's next deadline check.
        {
            std::lock_guard lock(deadlineMutex_);
            if (auto it = bootDeadlines_.find(device.serial); it != bootDeadlines_.end()) it->second -= kArrivalPull;
        }
        wakeWorker(kEventDeadline);
    }
    if (device.kind != usb::DeviceKind::HmdBootloader) return;
    {
        std::lock_guard lock(stateMutex_);
        if (event == DeviceEvent::Arrival) {
            presentBootloaders_.insert(device.serial);
            statuses_[device.serial] = {1, 0};
        } else {
            presentBootloaders_.erase(device.serial);
            failedBoots_.erase(device.serial);
            statuses_.erase(device.serial);
        }
        if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
    }
    wakeWorker(kEventSync);
}

core::Result<> BootloaderModule::ensureCompatible(const std::string&, const std::string&) { return {}; }

core::Result<> BootloaderModule::checkBootStatus(utils::string::FixedSizeString<32> serial) {
    std::lock_guard lock(deadlineMutex_);
    if (bootDeadlines_.count(serial.str())) return {};
    return Error::DeviceNotFound;
}

}  // namespace host::service
