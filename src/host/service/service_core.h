#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "host/service/client_access.h"
#include "host/service/module.h"
#include "host/proto/proto.h"
#include "host/service/module_list.h"
#include "host/service/module_utils/utils.h"
#include "utils/version.h"

namespace utils::pipe {
class Pipe;
}

namespace host::service {

enum class ServiceState : std::int8_t { Stopped = -2, Stopping = -1, Aborted = 0, Starting = 1, Running = 2 };

// The service's own version: the firmware version running glasses must report.
const utils::Version& serviceVersion();

// The service core: the module list, the unicast and broadcast pipe servers
// and the services modules reach through their context. The service's entry
// makes the one the service runs, with the entry's USB transport; tests make
// their own.
class ServiceCore {
public:
    using StorageFactory = std::function<core::Result<std::shared_ptr<utils::persistent_storage::PersistentStorage>>(
        std::function<void(utils::persistent_storage::PersistentStorage&)> firstStartDefaults)>;
    using ModuleFactory = std::function<void(ModuleList&)>;

    struct Options {
        // The settings store; the file-backed store in the state folder when empty.
        StorageFactory makeStorage;
        // The built-in modules; createBuiltinModules when empty.
        ModuleFactory makeModules;
        // The USB transport modules open devices through: the one the service's
        // device monitor watches. Empty: modules reach no devices.
        std::shared_ptr<usb::Transport> usbTransport;
        std::string unicastPipe = "QuorvaneUnicast";
        std::string broadcastPipe = "QuorvaneBroadcast";
        // A client that stops reading cannot hold a reply write, and with it the
        // shutdown, longer than this.
        std::chrono::milliseconds replyWriteTimeout{2000};
        // Who is served at all, on both sockets; the others' connections are
        // closed unserved before they count below.
        ClientAccess::Rules access = ClientAccess::systemRules();
        // Each unicast connection costs a thread and two descriptors, each
        // broadcast connection two descriptors. Each admitted user (the
        // peer's SO_PEERCRED user) may hold this
        // many connections of each kind; its next ones are closed unserved,
        // and no other user's connection is touched to make room.
        std::size_t maxConnectionsPerUser = 32;
        // All users' connections of each kind together: what the service's
        // descriptors and threads allow.
        std::size_t maxConnections = 256;
        // A unicast connection that has not sent a complete request this long
        // after it was made is closed. One that has is never closed for
        // idleness: what it holds (locks, reservations, streams, uploads, a
        // boot configuration) lasts until it leaves.
        std::chrono::milliseconds startTimeout{10000};
        // What a connection and a user may hold of the modules' resources.
        ClientLimits clientLimits;
        // The memory the uploads of one user, and of all users, may take:
        // two whole uploads per user, a wand image and a boot image.
        std::uint64_t uploadBytesPerUser = 2 * proto::kMaxTransferSize;
        std::uint64_t uploadBytesTotal = 8 * proto::kMaxTransferSize;
        // A broadcast client whose writes time out this many passes in a row
        // has stopped reading and is dropped.
        int maxMissedBroadcasts = 3;
    };

    ServiceCore();
    explicit ServiceCore(Options options);
    ~ServiceCore();
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    // When the servers take their first connections once the service runs:
    // at once, or from serve() on, for an entry with more to do before
    // clients may ask (connections made meanwhile wait in the sockets' queues).
    enum class Serving : std::uint8_t { AtOnce, WhenServed };

    core::Result<> runService(std::vector<std::unique_ptr<ServiceModule>> furtherModules,
                              Serving serving = Serving::AtOnce);
    // Lets the servers of a core run with Serving::WhenServed take connections.
    void serve();
    core::Result<> stopService();
    // Stops the core after a fatal error of a server thread.
    void abort();
    ServiceState getServiceState() const { return state_.load(); }

    void dispatchDeviceArrival(const usb::UsbDeviceId& device);
    void dispatchDeviceRemoval(const usb::UsbDeviceId& device);

    ModuleList& modules() { return modules_; }

private:
    struct StagedHandle {
        core::UniqueFd handle;
        std::int64_t clientProcessId = 0;
        HandleWriter writer;
        bool set = false;
    };
    // A connection as shutdown finds it, to interrupt its wait.
    struct Connection {
        utils::pipe::Pipe* pipe = nullptr;
    };
    struct BroadcastClient {
        std::unique_ptr<utils::pipe::Pipe> pipe;
        std::int64_t user = -1;
        int missed = 0;  // broadcasts in a row whose write timed out
    };
    // Connections of one kind per local user, and the users refused since
    // they last got one in (each warned about once per spell).
    struct UserShares {
        std::map<std::int64_t, std::size_t> held;
        std::set<std::int64_t> refused;
        std::size_t total = 0;
        // Counts the connection in; false, with one warning per spell, past the user's share or the total.
        bool admit(std::int64_t user, std::size_t perUser, std::size_t all, const char* kind);
        void leave(std::int64_t user);
    };

    ModuleContext makeContext(std::size_t index);
    void gatherInitialSettings(utils::persistent_storage::PersistentStorage& store);
    void shutdown();
    void joinServerThreads();

    void unicastServerThread();
    void clientLoop(std::uint32_t key, std::unique_ptr<utils::pipe::Pipe> pipe);
    void reapFinishedClients();
    // After a failure of accept or of thread creation: the pause before the
    // next try, cut short by a stop.
    void pauseServing(std::chrono::milliseconds pause);
    core::Result<> writeReply(utils::pipe::Pipe& pipe, std::uint8_t* buffer, std::uint16_t requestId,
                              std::uint32_t payloadLength);
    core::Result<> writeErrorReply(utils::pipe::Pipe& pipe, std::uint8_t* buffer, std::uint16_t requestId,
                                   proto::ErrorReplyCode code);
    core::Result<> writeHandleReply(utils::pipe::Pipe& pipe, std::uint8_t* buffer, std::uint64_t capacity,
                                    std::uint16_t requestId, StagedHandle& slot);

    void requestBroadcast(std::size_t index);
    void broadcastServerThread();
    // The broadcast thread's: a new client joins the list, or is closed at the limit.
    void addBroadcastClient(std::unique_ptr<utils::pipe::Pipe> connection);
    // The broadcast thread's: the clients marked gone leave the list and their shares.
    void removeBroadcastClients(const std::vector<bool>& gone);
    core::Result<> offerBroadcast(ServiceModule& module);

    Options options_;
    ClientAccess access_;
    std::atomic<ServiceState> state_{ServiceState::Stopped};
    std::atomic<bool> running_{false};
    std::atomic<bool> shutdownStarted_{false};
    std::atomic<bool> serversGo_{false};

    ModuleList modules_;
    std::shared_ptr<ServiceFileProvider> fileProvider_;
    std::shared_ptr<utils::persistent_storage::PersistentStorage> storage_;
    std::shared_ptr<LifecycleManager> lifecycleManager_;
    std::shared_ptr<UploadBudget> uploadBudget_;
    std::mutex lifecycleLock_;

    std::thread unicastThread_;
    std::thread broadcastThread_;
    // Written by the server threads before they serve; read by shutdown and requestBroadcast.
    std::atomic<utils::pipe::Pipe*> unicastServerPipe_{nullptr};
    std::atomic<utils::pipe::Pipe*> broadcastServerPipe_{nullptr};
    std::unique_ptr<utils::pipe::Pipe> unicastServerOwned_;
    std::unique_ptr<utils::pipe::Pipe> broadcastServerOwned_;

    std::mutex pauseLock_;
    std::condition_variable pauseWake_;

    // pipesLock: the connection tables and the broadcast clients. Only the
    // broadcast thread changes broadcastClients_, under the lock; it reads
    // them, and writes to them, without it.
    std::mutex pipesLock_;
    std::map<std::uint32_t, std::shared_ptr<Connection>> unicastClients_;
    std::map<std::uint32_t, std::thread> clientThreads_;
    std::vector<std::uint32_t> finishedClients_;
    std::uint32_t nextConnectionKey_ = 0;
    UserShares unicastShares_;
    std::vector<BroadcastClient> broadcastClients_;
    // The broadcast thread's own.
    UserShares broadcastShares_;
    // The broadcast thread's own: the clients' pipes its accept watches for
    // hang-ups, rebuilt before each wait.
    std::vector<const utils::pipe::Pipe*> watchedBroadcastClients_;
    // The broadcast thread's own.
    std::vector<std::uint8_t> broadcastBuffer_;
    // Whether taking a waiting connection before an offer failed since the
    // accept loop last accepted one.
    bool broadcastJoinFailed_ = false;

    std::atomic<std::uint64_t> clientCounter_{0};
    std::atomic<std::uint64_t> pendingBroadcasts_{0};
};

}  // namespace host::service
