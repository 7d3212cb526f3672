/*
 * Carries named calls between the application and the client library's export table. A request
 * enters through invoke, which answers two methods itself and queues those in the operation table
 * for one worker thread; the reply then travels through a second queue that wakeup_ drains.
 * Library callbacks go the other way: free functions turn packets into values and post them to the
 * current channel, whose handler receives them from that same second queue. Those callbacks get no
 * context pointer, so the channel is found through a global guarded by a mutex.
 */
#include "velmora/host/library_channel.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "logg/log.h"
#include "velmora/host/redirect_output.h"

namespace velmora::host {

using channel::ErrorReply;
using channel::List;
using channel::Map;
using channel::Reply;
using channel::Value;

namespace {

// A function-local static is built on first use, so the mutex is ready for whichever thread asks
// first.
std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
// The channel constructed last is the one that receives library callbacks.
LibraryChannel* instance = nullptr;  // guarded by instanceMutex()

// The lock is held across postCall so that the channel cannot be destroyed halfway through, since
// its destructor takes the same mutex first. postCall only queues, so the handler does not run
// under this lock. With no channel the call is dropped.
void post(std::string method, Value payload) {
    std::lock_guard lock(instanceMutex());
    if (instance) instance->postCall(std::move(method), std::move(payload));
}

// strnlen stops at the field's size, so a field filled to its last byte without a terminator is
// still read within bounds.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    return fieldText(field, N);
}

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }

// The wand's firmware fingerprint; a wand without one reports zeros, which is
// no fingerprint (the empty text) rather than forty zero digits.
std::string hashText(const uint8_t* bytes, std::size_t n) {
    // Writes the high half of each byte first, so the bytes 00 3a become "003a". One non-zero byte
    // is enough to keep the leading zeros.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    if (std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; })) return out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

Value devicesValue(const GetConnectedDevices0Packet& p) {
    List list;
    // A count above OSTRIVEL_MAX_DEVICES is cut off there, so a wrong count cannot run the loop
    // further.
    for (unsigned i = 0; i < p.count && i < OSTRIVEL_MAX_DEVICES; ++i) {
        const auto& d = p.devices[i];
        // Each list element is a compact JSON text, not a nested map, so the receiver has to parse
        // it.
        list.emplace_back(json({{"type", d.type}, {"id", qtext(fieldText(d.id))}, {"path", qtext(fieldText(d.path))}}));
    }
    return list;
}

List bootloaderStatuses(const GetBootloaderStatus0Packet& p) {
    List list;
    for (unsigned i = 0; i < p.count && i < OSTRIVEL_MAX_DEVICES; ++i) {
        const auto& s = p.statuses[i];
        // The casts select the 64-bit integer constructor of QJsonValue, whatever the width of the
        // packet's field.
        list.emplace_back(json({{"status", static_cast<qint64>(s.status)},
                                {"errorCode", static_cast<qint64>(s.errorCode)},
                                {"id", qtext(fieldText(s.serial))}}));
    }
    return list;
}

// The wand list in the shape of the "getWands" reply and the "onWands" call.
Map wandsValue(const WandDescriptions1Packet& p) {
    List statuses;
    for (unsigned i = 0; i < p.count && i < OSTRIVEL_MAX_WANDS; ++i) {
        const auto& w = p.wands[i];
        statuses.emplace_back(json({{"sessionId", static_cast<qint64>(w.sessionId)},
                                    {"mappedId", w.mappedId},
                                    {"majorVersion", w.majorVersion},
                                    {"minorVersion", w.minorVersion},
                                    {"patchVersion", w.patchVersion},
                                    {"pcbRevision", static_cast<qint64>(w.pcbRevision)},
                                    {"imuChip", static_cast<qint64>(w.imuChip)},
                                    {"statusFlags", static_cast<qint64>(w.statusFlags)},
                                    {"hash", qtext(hashText(w.hash, sizeof w.hash))},
                                    {"serial", qtext(fieldText(w.serial))}}));
    }
    auto version = json({{"major", static_cast<qint64>(p.fwMajor)},
                         {"minor", static_cast<qint64>(p.fwMinor)},
                         {"patch", static_cast<qint64>(p.fwPatch)}});
    // The outer level is a channel map, but the version, like each entry of statuses, is JSON text
    // inside it.
    return Map{{"deviceId", fieldText(p.serial)}, {"statuses", std::move(statuses)}, {"currentVersion", version}};
}

// Shared by the pairing event and by the replies of pairWand and cancelPairWand, so all three have
// the same shape. The packet has no serial taken from it; the caller passes the one it asked
// about.
Map pairingValue(const std::string& serial, const WandPairingReply0Packet& r) {
    return Map{{"deviceId", serial}, {"status", std::int64_t{r.status}}, {"code", fieldText(r.code)}};
}

// Library callbacks; they run on the library's threads.
void onServiceState(int32_t state) { post("onServiceState", std::int64_t{state != 0 ? 1 : 0}); }
// Any non-zero value is reduced to 1, so a 5 from the library arrives as 1.
void onShowHide(int32_t show) { post("onUiShowHide", std::int64_t{show != 0 ? 1 : 0}); }
void onDevices(GetConnectedDevices0Packet devices) { post("onDeviceConnect", devicesValue(devices)); }
void onBootloaderStatus(GetBootloaderStatus0Packet statuses) {
    post("onBootloaderStatus", Map{{"statuses", bootloaderStatuses(statuses)}});
}
void onWands(WandDescriptions1Packet wands) {
    auto value = wandsValue(wands);
    // The call carries an empty error text that the getWands reply does not have.
    value["error"] = std::string();
    post("onWands", std::move(value));
}
// Both arguments are ignored and the payload is empty: the call says only that something about the
// locks was reported.
void onHmdLocks(uint16_t, Void0Packet) { post("onHmdLocks", Value()); }
void onIntegerSetting(const char* key, size_t keyLength, int64_t value) {
    // The key comes with a length, so it is copied by that length and needs no terminator.
    std::string k(key, keyLength);
    // The tray flags have a call of their own.
    if (k == "ui.notifier.flags") post("onUiFlags", value);
    // Sent for the flags key as well, so that one change produces two calls, the special one
    // first.
    post("onIntegerSettingChange", Map{{"key", k}, {"value", value}});
}
void onPairing(const char* serial, size_t serialLength, WandPairingReply0Packet reply) {
    post("onWandPairingEvent", pairingValue(std::string(serial, serialLength), reply));
}

// The numeric result is the index into the table, so the names must stay in the order of the
// ShimResult values. There are 14 names; a result of 14 or more, or a negative one, reads as
// "Error".
const char* resultName(ShimResult r) {
    static constexpr const char* names[] = {"Ok",          "NotConnected",  "Error",         "NotLocked",
                                            "InvalidArgument", "DeviceNotFound", "TargetNotFound", "InvalidState",
                                            "InvalidResult",   "NotFound",       "Failed",         "Overflow",
                                            "InProgress",      "NoRoom"};
    return r >= 0 && r < static_cast<ShimResult>(std::size(names)) ? names[r] : "Error";
}

Reply errorReply(std::string code, std::string message) { return Reply{ErrorReply{std::move(code), std::move(message), Value()}}; }

// The reply to an export's result: value on success, else an error reply named
// after the result, with the names the application handles case by case.
Reply outcome(const char* method, ShimResult r, Value value, const char* notFound = "NotFound",
              const char* inProgress = "InProgress") {
    // The value is used on success only, so callers may pass one built from a packet that a failed
    // call never filled.
    if (r == ShimResult_Ok) return Reply{std::move(value)};
    // Two results can be renamed by the caller: getIntegerSetting passes "KeyNotFound", so
    // NotFound reaches the application under that code. The other results take their name from the
    // table, and the message keeps the number.
    std::string code = r == ShimResult_NotFound ? notFound : r == ShimResult_InProgress ? inProgress : resultName(r);
    return errorReply(code, std::string(method) + " returned " + std::to_string(r));
}

// A view over the argument that copies nothing. The pointers it returns lead into the Value, not
// into Args, so they outlive a temporary Args but not the argument itself. The operations treat
// null as a bad argument.
struct Args {
    const Value& v;
    const std::string* text() const { return v.get<std::string>(); }
    const std::string* text(std::string_view key) const {
        const auto* e = v.find(key);
        return e ? e->get<std::string>() : nullptr;
    }
    const std::int64_t* integer(std::string_view key) const {
        const auto* e = v.find(key);
        return e ? e->get<std::int64_t>() : nullptr;
    }
    const double* real(std::string_view key) const {
        const auto* e = v.find(key);
        return e ? e->get<double>() : nullptr;
    }
};

// Returned before the export is called, so a malformed request never reaches the library.
Reply badArgument(const std::string& method, const Value& arg) {
    return errorReply("InvalidArgument", method + ": unexpected argument " + arg.describe());
}

using Operation = Reply (*)(const Exports&, const std::string& method, const Value& arg);

// The size of the buffer offered to the library for a text setting.
constexpr std::size_t kStringSettingCapacity = 4096;

// Built once and never changed afterwards, so lookups need no lock. The entries are lambdas
// without captures, which is what lets them convert to plain function pointers; the exports
// therefore arrive as a parameter.
const std::map<std::string, Operation, std::less<>>& operations() {
    static const std::map<std::string, Operation, std::less<>> table = {
        {"getIntegerSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* key = Args{a}.text();
             if (!key) return badArgument(m, a);
             int64_t out = 0;
             // Its own statement: the reply must take out after the read has filled it.
             auto r = x.getIntegerSetting(key->data(), key->size(), &out);
             return outcome("getIntegerSetting", r, out, "KeyNotFound");
         }},
        {"getFloatingSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* key = Args{a}.text();
             if (!key) return badArgument(m, a);
             double out = 0;
             auto r = x.getFloatingSetting(key->data(), key->size(), &out);
             return outcome("getFloatingSetting", r, out, "KeyNotFound");
         }},
        {"getStringSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* key = Args{a}.text();
             if (!key) return badArgument(m, a);
             // Filled with zeros, so a call that writes nothing leaves an empty text.
             std::string out(kStringSettingCapacity, '\0');
             auto r = x.getStringSetting(key->data(), key->size(), out.data(), out.size());
             // Cuts the buffer at the first zero: after "abc" is written, the size drops from 4096
             // to 3.
             out.resize(strnlen(out.data(), out.size()));
             return outcome("getStringSetting", r, out, "KeyNotFound");
         }},
        {"setIntegerSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             Args args{a};
             const auto* key = args.text("key");
             const auto* value = args.integer("value");
             if (!key || !value) return badArgument(m, a);
             // The call can sit inside the argument list because the reply reads nothing that the
             // call fills in.
             return outcome("setIntegerSetting", x.setIntegerSetting(key->data(), key->size(), *value), Value());
         }},
        {"setFloatingSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             Args args{a};
             const auto* key = args.text("key");
             const auto* value = args.real("value");
             if (!key || !value) return badArgument(m, a);
             return outcome("setFloatingSetting", x.setFloatingSetting(key->data(), key->size(), *value), Value());
         }},
        {"setStringSetting",
         [](const Exports& x, const std::string& m, const Value& a) {
             Args args{a};
             const auto* key = args.text("key");
             const auto* value = args.text("value");
             // The test is on the pointers, not on the contents, so an empty text is accepted as a
             // value.
             if (!key || !value) return badArgument(m, a);
             return outcome("setStringSetting",
                            x.setStringSetting(key->data(), key->size(), value->data(), value->size()), Value());
         }},
        {"bootBootloader",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* id = Args{a}.text();
             if (!id) return badArgument(m, a);
             return outcome("bootBootloader", x.bootBootloader(id->data(), id->size()), Value());
         }},
        {"setBootConfig",
         [](const Exports& x, const std::string& m, const Value& a) {
             Args args{a};
             const auto* flags = args.integer("flags");
             const auto* firmware = args.text("firmware");
             const auto *major = args.integer("major"), *minor = args.integer("minor"), *patch = args.integer("patch");
             // The flags are narrowed to one byte below. Without the range test 256 would silently
             // become 0; 255 is the largest value let through.
             if (!flags || !firmware || !major || !minor || !patch || *flags < 0 || *flags > 0xFF)
                 return badArgument(m, a);
             return outcome("setBootConfig",
                            x.setBootConfig(static_cast<uint8_t>(*flags), firmware->data(), firmware->size(),
                                            static_cast<uint64_t>(*major), static_cast<uint64_t>(*minor),
                                            static_cast<uint64_t>(*patch)),
                            Value());
         }},
        {"flashWand",
         [](const Exports& x, const std::string& m, const Value& a) {
             Args args{a};
             const auto* serial = args.text("serial");
             const auto* firmware = args.text("firmware");
             const auto* mapped = args.integer("mappedId");
             // The mapped id is narrowed to a byte as well, so it gets the same 0 to 255 test.
             if (!serial || !firmware || !mapped || *mapped < 0 || *mapped > 0xFF) return badArgument(m, a);
             // Success answers with the number 0, where the setters answer with an empty value.
             return outcome("flashWand",
                            x.flashWand(serial->data(), serial->size(), firmware->data(), firmware->size(),
                                        static_cast<uint8_t>(*mapped)),
                            std::int64_t{0});
         }},
        {"getWands",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* id = Args{a}.text();
             if (!id) return badArgument(m, a);
             WandDescriptions1Packet out{};
             auto r = x.getWands(&out, id->data(), id->size());
             // The packet is converted only after a successful read.
             return outcome("getWands", r, r == ShimResult_Ok ? Value(wandsValue(out)) : Value());
         }},
        {"pairWand",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* id = Args{a}.text();
             if (!id) return badArgument(m, a);
             WandPairingReply0Packet out{};
             // onPairing is a free function, so later events find their way back through the
             // global channel and not through this request.
             auto r = x.pairWand(id->data(), id->size(), onPairing, &out);
             // "NotFound" repeats the default only because the argument after it has to be given:
             // InProgress is reported here as "PairingInProgress".
             return outcome("pairWand", r, pairingValue(*id, out), "NotFound", "PairingInProgress");
         }},
        {"cancelPairWand",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* id = Args{a}.text();
             if (!id) return badArgument(m, a);
             WandPairingReply0Packet out{};
             auto r = x.cancelPairWand(id->data(), id->size(), &out);
             return outcome("cancelPairWand", r, pairingValue(*id, out));
         }},
        {"getBootloaderStatus",
         [](const Exports& x, const std::string&, const Value&) {
             GetBootloaderStatus0Packet out{};
             auto r = x.getBootloaderStatus(&out);
             // On failure the zeroed packet has a count of 0 and gives an empty list, which
             // outcome then discards.
             return outcome("getBootloaderStatus", r, Map{{"statuses", bootloaderStatuses(out)}});
         }},
        {"getConnectedDevices",
         [](const Exports& x, const std::string&, const Value&) {
             GetConnectedDevices0Packet out{};
             auto r = x.getConnectedDevices(&out);
             return outcome("getConnectedDevices", r, devicesValue(out));
         }},
        {"queryHmdLock",
         [](const Exports& x, const std::string& m, const Value& a) {
             const auto* id = Args{a}.text();
             if (!id) return badArgument(m, a);
             HmdLockRequest0Packet out{};
             auto r = x.queryHmdLock(id->data(), id->size(), &out);
             // The reply repeats the id it was asked about, next to the name read from the packet.
             return outcome("queryHmdLock", r, Map{{"deviceId", *id}, {"displayName", fieldText(out.name)}});
         }},
        {"requestShowUi",
         [](const Exports& x, const std::string&, const Value&) {
             return outcome("requestShowUi", x.requestShowUi(), Value());
         }},
    };
    return table;
}

}  // namespace

// An empty redirect selects redirectOutput. The worker thread starts in the initializer list,
// possibly before the body runs, so the members that runWorker uses must be declared ahead of
// worker_.
LibraryChannel::LibraryChannel(Exports exports, RedirectOutput redirect)
    : exports_(exports),
      redirect_(redirect ? std::move(redirect) : RedirectOutput(redirectOutput)),
      wakeup_([this] { drainUi(); }),
      worker_([this](std::stop_token stop) { runWorker(stop); }) {
    // Published last, once the members exist, because a library thread may post to the channel as
    // soon as the lock is released.
    std::lock_guard lock(instanceMutex());
    instance = this;
}

LibraryChannel::~LibraryChannel() {
    {
        // Cleared before the teardown, so that library callbacks stop reaching this object. If a
        // newer channel has taken its place, that one stays registered.
        std::lock_guard lock(instanceMutex());
        if (instance == this) instance = nullptr;
    }
    // The stop request wakes an idle worker, but the worker leaves only when its queue is empty.
    // Jobs already queued still run, and join waits for them while the members they use are alive.
    worker_.request_stop();
    worker_.join();
}

// The setup is queued like any operation, so the caller does not wait for init. The queue runs in
// order, so start has to be called before the first invoke for operations to run after init.
void LibraryChannel::start() {
    enqueue([this] {
        // The callbacks first: the library's broadcast thread may connect, and
        // report it, before init returns; a state reported to no callback is
        // lost, and the application would show the service as unreachable.
        exports_.setServiceStateCallback(host::onServiceState);
        exports_.setShowHideUiCallback(onShowHide);
        exports_.setConnectedDevicesCallback(onDevices);
        exports_.setBootloaderStatusCallback(host::onBootloaderStatus);
        exports_.setWandsCallback(host::onWands);
        exports_.setHmdLocksCallback(host::onHmdLocks);
        exports_.setIntegerSettingCallback(onIntegerSetting);
        // A failed init is logged and nothing more: later operations still run, and each reports
        // its own result.
        if (auto r = exports_.init(); r != ShimResult_Ok) logg::logError("Client library init returned {}", r);
    });
}

// The future is taken first, because the promise may be fulfilled before this method returns.
// Copies of the promise then travel with the queued jobs.
channel::Future<Reply> LibraryChannel::invoke(std::string method, Value argument) {
    channel::Promise<Reply> promise;
    auto future = promise.future();
    // Handled on the calling thread without the library, so it works before start and does not
    // wait behind queued operations.
    if (method == "redirectLogs") {
        Args args{argument};
        const auto *out = args.text("stdout"), *err = args.text("stderr");
        if (!out || !err) {
            promise.set(badArgument(method, argument));
        } else if (auto r = redirect_(*out, *err); !r) {
            promise.set(errorReply("RedirectFailed", r.error().message()));
        } else {
            promise.set(Reply{Value()});
        }
        return future;
    }
    if (method == "bringToForeground") {
        // The hook is optional; without one the request still succeeds.
        if (raise_) raise_();
        promise.set(Reply{Value()});
        return future;
    }
    auto it = operations().find(method);
    if (it == operations().end()) {
        // An unknown method gives an error code instead of an ErrorReply, which keeps it distinct
        // from an operation that ran and failed.
        promise.set(Reply{std::make_error_code(std::errc::function_not_supported)});
        return future;
    }
    // The job owns the method and the argument, since the caller's copies are gone by the time the
    // worker runs it.
    enqueue([this, op = it->second, method = std::move(method), argument = std::move(argument), promise] {
        // The operation runs in the capture initializer, so on the worker and before anything is
        // posted. Only setting the promise is left for the other queue.
        postToUi([promise, reply = op(exports_, method, argument)] { promise.set(reply); });
    });
    return future;
}

// Neither handler_ nor earlyServiceState_ is locked here or in deliver, so this must be called on
// the thread that drains the UI queue.
void LibraryChannel::setCallHandler(CallHandler handler) {
    handler_ = std::move(handler);
    if (handler_ && earlyServiceState_) {
        // Queued, so that the application finishes installing its callbacks first.
        postCall("onServiceState", *earlyServiceState_);
        // Cleared so that a handler installed later is not given the same old state again.
        earlyServiceState_.reset();
    }
}

void LibraryChannel::postCall(std::string method, Value payload) {
    // The handler is looked up when the job runs, not now, so a call posted before the handler was
    // installed can still reach it.
    postToUi([this, method = std::move(method), payload = std::move(payload)] { deliver(method, payload); });
}

void LibraryChannel::postToUi(std::function<void()> job) {
    {
        std::lock_guard lock(uiMutex_);
        uiJobs_.push_back(std::move(job));
    }
    // Woken after the lock is released, so the draining thread does not run straight into a held
    // mutex.
    wakeup_.wake();
}

void LibraryChannel::drainUi() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(uiMutex_);
        // The whole queue is taken under the lock and run without it, so a job may post further
        // jobs. Those land in the now empty queue and wait for the next wake-up.
        jobs.swap(uiJobs_);
    }
    for (auto& job : jobs) job();
}

void LibraryChannel::deliver(const std::string& method, const Value& payload) {
    if (!handler_) {
        // Without a handler only the service state is kept, and a newer state replaces an older
        // one: after 0 and then 1, the handler later receives 1. Other calls are dropped.
        if (method == "onServiceState") earlyServiceState_ = payload;
        return;
    }
    // A failing handler is only logged; the call is not repeated.
    if (auto error = handler_(method, payload)) logg::logWarning("Channel call {} failed: {}", method, *error);
}

// Callable from any thread; jobs run one at a time in the order they were added.
void LibraryChannel::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void LibraryChannel::runWorker(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        // The wait returns false only when a stop was requested and the queue is empty. With two
        // jobs left at the stop, both are run before the thread returns.
        if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released while the job runs, so that enqueue never waits for a slow library call. It is
        // taken again before the queue is looked at.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace velmora::host
