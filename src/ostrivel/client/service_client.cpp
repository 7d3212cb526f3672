#include "ostrivel/client/service_client.h"

#include <algorithm>
#include <system_error>

#include "host/proto/packet_header.h"
#include "host/proto/request_ids.h"
#include "utils/pipe/error.h"

namespace ostrivel::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::pipe::Pipe;
using PipeError = utils::pipe::Error;

constexpr std::string_view kUnicastPipe = "QuorvaneUnicast";
constexpr std::string_view kBroadcastPipe = "QuorvaneBroadcast";

std::string broadcastPath() { return std::string(utils::pipe::kPipePathPrefix) + std::string(kBroadcastPipe); }
constexpr std::size_t kHeaderSize = host::proto::PacketHeader::kSize;
// The u64 code of an error reply.
constexpr std::size_t kErrorCodeSize = 8;

bool is(const std::error_code& ec, PipeError e) { return ec == utils::pipe::make_error_code(e); }

}  // namespace

core::Result<std::unique_ptr<ServiceClient>> ServiceClient::create() {
    std::unique_ptr<ServiceClient> client(new ServiceClient());
    client->running_ = true;
    try {
        client->thread_ = std::thread([c = client.get()] { c->broadcastThreadMain(); });
    } catch (const std::system_error&) {
        client->running_ = false;
        return std::errc::resource_unavailable_try_again;
    }
    return client;
}

ServiceClient::~ServiceClient() {
    {
        std::lock_guard lock(pauseMutex_);
        running_ = false;
    }
    pauseCv_.notify_all();
    {
        // A connection the thread publishes after this finds the flag cleared
        // before it reads; one published before is interrupted here.
        std::lock_guard lock(stateMutex_);
        (void)interrupt();
    }
    if (thread_.joinable()) thread_.join();
}

void ServiceClient::setStateCallback(StateCallback callback) {
    std::lock_guard lock(stateMutex_);
    stateCallback_ = std::move(callback);
    report(connected() ? ConnectionState::Connected : ConnectionState::Disconnected);
}

void ServiceClient::report(ConnectionState state) {
    // A copy, so that a callback that installs another does not destroy itself.
    const StateCallback callback = stateCallback_;
    if (callback) callback(state);
}

bool ServiceClient::insertHandler(std::uint16_t id, std::shared_ptr<const Dispatch> dispatch) {
    std::shared_ptr<const Dispatch> replaced;
    std::lock_guard lock(handlerMutex_);
    auto [it, inserted] = handlers_.try_emplace(id, dispatch);
    if (!inserted) {
        // Released after the lock, where the old function may run its destructor.
        replaced = std::exchange(it->second, std::move(dispatch));
    }
    return inserted;
}

std::shared_ptr<const ServiceClient::Dispatch> ServiceClient::findHandler(std::uint16_t id) const {
    std::lock_guard lock(handlerMutex_);
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
}

core::Result<> ServiceClient::interrupt() {
    if (auto pipe = unicast_.load()) {
        if (auto r = pipe->interrupt(); !r) {
            logg::logWarning("Failed to interrupt unicast pipe : {}:{}", r.error().category().name(), r.error().value());
        }
    }
    if (auto pipe = broadcast_.load()) {
        if (auto r = pipe->interrupt(); !r) {
            logg::logWarning("Failed to interrupt broadcast pipe : {}:{}", r.error().category().name(),
                             r.error().value());
        }
    }
    return {};
}

core::Result<std::shared_ptr<Pipe>> ServiceClient::connectUnicast(Clock::time_point deadline) {
    for (;;) {
        auto made = Pipe::connect(kUnicastPipe);
        if (made) {
            std::shared_ptr<Pipe> pipe(std::move(*made));
            buffer_.assign(pipe->maxMessageSize(), 0);
            unicast_.store(pipe);
            logg::logDebug("Connected unicast pipe");
            return pipe;
        }
        if (!is(made.error(), PipeError::AddressNotFound) && !is(made.error(), PipeError::Timeout)) {
            return logg::logAndReturnError(LOGG_HERE, made.error(), "Failed to create client pipe");
        }
        const auto now = Clock::now();
        if (now >= deadline) return PipeError::Timeout;
        // The last attempt falls on the deadline, not after it.
        std::this_thread::sleep_for(std::min<Clock::duration>(kUnicastRetry, deadline - now));
    }
}

core::Result<std::uint64_t> ServiceClient::exchange(std::uint16_t requestId, const Encoder& encode,
                                                    std::size_t replyRecordSize, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::uint64_t minimum = kHeaderSize + replyRecordSize;
    const std::uint64_t replyCapacity = minimum + kErrorCodeSize;
    for (;;) {
        std::shared_ptr<Pipe> pipe = unicast_.load();
        const bool fresh = !pipe;
        if (!pipe) {
            auto made = connectUnicast(deadline);
            if (!made) return made.error();
            pipe = std::move(*made);
        }
        if (pipe->maxMessageSize() < minimum) {
            return logg::logAndReturnErrorFmt(LOGG_HERE, PipeError::OverflowOnWrite,
                                              "Pipe cannot accommodate message ({} > {})", minimum,
                                              pipe->maxMessageSize());
        }
        if (buffer_.size() < replyCapacity) {
            return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::no_buffer_space),
                                           "Buffer unavailable");
        }
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);

        host::proto::encodeHeader({host::proto::kProtocolVersion, 0, 0, requestId}, buffer_.data());
        auto encoded = encode(host::proto::Area(buffer_.data() + kHeaderSize, buffer_.size() - kHeaderSize));
        if (!encoded) return logg::logAndReturnError(LOGG_HERE, encoded.error(), "Failed to encode packet");

        auto received = pipe->transact(buffer_.data(), kHeaderSize + *encoded, buffer_.data(), replyCapacity, left);
        if (received) return *received;

        const std::error_code failure = received.error();
        // Every failure below leaves the connection in a state nobody can
        // trust: a message half sent or half read, or a broken link.
        unicast_.store(nullptr);
        if (is(failure, PipeError::OverflowOnRead)) {
            // The rest of the long reply would be read as the next one's.
            return logg::logAndReturnError(LOGG_HERE, failure, "Read overflow");
        }
        if (fresh && is(failure, PipeError::Disconnected)) {
            // Closed before its first reply: a connection the service does not
            // serve (it does not admit this user, or the user is at its
            // limit). Connecting again at once would only spin.
            return failure;
        }
        if (is(failure, PipeError::Timeout) || is(failure, PipeError::AddressNotFound) ||
            is(failure, PipeError::Disconnected)) {
            // A broken connection (the service restarted) is made again and
            // the request sent again, while time is left.
            if (Clock::now() >= deadline) return PipeError::Timeout;
            continue;
        }
        return logg::logAndReturnError(LOGG_HERE, failure, "Failed to transact pipe");
    }
}

bool ServiceClient::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(pauseMutex_);
    return !pauseCv_.wait_for(lock, duration, [this] { return !running_.load(); });
}

bool ServiceClient::pauseUnlessRestarted(std::chrono::milliseconds duration,
                                         const std::optional<utils::pipe::ServerSocket>& attempted) {
    const auto end = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) return running_;
        if (!pause(std::min(left, kRestartLook))) return false;
        if (utils::pipe::serverSocket(broadcastPath()) != attempted) return true;
    }
}

bool ServiceClient::served(const Pipe& broadcast) {
    std::lock_guard lock(transactionMutex_);
    // Any reply, an error reply too, says the service reads this client's
    // requests; the device list is what a client asks for first anyway.
    auto answered = exchange(
        host::proto::kGetConnectedDevices,
        [](host::proto::Area area) { return encodeRequest(area, host::proto::Void0Packet{}); },
        host::proto::kWireSize<host::proto::GetConnectedDevices0Packet>, kServedTimeout);
    // A refused broadcast connection is closed as soon as the service takes
    // it, which it has done by now unless it is slow to: a connection it
    // closes later counts by kSettled.
    return answered && !broadcast.peerHungUp();
}

void ServiceClient::broadcastThreadMain() {
    std::vector<std::uint8_t> buffer;
    // A spell of failed attempts is logged once, when it begins; it ends with
    // a connection that stood.
    bool failing = false;
    std::chrono::milliseconds backOff = kFirstBackOff;
    const auto failed = [&](const std::optional<utils::pipe::ServerSocket>& attempted, auto&& log) {
        if (!std::exchange(failing, true)) log();
        (void)pauseUnlessRestarted(std::exchange(backOff, std::min(backOff * 2, kLongestBackOff)), attempted);
    };
    const auto refused = [] {
        logg::logWarning("The service closed this client's connection unserved (it does not admit this user, or the "
                         "user holds all the connections it may); trying again after growing pauses");
    };
    while (running_) {
        const auto attempted = utils::pipe::serverSocket(broadcastPath());
        auto made = Pipe::connect(kBroadcastPipe);
        if (!made) {
            if (is(made.error(), PipeError::AddressNotFound)) {
                // The service is not running: look again quietly, and try it
                // at once when it is back.
                backOff = kFirstBackOff;
                (void)pause(kAbsentRetry);
            } else {
                failed(attempted, [&] {
                    (void)logg::logAndReturnError(LOGG_HERE, made.error(), "Failed to create client pipe");
                });
            }
            continue;
        }
        std::shared_ptr<Pipe> pipe(std::move(*made));
        if (!served(*pipe)) {
            if (!running_) break;
            pipe.reset();
            failed(attempted, refused);
            continue;
        }
        buffer.assign(pipe->maxMessageSize(), 0);
        {
            std::lock_guard lock(stateMutex_);
            if (!running_) break;
            broadcast_.store(pipe);
            logg::logDebug("Connected broadcast pipe");
            report(ConnectionState::Connected);
        }
        const auto since = Clock::now();
        readBroadcasts(*pipe, buffer);
        pipe.reset();
        if (!running_) break;
        if (Clock::now() - since >= kSettled) {
            // A connection that stood ended: the service stopped or restarted,
            // and is looked for again at once.
            failing = false;
            backOff = kFirstBackOff;
            continue;
        }
        failed(attempted, refused);
    }
}

void ServiceClient::readBroadcasts(Pipe& pipe, std::vector<std::uint8_t>& buffer) {
    while (running_) {
        auto received = pipe.read(buffer.data(), buffer.size(), std::nullopt);
        if (received) {
            auto id = checkBroadcastHeader(buffer.data(), static_cast<std::size_t>(*received));
            if (!id) {
                // Nothing more of this connection can be read; the next
                // connect replaces it.
                if (host::proto::is(id.error(), host::proto::Error::ServerProtocolIncompatible)) return;
                continue;
            }
            if (auto dispatch = findHandler(*id)) {
                (*dispatch)(*id, buffer.data() + kHeaderSize, static_cast<std::uint32_t>(*received - kHeaderSize));
            }
            continue;
        }
        if (is(received.error(), PipeError::Interrupted)) continue;
        std::lock_guard lock(stateMutex_);
        broadcast_.store(nullptr);
        if (is(received.error(), PipeError::Disconnected)) {
            report(ConnectionState::Disconnected);
        } else {
            (void)logg::logAndReturnError(LOGG_HERE, received.error(), "Failed to read on client pipe");
        }
        return;
    }
}

}  // namespace ostrivel::client
