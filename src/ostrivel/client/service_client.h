#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "host/proto/proto.h"
#include "logg/log.h"
#include "ostrivel/client/reply.h"
#include "utils/pipe/pipe.h"

// The client library's connection to the service: a broadcast connection that
// a thread of its own keeps open, reads and re-opens, and a unicast connection
// that request transactions open on demand and then reuse. The client counts
// as connected exactly while the broadcast connection stands.
namespace ostrivel::client {

class ServiceClient {
public:
    enum class ConnectionState : std::int32_t { Disconnected = 0, Connected = 1 };

    using StateCallback = std::function<void(ConnectionState)>;
    using Dispatch = std::function<void(std::uint16_t id, const std::uint8_t* payload, std::uint32_t length)>;
    template <typename T>
    using Handler = std::function<void(std::uint16_t id, const T& record)>;

    // Connect attempts of the broadcast thread while the service's pipe is
    // absent; of a transaction while the unicast pipe is absent.
    static constexpr std::chrono::milliseconds kAbsentRetry{500};
    static constexpr std::chrono::milliseconds kUnicastRetry{200};
    // After an attempt that failed otherwise (the service closed the
    // connection unserved, say): the pause before the next, from the first,
    // doubled after each failure in a row, up to the longest. While it
    // pauses the thread looks this often whether the service has started
    // anew, and then tries at once.
    static constexpr std::chrono::milliseconds kFirstBackOff{50};
    static constexpr std::chrono::milliseconds kLongestBackOff{5000};
    static constexpr std::chrono::milliseconds kRestartLook{250};
    // A new connection counts once the service has answered a request on the
    // unicast connection within this, and the broadcast connection still stands.
    static constexpr std::chrono::milliseconds kServedTimeout{2000};
    // A served broadcast connection that the same service closes sooner than
    // this counts as refused too: it is the broadcasts it refused, not the requests.
    static constexpr std::chrono::milliseconds kSettled{1000};

    // Starts the broadcast thread; a thread that cannot be started is
    // resource_unavailable_try_again. The new client is disconnected.
    static core::Result<std::unique_ptr<ServiceClient>> create();
    // Stops the broadcast thread at once, whatever it waits for. Not from a
    // callback of this client, nor while a transaction runs.
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Installs the callback and calls it at once, on this thread, with the
    // current state; from then on the broadcast thread calls it with every
    // change. Installation and the thread's reports are serialised, so the
    // callback's last report is always the state that stands.
    void setStateCallback(StateCallback callback);
    bool connected() const { return broadcast_.load() != nullptr; }

    // Broadcasts of this ID are decoded as T and handed to the handler on the
    // broadcast thread; one that does not decode is logged and dropped.
    template <typename T>
    void registerHandler(std::uint16_t id, Handler<T> handler) {
        insertHandler(id, std::make_shared<const Dispatch>(
                              [handler = std::move(handler)](std::uint16_t broadcastId, const std::uint8_t* payload,
                                                             std::uint32_t length) {
                                  T record{};
                                  if (auto decoded = host::proto::decodeRecord(host::proto::Payload(payload, length),
                                                                               record);
                                      !decoded) {
                                      (void)logg::logAndReturnErrorFmt(LOGG_HERE, decoded.error(),
                                                                       "Failed to decode packet [RequestID:{:#04x}]",
                                                                       broadcastId);
                                      return;
                                  }
                                  handler(broadcastId, record);
                              }));
    }
    // True when the ID had no handler; otherwise the new one replaces it (a
    // call in progress keeps the old one alive until it returns).
    bool insertHandler(std::uint16_t id, std::shared_ptr<const Dispatch> dispatch);
    std::shared_ptr<const Dispatch> findHandler(std::uint16_t id) const;

    // Sends one request and decodes its reply within the time-out, which
    // covers the connect, the write and the read. Transactions run one at a
    // time; a caller's time-out starts when its turn comes. Without the
    // broadcast connection: not_connected at once. A service that is absent
    // or does not answer: utils::pipe::Error::Timeout by the deadline. The
    // reply's errors are those of checkReplyHeader and the record's decoder.
    template <typename Request, typename Reply>
    core::Result<> transact(std::uint16_t requestId, const Request& request, Reply& reply,
                            std::chrono::milliseconds timeout) {
        if (!connected()) return std::errc::not_connected;
        std::lock_guard lock(transactionMutex_);
        auto received = exchange(
            requestId, [&](host::proto::Area area) { return encodeRequest(area, request); },
            kReplySize<Reply>, timeout);
        if (!received) return received.error();
        return parseReply(buffer_.data(), static_cast<std::size_t>(*received), reply);
    }

    // Wakes whatever waits on either connection; always succeeds.
    core::Result<> interrupt();

private:
    using Encoder = std::function<core::Result<std::uint64_t>(host::proto::Area)>;

    // A connection that threads read and replace, each keeping its own
    // reference while it uses it.
    class SharedPipe {
    public:
        std::shared_ptr<utils::pipe::Pipe> load() const {
            std::lock_guard lock(mutex_);
            return pipe_;
        }
        void store(std::shared_ptr<utils::pipe::Pipe> pipe) {
            std::lock_guard lock(mutex_);
            pipe_.swap(pipe);
        }

    private:
        mutable std::mutex mutex_;
        std::shared_ptr<utils::pipe::Pipe> pipe_;
    };

    ServiceClient() = default;

    // With the transaction mutex held: writes the header and the request into
    // the message buffer, sends it and reads the reply into the same buffer.
    core::Result<std::uint64_t> exchange(std::uint16_t requestId, const Encoder& encode, std::size_t replyRecordSize,
                                         std::chrono::milliseconds timeout);
    core::Result<std::shared_ptr<utils::pipe::Pipe>> connectUnicast(std::chrono::steady_clock::time_point deadline);

    void broadcastThreadMain();
    // Whether the service serves this client: a request answered on the
    // unicast connection, and the new broadcast connection not closed.
    bool served(const utils::pipe::Pipe& broadcast);
    void readBroadcasts(utils::pipe::Pipe& pipe, std::vector<std::uint8_t>& buffer);
    // Calls the state callback; with the state mutex held.
    void report(ConnectionState state);
    // False when the client stops during the pause.
    bool pause(std::chrono::milliseconds duration);
    // As pause, ended early when the service's broadcast socket is no longer
    // the one of the last attempt (the service started anew, or went).
    bool pauseUnlessRestarted(std::chrono::milliseconds duration,
                              const std::optional<utils::pipe::ServerSocket>& attempted);

    mutable std::mutex handlerMutex_;
    std::map<std::uint16_t, std::shared_ptr<const Dispatch>> handlers_;

    // Serialises the state callback's installation with the broadcast
    // thread's changes of the connection and their reports. Recursive so that
    // a state callback may install another.
    std::recursive_mutex stateMutex_;
    StateCallback stateCallback_;

    std::atomic<bool> running_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;

    SharedPipe broadcast_;
    SharedPipe unicast_;

    std::mutex transactionMutex_;
    std::vector<std::uint8_t> buffer_;

    std::thread thread_;
};

}  // namespace ostrivel::client
