/*
 * Carries the host's calls to the service as request and reply exchanges, and hands the service's
 * broadcasts to the host's callbacks. Requests are refused until init has made a client and
 * stateRelay has seen it connect; connected_ holds that fact for the other methods. A pairing
 * outlives its call: pairWand locks the glasses and starts a polling thread, and the session stays
 * open after that thread ends, until cancelPairWand joins it and unlocks. The atomic pairing_
 * decides who may open or close the session, and the polling thread reads it to learn when to
 * stop.
 */
#include "ostrivel/library.h"

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "host/proto/request_ids.h"
#include "logg/log.h"
#include "ostrivel/records.h"
#include "ostrivel/upload.h"

namespace ostrivel {
namespace {

namespace proto = host::proto;
using client::deviceResult;
using client::plainResult;
using client::replyCodeResult;
using client::uploadResult;
using State = ServiceClient::ConnectionState;

// A text the host passes, cut at its first NUL within its length and at the
// field's size.
template <std::size_t N>
void setBounded(proto::Text<N>& field, const char* text, std::size_t length) {
    // Zeroing first leaves an empty field for a null text and zeros behind a short one. A text of
    // N bytes or more fills the field without a NUL, so a reader must stop at N.
    field.fill('\0');
    if (!text) return;
    // The length is tested before the byte, so nothing past the host's length is read even when
    // the text has no NUL.
    std::size_t n = 0;
    while (n < length && n < N && text[n] != '\0') ++n;
    std::memcpy(field.data(), text, n);
}

// A field's text up to its first NUL or its end, with a NUL behind it: a
// field the text fills has no terminator of its own.
template <std::size_t N>
struct Terminated {
    // The loop counts up from length's initializer, which runs before this body. Bytes of text
    // behind the NUL stay unset, so only the first length + 1 may be read.
    explicit Terminated(const proto::Text<N>& field) {
        while (length < N && field[length] != '\0') ++length;
        std::memcpy(text, field.data(), length);
        text[length] = '\0';
    }
    // One byte more than the field: a key that fills all 261 bytes has its NUL at index 261.
    char text[N + 1];
    std::size_t length = 0;
};

// How many of the host's callbacks this thread is inside. init there would
// destroy the client that runs the callback: its broadcast thread cannot join
// itself, and its pairing thread goes on with it after the callback.
thread_local int insideCallbacks = 0;

template <typename Callback, typename... Args>
void hostCall(Callback callback, Args&&... args) {
    // A count rather than a flag: if calls nest, the thread stays marked until the outermost
    // callback returns.
    ++insideCallbacks;
    callback(std::forward<Args>(args)...);
    --insideCallbacks;
}

// Set on the pairing thread, where the host's code runs only inside the
// pairing callback. A cancel there would join the thread it runs on and leave
// the session half cancelled: Cancelling, the glasses locked.
thread_local bool onPairingThread = false;

// A text the host cannot mean: no text, yet a length.
bool missingText(const char* text, std::size_t length) { return !text && length > 0; }

std::string pathText(const char* path, std::size_t length) {
    // A null path becomes an empty string whatever its length, since std::string must not be built
    // from a null pointer and a nonzero count.
    if (!path) return {};
    std::size_t n = 0;
    while (n < length && path[n] != '\0') ++n;
    return std::string(path, n);
}

}  // namespace

std::optional<proto::GenericSerial0Packet> serialField(const char* serial, std::size_t serialLength) {
    // Unlike a settings key, a serial that is too long is refused, not cut, because a cut one
    // could name other glasses. With a 32-byte field, 31 bytes pass and 32 do not. Length 0 passes
    // with or without a pointer and gives an all-zero field.
    if (serialLength >= proto::kSerialSize || (serialLength > 0 && !serial)) return std::nullopt;
    proto::GenericSerial0Packet field{};
    // Skipped for length 0, where serial may be null: memcpy must not be given a null pointer even
    // for zero bytes.
    if (serialLength > 0) std::memcpy(field.serial.data(), serial, serialLength);
    return field;
}

Library::~Library() {
    // A session the host never closed: its thread must end before the client.
    pairing_.store(PairingState::Cancelling);
    // The new state has to be stored before this wake-up: the paused thread looks at pairing_
    // again and would go on waiting if it still read Pairing.
    pauseCv_.notify_all();
    joinPairingThread();
}

void Library::joinPairingThread() {
    // Does nothing when no thread was started or it was joined already, so callers need not know
    // which. After it the member can take a new thread; assigning over a joinable std::thread
    // would end the process.
    if (pairingThread_.joinable()) pairingThread_.join();
}

ShimResult Library::init() {
    if (insideCallbacks > 0) {
        logg::logError("init was called from inside a callback: refused");
        return ShimResult::InvalidState;
    }
    // The new client is made before the old one is given up, so a failed init leaves the library
    // with the client it had.
    auto made = ServiceClient::create();
    if (!made) return ShimResult::NotConnected;
    auto previous = std::exchange(client_, std::move(*made));
    // The old client is destroyed before the new one gets its state callback, so the two do not
    // both drive stateRelay and connected_ speaks for the new client alone.
    previous.reset();
    // The first state is reported from here, on the caller's thread, so the host's state callback
    // can run before init returns. A slot filled after init misses that first report.
    client_->setStateCallback([this](State state) { stateRelay(state); });
    registerBroadcastHandlers();
    return ShimResult::Ok;
}

void Library::stateRelay(State state) {
    // Set before the host is told, so a host that sends a request as soon as it hears of the
    // connection finds usable() true. Any state other than Connected closes the library to
    // requests.
    connected_.store(state == State::Connected);
    if (auto callback = serviceStateCallback.load()) hostCall(callback, static_cast<std::int32_t>(state));
}

void Library::registerBroadcastHandlers() {
    // The handlers read their callback slot at each broadcast, so the host may fill, change or
    // empty a slot after init. Each loads the pointer once into a local, so the pointer tested is
    // the one called even if the slot is emptied in between.
    client_->registerHandler<proto::GetConnectedDevices0Packet>(
        proto::kGetConnectedDevices, [this](std::uint16_t, const proto::GetConnectedDevices0Packet& record) {
            if (auto callback = connectedDevicesCallback.load()) hostCall(callback, toC(record));
        });
    client_->registerHandler<proto::GetBootloaderStatus0Packet>(
        proto::kGetBootloaderStatus, [this](std::uint16_t, const proto::GetBootloaderStatus0Packet& record) {
            if (auto callback = bootloaderStatusCallback.load()) hostCall(callback, toC(record));
        });
    // One handler serves both IDs. The record is empty, so the request ID alone tells show, passed
    // on as 1, from hide, passed on as 0.
    const auto showHideRelay = [this](std::uint16_t id, const proto::Void0Packet&) {
        auto callback = showHideUiCallback.load();
        if (!callback) return;
        if (id == proto::kShowUi) hostCall(callback, 1);
        if (id == proto::kHideUi) hostCall(callback, 0);
    };
    client_->registerHandler<proto::Void0Packet>(proto::kShowUi, showHideRelay);
    client_->registerHandler<proto::Void0Packet>(proto::kHideUi, showHideRelay);
    client_->registerHandler<proto::Setting0Packet>(
        proto::kGetSetting, [this](std::uint16_t, const proto::Setting0Packet& record) {
            // The terminated copies live on this thread's stack: the key and value pointers given
            // to the host are good only until its callback returns, and a host that needs the text
            // later must copy it.
            const Terminated key(record.key);
            switch (static_cast<proto::SettingType>(record.type)) {
            case proto::SettingType::Integer:
                if (auto callback = integerSettingCallback.load()) {
                    hostCall(callback, key.text, key.length, static_cast<std::int64_t>(record.integerValue));
                }
                break;
            case proto::SettingType::Floating:
                if (auto callback = floatingSettingCallback.load()) {
                    hostCall(callback, key.text, key.length, record.floatValue);
                }
                break;
            case proto::SettingType::String:
                if (auto callback = stringSettingCallback.load()) {
                    const Terminated value(record.stringValue);
                    hostCall(callback, key.text, key.length, value.text, value.length);
                }
                break;
            // Other types, such as Erase, reach no callback: there is no value to pass on.
            default: break;
            }
        });
    client_->registerHandler<proto::WandDescriptions1Packet>(
        proto::kGetWands1, [this](std::uint16_t, const proto::WandDescriptions1Packet& record) {
            if (auto callback = wandsCallback.load()) hostCall(callback, toC(record));
        });
    client_->registerHandler<proto::Void0Packet>(proto::kHmdLocksChanged,
                                                 [this](std::uint16_t id, const proto::Void0Packet&) {
                                                     if (auto callback = hmdLocksCallback.load()) {
                                                         hostCall(callback, id, ::Void0Packet{});
                                                     }
                                                 });
}

// ---- Devices, boot, HMD lock, show request ----

ShimResult Library::getConnectedDevices(GetConnectedDevices0Packet* out) {
    if (!usable()) return ShimResult::NotConnected;
    if (!out) return ShimResult::InvalidArgument;
    proto::GetConnectedDevices0Packet reply{};
    // error() is read after a success too, and plainResult turns that case into Ok. The reply
    // lands in a local record first, so a failed request leaves the host's record as it was.
    const auto result = plainResult(client_->transact(proto::kGetConnectedDevices, proto::Void0Packet{}, reply,
                                                      kTimeout)
                                        .error(),
                                    "Failed to recv getConnectedDevices");
    if (result == ShimResult::Ok) *out = toC(reply);
    return result;
}

ShimResult Library::getBootloaderStatus(GetBootloaderStatus0Packet* out) {
    if (!usable()) return ShimResult::NotConnected;
    if (!out) return ShimResult::InvalidArgument;
    proto::GetBootloaderStatus0Packet reply{};
    const auto result = plainResult(client_->transact(proto::kGetBootloaderStatus, proto::Void0Packet{}, reply,
                                                      kTimeout)
                                        .error(),
                                    "Failed to recv getBootloaderStatus");
    if (result == ShimResult::Ok) *out = toC(reply);
    return result;
}

ShimResult Library::getWands(WandDescriptions1Packet* out, const char* serial, std::size_t serialLength) {
    if (!usable()) return ShimResult::NotConnected;
    const auto field = serialField(serial, serialLength);
    if (!field || !out) return ShimResult::InvalidArgument;
    proto::WandDescriptions1Packet reply{};
    const auto result =
        deviceResult(client_->transact(proto::kGetWands1, *field, reply, kTimeout).error(), "Failed to transact getWands");
    if (result == ShimResult::Ok) *out = toC(reply);
    return result;
}

ShimResult Library::queryHmdLock(const char* serial, std::size_t serialLength, HmdLockRequest0Packet* out) {
    if (!usable()) return ShimResult::NotConnected;
    const auto field = serialField(serial, serialLength);
    if (!field || !out) return ShimResult::InvalidArgument;
    proto::HmdLockRequest0Packet reply{};
    // Glasses whose HMD interface nobody holds come back as DeviceNotFound. That is an ordinary
    // answer, and deviceResult does not log it as a failure.
    const auto result = deviceResult(client_->transact(proto::kQueryHmdLock, *field, reply, kTimeout).error(),
                                     "Failed to transact queryHmdLock");
    if (result == ShimResult::Ok) *out = toC(reply);
    return result;
}

ShimResult Library::bootBootloader(const char* serial, std::size_t serialLength) {
    if (!usable()) return ShimResult::NotConnected;
    const auto field = serialField(serial, serialLength);
    if (!field) return ShimResult::InvalidArgument;
    proto::SimpleData0Packet reply{};
    auto sent = client_->transact(proto::kBootFirmware, *field, reply, kTimeout);
    // There are two ways to fail: no reply came, or the reply carries a code that says no. The
    // code is read only when a reply came, since otherwise the record still holds its initial zero
    // and would look like success.
    return replyCodeResult(sent ? proto::serviceError(reply.code) : sent.error(), "Failed to send kBootFirmware");
}

ShimResult Library::setBootConfig(std::uint8_t flags, const char* firmwarePath, std::size_t firmwarePathLength,
                                  std::uint64_t overrideMajor, std::uint64_t overrideMinor,
                                  std::uint64_t overridePatch) {
    if (!usable()) return ShimResult::NotConnected;
    Uploaded uploaded;
    // The upload has to come first because the configuration carries its size and CRC; an empty
    // file gives 0 for both. A failed upload returns before any configuration is sent. Without the
    // flag the path is not looked at.
    if (flags & proto::BootConfigFlags::UseUploadedBinary) {
        auto done = uploadFile(*client_, proto::kBootBinaryHeader, proto::kBootBinaryData,
                               pathText(firmwarePath, firmwarePathLength));
        if (!done) return uploadResult(done.error());
        uploaded = *done;
    }
    const proto::BootConfig0Packet config{flags,         uploaded.size, uploaded.crc, overrideMajor,
                                          overrideMinor, overridePatch};
    proto::SimpleData0Packet reply{};
    auto sent = client_->transact(proto::kSetBootConfig, config, reply, kTimeout);
    return replyCodeResult(sent ? proto::serviceError(reply.code) : sent.error(), "Failed to send kSetBootConfig");
}

ShimResult Library::requestShowUi() {
    if (!usable()) return ShimResult::NotConnected;
    // One empty record serves as both request and reply; only the fact that an answer came
    // matters.
    proto::Void0Packet none;
    return plainResult(client_->transact(proto::kRequestShowUi, none, none, kShowUiTimeout).error(),
                       "Failed to ping requestShowUi");
}

// ---- Settings ----

ShimResult Library::getSetting(const char* key, std::size_t keyLength, proto::SettingType type,
                               proto::Setting0Packet& reply) {
    // The callers have already checked usable(), which this method needs because it uses client_
    // directly.
    if (missingText(key, keyLength)) return ShimResult::InvalidArgument;
    proto::Setting0Packet request{};
    setBounded(request.key, key, keyLength);
    request.type = static_cast<std::uint8_t>(type);
    auto sent = client_->transact(proto::kGetSetting, request, reply, kTimeout);
    if (!sent) return plainResult(sent.error(), "Failed to transact getSetting");
    // The record has a separate member for each type, so the reply's type must match the one asked
    // for before a caller reads its member. Asking for a string under a key that holds an integer
    // gives InvalidArgument.
    return client::settingReplyResult(reply.type, type);
}

ShimResult Library::getIntegerSetting(const char* key, std::size_t keyLength, std::int64_t* out) {
    if (!usable()) return ShimResult::NotConnected;
    if (!out) return ShimResult::InvalidArgument;
    proto::Setting0Packet reply{};
    const auto result = getSetting(key, keyLength, proto::SettingType::Integer, reply);
    if (result == ShimResult::Ok) *out = static_cast<std::int64_t>(reply.integerValue);
    return result;
}

ShimResult Library::getFloatingSetting(const char* key, std::size_t keyLength, double* out) {
    if (!usable()) return ShimResult::NotConnected;
    if (!out) return ShimResult::InvalidArgument;
    proto::Setting0Packet reply{};
    const auto result = getSetting(key, keyLength, proto::SettingType::Floating, reply);
    if (result == ShimResult::Ok) *out = reply.floatValue;
    return result;
}

ShimResult Library::getStringSetting(const char* key, std::size_t keyLength, char* out, std::size_t capacity) {
    if (!usable()) return ShimResult::NotConnected;
    proto::Setting0Packet reply{};
    const auto result = getSetting(key, keyLength, proto::SettingType::String, reply);
    if (result != ShimResult::Ok) return result;
    const Terminated value(reply.stringValue);
    // The capacity counts the NUL: "0123456789" needs 11, and 10 gives Overflow with the buffer
    // untouched. The buffer is checked only after the reply, so a missing key or a wrong type is
    // reported first, even for a null buffer.
    if (!out || value.length + 1 > capacity) return ShimResult::Overflow;
    std::memcpy(out, value.text, value.length + 1);
    return ShimResult::Ok;
}

ShimResult Library::setSetting(const proto::Setting0Packet& request) {
    client::SetVerdict verdict;
    auto sent = client_->transact(proto::kSettingSet, request, verdict, kTimeout);
    // Delivery and acceptance are separate: the request can arrive and still be turned down, as
    // when the user's share of the store is full. The verdict's code carries that, and it becomes
    // NoRoom instead of Ok.
    return client::setResult(sent, verdict.code, "Failed to send settingSet");
}

ShimResult Library::setIntegerSetting(const char* key, std::size_t keyLength, std::int64_t value) {
    if (!usable()) return ShimResult::NotConnected;
    if (missingText(key, keyLength)) return ShimResult::InvalidArgument;
    proto::Setting0Packet request{};
    setBounded(request.key, key, keyLength);
    request.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    // The record carries the value unsigned: -5 travels as 18446744073709551611, and the cast back
    // in getIntegerSetting gives -5 again.
    request.integerValue = static_cast<std::uint64_t>(value);
    return setSetting(request);
}

ShimResult Library::setFloatingSetting(const char* key, std::size_t keyLength, double value) {
    if (!usable()) return ShimResult::NotConnected;
    if (missingText(key, keyLength)) return ShimResult::InvalidArgument;
    proto::Setting0Packet request{};
    setBounded(request.key, key, keyLength);
    request.type = static_cast<std::uint8_t>(proto::SettingType::Floating);
    request.floatValue = value;
    return setSetting(request);
}

ShimResult Library::setStringSetting(const char* key, std::size_t keyLength, const char* value,
                                     std::size_t valueLength) {
    if (!usable()) return ShimResult::NotConnected;
    if (missingText(key, keyLength) || missingText(value, valueLength)) return ShimResult::InvalidArgument;
    proto::Setting0Packet request{};
    setBounded(request.key, key, keyLength);
    request.type = static_cast<std::uint8_t>(proto::SettingType::String);
    // A value that is too long is cut without an error: of 300 bytes the first 261 are stored and
    // the result is still Ok.
    setBounded(request.stringValue, value, valueLength);
    return setSetting(request);
}

// ---- Control-interface lock, pairing, flashing ----

ShimResult Library::lockCtlInterface(const proto::GenericSerial0Packet& serial) {
    proto::SimpleData0Packet reply{};
    auto sent = client_->transact(proto::kLockCtlInterface, serial, reply, kTimeout);
    if (!sent) return deviceResult(sent.error(), "Failed to transact lockCtlInterface");
    // The service answered, so its code decides: a lock held by another client comes back as
    // InvalidState.
    return client::mapServiceError(reply.code);
}

ShimResult Library::unlockCtlInterface(const proto::GenericSerial0Packet& serial) {
    proto::SimpleData0Packet reply{};
    auto sent = client_->transact(proto::kUnlockCtlInterface, serial, reply, kTimeout);
    if (!sent) return deviceResult(sent.error(), "Failed to transact unlockCtlInterface");
    return client::mapServiceError(reply.code);
}

ShimResult Library::pairWand(const char* serial, std::size_t serialLength, WandPairCallback callback,
                             WandPairingReply0Packet* out) {
    if (!usable()) return ShimResult::NotConnected;
    auto expected = PairingState::Idle;
    // Claims the session in one atomic step, so of two calls at the same moment only one goes on.
    // From here every failing path must store Idle again, or no later pairing could start. On
    // refusal, expected receives the state found, which the log line prints, such as 0x2 for
    // Pairing.
    if (!pairing_.compare_exchange_strong(expected, PairingState::Starting)) {
        logg::logWarning("Pairing already in progress : {:#x}", static_cast<unsigned>(expected));
        return ShimResult::InProgress;
    }
    const auto field = serialField(serial, serialLength);
    if (!field || !out) {
        pairing_.store(PairingState::Idle);
        return ShimResult::InvalidArgument;
    }
    if (auto locked = lockCtlInterface(*field); locked != ShimResult::Ok) {
        pairing_.store(PairingState::Idle);
        return locked;
    }
    proto::WandPairingReply0Packet reply{};
    auto sent = client_->transact(proto::kBeginWandPairing, *field, reply, kTimeout);
    ShimResult result = ShimResult::Ok;
    if (!sent) {
        result = deviceResult(sent.error(), "Failed to transact beginWandPairing");
    } else {
        *out = toC(reply);
        const auto status = static_cast<proto::WandPairingStatus>(reply.status);
        if (status != proto::WandPairingStatus::Started && status != proto::WandPairingStatus::InProgress) {
            logg::logError("Service failed to start wand pairing");
            result = ShimResult::Error;
        }
    }
    if (result == ShimResult::Ok) {
        // Stored before pairing_ becomes Pairing: cancelPairWand reads the serial only after it
        // has moved the state on from Pairing.
        pairingSerial_ = *field;
        joinPairingThread();  // one that ended by itself in an earlier session
        // Must precede the thread's start, since its loop runs only while the state is Pairing and
        // would otherwise end at once. The thread gets copies of the callback and serial, so the
        // host's text need not outlive this call.
        pairing_.store(PairingState::Pairing);
        try {
            pairingThread_ = std::thread([this, callback, f = *field] { pairingThreadMain(callback, f); });
        } catch (const std::system_error& e) {
            (void)logg::logAndReturnError(LOGG_HERE, e.code(), "Failed to start the wand pairing thread");
            result = ShimResult::Error;
        }
    }
    // The lock was taken above, so each failure after it is undone here. The unlock's own result
    // is dropped so that the host gets the first failure, and Idle comes last so that a new
    // session cannot overlap this unlock.
    if (result != ShimResult::Ok) {
        (void)unlockCtlInterface(*field);
        pairing_.store(PairingState::Idle);
    }
    return result;
}

bool Library::pollPause() {
    std::unique_lock lock(pauseMutex_);
    // wait_for returns the predicate's value: true means the state left Pairing, so the thread
    // must stop, and false means the interval passed and the next poll is due. The predicate also
    // absorbs spurious wake-ups.
    return !pauseCv_.wait_for(lock, kPollInterval, [this] { return pairing_.load() != PairingState::Pairing; });
}

void Library::pairingThreadMain(WandPairCallback callback, proto::GenericSerial0Packet serial) {
    onPairingThread = true;
    const Terminated<proto::kSerialSize> text(serial.serial);
    // A host that follows the pairing to its end must hear of an end the
    // service did not answer: the last call says the pairing ended so.
    const auto endedWithoutAnswer = [&] {
        ::WandPairingReply0Packet ended{};
        ended.status = OstrivelPairing_Ended;
        if (callback) hostCall(callback, text.text, text.length, ended);
    };
    proto::WandPairingReply0Packet reply{};
    // The first poll goes out without a pause. Leaving this loop does not change pairing_: even
    // after Paired the session and the glasses' lock remain until the host calls cancelPairWand.
    while (pairing_.load() == PairingState::Pairing) {
        if (!client_) {
            logg::logWarning("No service client in wand pair thread!");
            return endedWithoutAnswer();
        }
        if (!connected_.load()) {
            logg::logWarning("Service disconnected in wand pair thread!");
            return endedWithoutAnswer();
        }
        auto sent = client_->transact(proto::kFinishWandPairing, serial, reply, kPollTimeout);
        if (!sent) {
            // A cancel that came during the poll ends the pairing; the host asked for that end.
            if (pairing_.load() != PairingState::Pairing) return;
            if (proto::is(sent.error(), proto::Error::DeviceNotFound)) {
                logg::logWarning("Device not found in wand pair thread!");
            } else {
                (void)logg::logAndReturnError(LOGG_HERE, sent.error(), "Failed to transact finishWandPairing");
            }
            return endedWithoutAnswer();
        }
        // Every answered poll is reported, including one during which a cancel arrived.
        // cancelPairWand waits for this thread, so a callback that blocks on something its caller
        // holds would stop both.
        if (callback) hostCall(callback, text.text, text.length, toC(reply));
        switch (static_cast<proto::WandPairingStatus>(reply.status)) {
        case proto::WandPairingStatus::InProgress:
            if (!pollPause()) return;
            break;
        case proto::WandPairingStatus::Paired: return;
        case proto::WandPairingStatus::NotLocked:
        case proto::WandPairingStatus::NotPairing:
            logg::logWarning("Abnormal condition during pairing : {:#x}", reply.status);
            return;
        default: logg::logError("Unexpected pairing status : {:#x}", reply.status); return;
        }
    }
}

ShimResult Library::cancelPairWand(const char* serial, std::size_t serialLength, WandPairingReply0Packet* out) {
    if (!usable()) return ShimResult::NotConnected;
    if (onPairingThread) {
        logg::logError("cancelPairWand was called from the pairing callback: refused");
        return ShimResult::InvalidState;
    }
    auto expected = PairingState::Pairing;
    // Only an open session can be cancelled: Starting is refused, and of two concurrent cancels
    // one wins. It also succeeds when the polling thread has already ended by itself, because the
    // state is still Pairing then.
    if (!pairing_.compare_exchange_strong(expected, PairingState::Cancelling)) {
        logg::logWarning("Pairing not in progress : {:#x}", static_cast<unsigned>(expected));
        return ShimResult::InvalidState;
    }
    pauseCv_.notify_all();
    // Joining before the cancel request goes out means no poll of this session can follow it.
    joinPairingThread();
    // The host's serial is still checked, but the session's glasses are the
    // ones cancelled and unlocked: another serial would leave their lock held
    // or give back the lock of other glasses.
    const auto field = serialField(serial, serialLength);
    if (!field) {
        pairing_.store(PairingState::Idle);
        return ShimResult::InvalidArgument;
    }
    proto::WandPairingReply0Packet reply{};
    auto sent = client_->transact(proto::kCancelWandPairing, pairingSerial_, reply, kTimeout);
    ShimResult outcome = ShimResult::Ok;
    if (!sent) {
        outcome = deviceResult(sent.error(), "Failed to transact cancelWandPairing");
    } else {
        // Here out may be null, unlike in pairWand: the reply is then judged but not handed over.
        if (out) *out = toC(reply);
        const auto status = static_cast<proto::WandPairingStatus>(reply.status);
        // NotPairing counts as success too: the service has nothing left to cancel.
        if (status != proto::WandPairingStatus::NotPairing && status != proto::WandPairingStatus::Cancelled) {
            logg::logError("Service failed to cancel wand pairing");
            outcome = ShimResult::Error;
        }
    }
    if (outcome != ShimResult::Ok) {
        logg::logWarning("Failed to cancel pairing [{:#x}] - proceeding to unlock CTL interface anyway",
                         static_cast<std::int32_t>(outcome));
    }
    // The unlock is tried whatever the cancel gave, and its result is what the host receives: a
    // failed cancel followed by a good unlock returns Ok and leaves only log lines.
    const auto unlocked = unlockCtlInterface(pairingSerial_);
    pairing_.store(PairingState::Idle);
    return unlocked;
}

ShimResult Library::flash(const proto::GenericSerial0Packet& serial, const char* firmwarePath,
                          std::size_t firmwarePathLength, std::uint8_t mappedId) {
    // The path's length alone chooses the image: 0 means the built-in one, and anything else
    // uploads the file first. The caller must hold the control-interface lock, and it releases the
    // lock when an upload fails here.
    const bool useUploaded = firmwarePathLength != 0;
    if (useUploaded) {
        auto done = uploadFile(*client_, proto::kWandBinaryHeader, proto::kWandBinaryData,
                               pathText(firmwarePath, firmwarePathLength));
        if (!done) return uploadResult(done.error());
    }
    // On the wire the serial takes bytes 0 to 31, the mapped ID byte 32 and the upload flag byte
    // 33.
    const proto::WandFlash0Packet request{serial.serial, mappedId, static_cast<std::uint8_t>(useUploaded ? 1 : 0)};
    proto::SimpleData0Packet reply{};
    auto sent = client_->transact(proto::kFlashWandFirmware, request, reply, kTimeout);
    return replyCodeResult(sent ? proto::serviceError(reply.code) : sent.error(), "Failed to send kFlashWandFirmware");
}

ShimResult Library::flashWand(const char* serial, std::size_t serialLength, const char* firmwarePath,
                              std::size_t firmwarePathLength, std::uint8_t mappedId) {
    if (!usable()) return ShimResult::NotConnected;
    const auto field = serialField(serial, serialLength);
    if (!field) return ShimResult::InvalidArgument;
    if (auto locked = lockCtlInterface(*field); locked != ShimResult::Ok) return locked;
    // The result is kept, not returned at once, so that the unlock below runs after a failed flash
    // or upload as well.
    const auto flashed = flash(*field, firmwarePath, firmwarePathLength, mappedId);
    const auto unlocked = unlockCtlInterface(*field);
    // The flash's failure outranks the unlock's. A good flash with unlock code 1 gives NotLocked;
    // flash code 5 with unlock code 2 gives Failed, and the unlock's result appears only in the
    // log.
    if (unlocked == ShimResult::Ok) return flashed;
    if (flashed == ShimResult::Ok) return unlocked;
    logg::logError("Failed to unlock after failed flash: {:#x} -> {:#x}", static_cast<std::int32_t>(flashed),
                   static_cast<std::int32_t>(unlocked));
    return flashed;
}

}  // namespace ostrivel
