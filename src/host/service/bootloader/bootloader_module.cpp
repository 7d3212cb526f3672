/*
 * Keeps glasses that sit in their bootloader listed, opened and booted, on a single worker thread
 * fed by device events and client requests. Those callers only change shared state under a mutex
 * and set event bits; the worker takes the bits, copies what it needs and then talks to the
 * devices with no lock held. A boot is a loop of paused steps whose progress goes into the status
 * list and asks for a broadcast. Configurations are built up privately, installed as shared
 * read-only objects and kept alive by whoever still uses them. A separate table of deadlines tells
 * the rest of the service which serials count as booting. The worker starts at the end of init and
 * has to be joined by terminate before the module's state goes away.
 */
#include "host/service/bootloader/bootloader_module.h"

#include <algorithm>
#include <utility>

#include "hmd/client/discover.h"
#include "hmd/client/error.h"
#include "hmd/client/usb_qv_bootloader_interface.h"
#include "hmd/firmware/images.h"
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

// As long as kBootWindowNs, so one subtraction moves a deadline back to the moment its boot began.
// A boot begun at 100 s has its deadline at 110 s; an arrival at 104 s pulls it to 100 s, which is
// already past at the next check.
constexpr std::int64_t kArrivalPull = 10'000'000'000;  // ns
// The step state that ends bootDevice with success.
constexpr std::uint64_t kFirmwareValid = 0x3000;
// Never compared with a step's state here; it is the status bootDevice lists when a step fails
// with FirmwareInvalid.
constexpr std::uint64_t kFirmwareInvalid = 0x3001;

// Boot deadlines are always on the real steady clock, even when the options supply another clock
// for the boot steps, because workerLoop turns them back into steady_clock time points to wait on.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Names glasses between leaving the bootloader and coming back. Its kind matters: onDeviceEvent
// changes nothing for an HmdBooting removal, so announcing one does not disturb this module's own
// records.
usb::UsbDeviceId bootingPlaceholder(const std::string& serial) {
    usb::UsbDeviceId id;
    id.serial = serial;
    id.kind = usb::DeviceKind::HmdBooting;
    return id;
}

// A refusal sent this way is an ordinary reply: the handler's result is that of the encoding, and
// the client reads the outcome from the code.
core::Result<> replyCode(ServiceErrorCodes code, OutBuffer& reply) {
    return proto::encodeSimpleData0Packet(code, reply.data, reply.length);
}

bool sameClient(const ClientInfo& a, const ClientInfo& b) { return a.valid == b.valid && a.id == b.id; }

}  // namespace

// Must stay a strict ordering: spellings that compare equal give false both ways round, which is
// what makes a SerialSet hold "ab1" and "AB1" as one entry.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return utils::string::caseInsensitiveCompare(a, b) < 0;
}

// The module has to be owned by a shared_ptr, because init calls shared_from_this to hand itself
// out as lifecycle manager.
std::shared_ptr<BootloaderModule> makeBootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule,
                                                       BootloaderModuleOptions options) {
    return std::make_shared<BootloaderModule>(std::move(ctlModule), std::move(options));
}

// The boot context keeps a pointer to flowMemory_ and, without timing options, a callback holding
// this, so the object must stay at its address for life.
BootloaderModule::BootloaderModule(std::shared_ptr<FirmwareOverrideListener> ctlModule,
                                   BootloaderModuleOptions options)
    : ctlModule_(std::move(ctlModule)), bootConfig_(defaultBootConfig()) {
    bootContext_.memory = &flowMemory_;
    if (options.timing) {
        bootContext_.timing = std::move(*options.timing);
    } else {
        // A stopping service does not sit out the pauses of a boot step.
        bootContext_.timing = {[] { return std::chrono::steady_clock::now(); },
                               [this](std::chrono::steady_clock::duration d) { sleepUnlessStopping(d); }};
    }
}

// The core terminates every module it loaded; a worker still running here
// would outlive the state it uses.
BootloaderModule::~BootloaderModule() { (void)terminate(); }

// One object for the whole process, created on first use. Its address has a meaning: releaseClient
// compares pointers with it to see whether the default is in force.
BootloaderModule::ConfigPtr BootloaderModule::defaultBootConfig() {
    static const ConfigPtr defaults = std::make_shared<const BootConfiguration>();
    return defaults;
}

// Returns a shared reference, so the caller's configuration stays alive and unchanged even if
// another is installed right after the lock is released.
BootloaderModule::ConfigPtr BootloaderModule::bootConfig() const {
    std::lock_guard lock(stateMutex_);
    return bootConfig_;
}

// Keep in step with the switch in handleRequest: an ID listed here without a case there would be
// answered with ModuleDeclinedToOutput.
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
    // Without a transport the module still runs and lists glasses, but discoverInterface fails for
    // each serial, so none is opened or booted.
    transport_ = moduleContext_.getUsbTransport ? moduleContext_.getUsbTransport() : nullptr;
    {
        std::lock_guard lock(workerMutex_);
        // Drops bits left from before this run, so that the new worker starts with nothing
        // pending.
        events_ = 0;
    }
    // Has to come last: the worker reads the context and the transport without a lock. A second
    // init needs a terminate before it, since assigning to a std::thread that is still joinable
    // ends the process.
    worker_ = std::thread([this] { workerLoop(); });
    return {};
}

// Fails with state_not_recoverable when no worker runs, either before init or on a second call;
// the destructor ignores that result. It waits for a boot step in progress to return, though not
// for the pauses between steps under the default timing. Must not be called on the worker itself,
// which would join its own thread.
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
    // Stops at the first failure; defaults set before it remain in the store.
    for (const auto& [key, value] : kDefaults) {
        if (auto stored = store.set(key, std::string(value), storage::WriteMode::Deferred); !stored)
            return logg::logAndReturnErrorFmt(LOGG_HERE, stored, "Failed to store default '{}'", key);
    }
    return {};
}

// Bits set before the worker gets to them merge, so three quick arrivals may cost one sync.
// Setting them under the mutex keeps a wake-up from slipping in between the worker's check and its
// wait. May be called with stateMutex_ held, as releaseClient does.
void BootloaderModule::wakeWorker(std::uint32_t events) {
    {
        std::lock_guard lock(workerMutex_);
        events_ |= events;
    }
    workerCv_.notify_one();
}

// Looks without clearing: the stop bit has to remain for workerLoop, which takes it and returns
// once the running boot has unwound.
bool BootloaderModule::stopRequested() {
    std::lock_guard lock(workerMutex_);
    return (events_ & kEventStop) != 0;
}

// Waking for another event does not shorten the pause, because the predicate looks at the stop bit
// alone and the wait resumes for the time left.
void BootloaderModule::sleepUnlessStopping(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(workerMutex_);
    // Other events stay set for the worker's next wait.
    workerCv_.wait_for(lock, duration, [&] { return (events_ & kEventStop) != 0; });
}

void BootloaderModule::workerLoop() {
    // bootAvailableBootloaders dereferences this, and a sync can come before any configuration
    // event, so it must not start out null.
    workerConfig_ = defaultBootConfig();
    std::optional<std::int64_t> nextDeadline;
    while (true) {
        std::uint32_t taken = 0;
        {
            std::unique_lock lock(workerMutex_);
            const auto woken = [&] { return events_ != 0; };
            if (nextDeadline) {
                // A timeout leaves taken at 0; the pass then does nothing but expire deadlines.
                // The same happens for kEventDeadline, which has no branch of its own and serves
                // to cut this wait short.
                workerCv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*nextDeadline)),
                                     woken);
            } else {
                workerCv_.wait(lock, woken);
            }
            taken = std::exchange(events_, 0);
        }
        // Checked first, so other work taken along with a stop is dropped.
        if (taken & kEventStop) return;
        // Ahead of the sync, so that boots started in this pass are judged by the newest
        // configuration. A configuration change alone starts no boot; it takes effect at the next
        // sync.
        if (taken & kEventConfigChanged) (void)takeBootConfig();
        if (taken & kEventSync) {
            SerialSet wanted;
            SerialSet manual;
            SerialSet departed;
            std::set<std::string> failed;
            {
                // Copies are taken so that opening and booting, which may last a minute per pair,
                // do not block requests and device events. Manual requests and departures are used
                // up by this sync, even a request naming glasses that are not open; presence and
                // failures stay for later ones.
                std::lock_guard lock(stateMutex_);
                wanted = presentBootloaders_;
                manual = std::exchange(manualBootRequests_, {});
                departed = std::exchange(departedBootloaders_, {});
                failed = failedBoots_;
            }
            // A pair that could not be opened does not keep the open ones from booting.
            if (auto synced = syncAvailableBootloaders(wanted, departed); !synced)
                (void)logg::logAndReturnError(LOGG_HERE, synced.error(), "Failed to sync available bootloaders");
            bootAvailableBootloaders(manual, failed);
        }
        // Runs on each pass, so deadlines that ran out during a long boot are handled right after
        // it.
        nextDeadline = expireBootDeadlines();
    }
}

core::Result<std::unique_ptr<hmd::client::UsbQVBootloaderInterface>> BootloaderModule::discoverInterface(
    const std::string& serial) {
    if (!transport_)
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::no_such_device),
                                          "No USB access to open bootloader {}", serial);
    return hmd::client::discoverBySerial<hmd::client::UsbQVBootloaderInterface>(
        *transport_, hmd::client::kBootloaderInterface, serial);
}

// First drops interfaces whose glasses are gone, then opens what is missing. If "A1" is unplugged
// and replugged between two syncs, it is in both wanted and departed: its old interface is erased
// in the first loop and a new one opened in the second. Going by wanted alone would keep the
// handle of the device that left.
core::Result<> BootloaderModule::syncAvailableBootloaders(const SerialSet& wanted, const SerialSet& departed) {
    for (auto it = bootloaders_.begin(); it != bootloaders_.end();) {
        if (wanted.count(it->first) && !departed.count(it->first)) {
            ++it;
            continue;
        }
        // A replugged pair starts a boot of its own, whatever this one had sent.
        flowMemory_.endFlow(it->first);
        it = bootloaders_.erase(it);
    }
    // Gathered into a SerialSet because bootloaders_ compares case exactly; glasses open under one
    // spelling are not opened again under another.
    SerialSet connected;
    for (const auto& entry : bootloaders_) connected.insert(entry.first);
    bool allOpen = true;
    for (const auto& serial : wanted) {
        if (connected.count(serial)) continue;
        auto opened = discoverInterface(serial);
        // One failure does not stop the loop; the function reports not_connected at the end. The
        // next sync comes with a bootloader's arrival or removal or with a manual boot request,
        // not after a delay.
        if (!opened) {
            // Tried again at the next sync.
            allOpen = false;
            continue;
        }
        logg::logInfo("Connected bootloader : {}", serial);
        bootloaders_.emplace(serial, std::move(*opened));
    }
    if (!allOpen) return std::make_error_code(std::errc::not_connected);
    return {};
}

// Called on the worker alone, which is why workerConfig_ needs no lock of its own. The listener is
// told while stateMutex_ is held, so it must not call back into anything here that takes that
// mutex.
BootloaderModule::ConfigPtr BootloaderModule::takeBootConfig() {
    std::lock_guard lock(stateMutex_);
    workerConfig_ = bootConfig_;
    if (ctlModule_) ctlModule_->setFirmwareOverridden(workerConfig_->firmwareSource != FirmwareSource::BuiltIn);
    return workerConfig_;
}

// A manual request is always tried, even after a failure or in manual mode. An automatic boot
// needs automatic mode and no recorded failure. The failed set is a copy from before the loop,
// while workerConfig_ may change during it: a client that switches to manual while one pair boots
// stops the automatic boots of the pairs after it.
void BootloaderModule::bootAvailableBootloaders(const SerialSet& manual, const std::set<std::string>& failed) {
    for (auto& [serial, bootloader] : bootloaders_) {
        if (stopRequested()) return;
        const bool isManual = manual.count(serial) != 0;
        if (!isManual && (workerConfig_->manualBoot != 0 || failed.count(serial))) continue;
        if (isManual) logg::logDebug("Performing manual boot : {}", serial);
        auto booted = bootDevice(serial, *bootloader, isManual);
        if (booted) {
            logg::logInfo("Boot succeeded : {}", serial);
        } else if (booted.error() != hmd::client::Error::UnsupportedUsbSpeed &&
                   booted.error() != hmd::client::Error::UnsupportedBootloader &&
                   booted.error() != std::errc::operation_canceled) {
            (void)logg::logAndReturnErrorFmt(LOGG_HERE, booted.error(), "Failed to boot : {}", serial);
        }
    }
}

// Repeats pause, checks and one step until the state is kFirmwareValid, a step fails, the time
// limit passes or the boot is cancelled. Each good step is published at once, so clients can
// follow the boot.
core::Result<> BootloaderModule::bootDevice(const std::string& serial, hmd::client::UsbQVBootloaderInterface& bootloader,
                                            bool manual) {
    std::optional<std::int64_t> earlierDeadline;
    {
        std::lock_guard lock(deadlineMutex_);
        if (auto it = bootDeadlines_.find(serial); it != bootDeadlines_.end()) earlierDeadline = it->second;
        // Set once and not extended as the boot goes on. An entry is removed by this same worker,
        // so a boot that takes 30 s still counts as in progress throughout, although its window
        // ran out after 10 s.
        bootDeadlines_[serial] = steadyNowNs() + kBootWindowNs;
    }
    // Taken once the first step's pause is over, not when the boot was
    // scheduled: a client that sets its configuration meanwhile (one
    // reconnecting to a restarted service, say) has these glasses booted its
    // way. Held, and with it an uploaded image, for the whole boot.
    ConfigPtr config;
    // Captures config by reference because it is still null here and gets filled in the first
    // round. It must not be called before that; the first step comes after it.
    auto provider = [&config, context = moduleContext_](utils::Version version) {
        return provideFirmware(*config, context, version);
    };
    // Measured on the boot timing's clock, so a supplied clock also governs the time limit, unlike
    // the deadlines.
    const auto began = bootContext_.timing.now();
    std::uint64_t lastStatusWord = 0;
    while (true) {
        // Glasses that never get done do not keep the others from booting.
        if (bootContext_.timing.now() - began >= kBootTimeLimit) {
            flowMemory_.endFlow(serial);
            // The last status word seen is listed as the error code, which shows clients where the
            // boot got stuck.
            markBootFailed(serial, {0, lastStatusWord});
            return std::make_error_code(std::errc::timed_out);
        }
        // The stop check has to follow the pause, since a stop is what ends the pause early;
        // without it one more step would be sent to the device.
        bootContext_.timing.sleepFor(hmd::client::kStepPause);
        // A stopping service does not wait for the boot.
        if (stopRequested()) {
            flowMemory_.endFlow(serial);
            return std::make_error_code(std::errc::operation_canceled);
        }
        if (!config) {
            config = takeBootConfig();
            // Automatic mode was checked before the pause, and the configuration may have changed
            // since. A manual request goes ahead in either mode.
            if (!manual && config->manualBoot != 0) {
                // Never begun: the window of an earlier boot is back as it was.
                {
                    std::lock_guard lock(deadlineMutex_);
                    if (earlierDeadline) {
                        bootDeadlines_[serial] = *earlierDeadline;
                    } else {
                        bootDeadlines_.erase(serial);
                    }
                }
                logg::logDebug("Boot mode set to manual meanwhile - {} left in its bootloader", serial);
                return std::make_error_code(std::errc::operation_canceled);
            }
            if (config->firmwareSource == FirmwareSource::BinaryOverride) {
                logg::logInfo("Using binary-override firmware to boot device");
            } else if (config->firmwareSource == FirmwareSource::ApiOverride) {
                logg::logInfo("Using API-override to boot device");
            }
        }
        auto step = hmd::client::stepAfterPause(bootloader, provider, config->speedErrorOverride, bootContext_);
        // Just these three errors mark the glasses as failed and so bar further automatic boots
        // until they are unplugged. After any other error, the next sync tries again by itself.
        if (!step) {
            const auto error = step.error();
            if (error == hmd::client::Error::UnsupportedUsbSpeed) {
                markBootFailed(serial, {0, hmd::usb::proto::bootloader::kStatusUnsupportedUsbSpeed});
            } else if (error == hmd::client::Error::UnsupportedBootloader) {
                markBootFailed(serial, {0, 0});
            } else if (error == hmd::client::Error::FirmwareInvalid) {
                markBootFailed(serial, {kFirmwareInvalid, 0});
            }
            return error;
        }
        lastStatusWord = step->status;
        {
            std::lock_guard lock(stateMutex_);
            // Looked up rather than inserted: glasses unplugged during the boot have lost their
            // entry, and writing one here would list a device that is gone.
            if (auto it = statuses_.find(serial); it != statuses_.end()) it->second = {step->state, step->status};
            // Called with stateMutex_ held here and elsewhere, so it must not run getBroadcast on
            // the same thread, which would lock that mutex again.
            if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
        }
        // The deadline stays in place on purpose: the glasses now leave the bootloader and count
        // as booting until they arrive as another device or the window runs out.
        if (step->state == kFirmwareValid) return {};
    }
}

void BootloaderModule::markBootFailed(const std::string& serial, StatusEntry entry) {
    std::lock_guard lock(stateMutex_);
    failedBoots_.insert(serial);
    if (auto it = statuses_.find(serial); it != statuses_.end()) it->second = entry;
    if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
}

// The span points into memory owned by config for an uploaded image, so it is valid only while the
// caller holds that configuration, as bootDevice does for the whole boot. An empty span means
// there is no firmware to give.
std::span<const std::uint8_t> BootloaderModule::provideFirmware(const BootConfiguration& config,
                                                                const ModuleContext& context, utils::Version) {
    // Decided before storage is asked for, so an uploaded image can be booted without it. The
    // other two sources both get the built-in image.
    if (config.firmwareSource == FirmwareSource::BinaryOverride) return config.transfer.buffer;
    if (!context.getPersistentStorage || !context.getPersistentStorage()) {
        (void)logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::bad_address),
                                      "Failed to obtain persistent storage - Glasses will not boot!");
        return {};
    }
    // Every supported bootloader version takes the same image.
    return hmd::firmware::glassesImage();
}

// Removes entries whose deadline lies before now and returns the nearest one left, or nothing,
// which lets the worker sleep until an event. With now at 100 s and deadlines at 90, 100 and 107
// s, the first is removed and 100 s is returned.
std::optional<std::int64_t> BootloaderModule::expireBootDeadlines() {
    std::optional<std::int64_t> next;
    std::unique_lock lock(deadlineMutex_);
    const std::int64_t now = steadyNowNs();
    for (auto it = bootDeadlines_.begin(); it != bootDeadlines_.end();) {
        if (it->second >= now) {
            if (!next || it->second < *next) next = it->second;
            ++it;
            continue;
        }
        // Copied because the key dies with the entry, and it is still needed for the notification
        // and to find the place again.
        const std::string serial = it->first;
        // Erased before the notification, so that checkBootStatus no longer reports the serial as
        // booting while listeners react.
        bootDeadlines_.erase(it);
        // The placeholder's removal comes back to this module's onDeviceEvent.
        lock.unlock();
        if (moduleContext_.notifyDeviceEvent)
            moduleContext_.notifyDeviceEvent(bootingPlaceholder(serial), DeviceEvent::Removal);
        lock.lock();
        // The map was unlocked, so no iterator is carried across; the search resumes behind the
        // serial just handled. A deadline pulled back meanwhile on an entry already passed is not
        // lost, since onDeviceEvent also wakes the worker for another check.
        it = bootDeadlines_.upper_bound(serial);
    }
    return next;
}

// On entry out.length is the room in the buffer, on success the bytes written. The packet is
// filled under the lock and encoded after it.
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
        // The map is ordered by serial, so when the list is cut, the highest serials are the ones
        // left out.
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
    // The broadcast carries the same payload as the reply to a status request, hence the shared
    // ID.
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

// Success means the request was queued, not that the glasses booted or are even present; the
// outcome shows in the status list. Repeated requests before the next sync merge into one.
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
    upload->transfer.budget = moduleContext_.getUploadBudget ? moduleContext_.getUploadBudget() : nullptr;
    upload->transfer.user = client.userId;
    std::shared_ptr<BootConfiguration> earlier;
    {
        std::lock_guard lock(stateMutex_);
        // The map and this function share the new record, so the header can be received without
        // holding the lock.
        earlier = std::exchange(clientUploads_[client], upload);
    }
    // The earlier upload's memory goes back to the budget before the new one
    // takes its share.
    earlier.reset();
    return receiveTransferHeader(upload->transfer, {request.data, request.size}, reply.data, reply.length);
}

core::Result<> BootloaderModule::receiveBootBinaryData(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    std::shared_ptr<BootConfiguration> upload;
    {
        std::lock_guard lock(stateMutex_);
        auto it = clientUploads_.find(client);
        // Also the answer to data sent after setBootConfig has taken the upload away.
        if (it == clientUploads_.end()) return replyCode(ServiceErrorCodes::InvalidState, reply);
        // The shared reference keeps the record alive if releaseClient erases it from the map in
        // the meantime.
        upload = it->second;
    }
    // Only this client's connection thread reaches its record, one request at a time.
    return receiveTransferData(upload->transfer, {request.data, request.size}, reply.data, reply.length);
}

// Completes a private record, checks it and installs it as the last step. Nothing may be changed
// after that, because the worker and bootConfig callers read an installed configuration without a
// lock. A request that cannot be decoded leaves the client's upload where it was.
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

    // Wins when both source flags are set, though the missing-upload check above still applies to
    // such a request.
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
        // With a declared size of 1000, an upload stopped at 900 bytes is refused, and so is a
        // full one for which the request names 999. Testing whole first also guarantees that the
        // header exists for the CRC comparison below.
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
        // Check and installation share one lock, so two clients cannot both find the configuration
        // free. The owner may replace its own, and others must wait until it disconnects. A boot
        // already past its first pause keeps the configuration it holds.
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
    // A configuration belonging to another client stays in force. A boot in progress keeps the
    // departed client's image until it ends.
    if (bootConfig_->owner.valid == client.valid && bootConfig_->owner.id == client.id &&
        bootConfig_ != defaultBootConfig()) {
        logg::logInfo("Client responsible for boot config disconnected - Returning to defaults");
        bootConfig_ = std::make_shared<const BootConfiguration>();
    }
    // Frees an upload that was never turned into a configuration, unless a request still holds it.
    clientUploads_.erase(client);
    // Every departure, owner or not: the worker re-reads the configuration.
    wakeWorker(kEventConfigChanged);
}

void BootloaderModule::onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) {
    // Bootloader arrivals count here too: glasses that fall back into their bootloader also end
    // their earlier window.
    if (device.kind != usb::DeviceKind::HmdBooting && event == DeviceEvent::Arrival) {
        // Any real device with the serial of booting glasses means they came back:
        // their boot window closes at the worker's next deadline check.
        {
            // This lock is released before stateMutex_ is taken below, as the two are never held
            // together.
            std::lock_guard lock(deadlineMutex_);
            if (auto it = bootDeadlines_.find(device.serial); it != bootDeadlines_.end()) it->second -= kArrivalPull;
        }
        // The worker may be asleep until the old deadline and has to work out its wait anew.
        wakeWorker(kEventDeadline);
    }
    if (device.kind != usb::DeviceKind::HmdBootloader) return;
    {
        std::lock_guard lock(stateMutex_);
        if (event == DeviceEvent::Arrival) {
            presentBootloaders_.insert(device.serial);
            // Overwrites any entry, so a new arrival starts over without the old status or error.
            statuses_[device.serial] = {1, 0};
        } else {
            presentBootloaders_.erase(device.serial);
            // Presence alone cannot show a quick replug, as the serial would be back before the
            // worker looks.
            departedBootloaders_.insert(device.serial);
            // Forgetting the failure gives replugged glasses a fresh automatic attempt.
            failedBoots_.erase(device.serial);
            statuses_.erase(device.serial);
        }
        if (moduleContext_.requestBroadcast) moduleContext_.requestBroadcast();
    }
    wakeWorker(kEventSync);
}

// Sets no condition: any serial and SDK version is accepted.
core::Result<> BootloaderModule::ensureCompatible(const std::string&, const std::string&) { return {}; }

// Goes by the entry's existence, not its time, so a serial counts as booting until the worker has
// removed it. Serials are compared exactly here, letter case included.
core::Result<> BootloaderModule::checkBootStatus(utils::string::FixedSizeString<32> serial) {
    std::lock_guard lock(deadlineMutex_);
    if (bootDeadlines_.count(serial.str())) return {};
    return Error::DeviceNotFound;
}

}  // namespace host::service
