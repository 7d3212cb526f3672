#include "ostrivel/client/service_client.h"

#include <algorithm>
#include <system_error>

#include "host/proto/packet_header.h"
#include "utils/pipe/error.h"

namespace ostrivel::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::pipe::Pipe;
using PipeError = utils::pipe::Error;

constexpr std::string_view kUnicastPipe = "QuorvaneUnicast";
constexpr std::string_view kBroadcastPipe = "QuorvaneBroadcast";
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

void ServiceClient::broadcastThreadMain() {
    std::vector<std::uint8_t> buffer;
    while (running_) {
        auto made = Pipe::connect(kBroadcastPipe);
        if (!made) {
            if (is(made.error(), PipeError::AddressNotFound)) {
                // The service is not running: look again quietly.
                (void)pause(kAbsentRetry);
            } else {
                (void)logg::logAndReturnError(LOGG_HERE, made.error(), "Failed to create client pipe");
                (void)pause(kFailedRetry);
            }
            continue;
        }
        std::shared_ptr<Pipe> pipe(std::move(*made));
        buffer.assign(pipe->maxMessageSize(), 0);
        {
            std::lock_guard lock(stateMutex_);
            if (!running_) break;
            broadcast_.store(pipe);
            logg::logDebug("Connected broadcast pipe");
            report(ConnectionState::Connected);
        }
        readBroadcasts(*pipe, buffer);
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
