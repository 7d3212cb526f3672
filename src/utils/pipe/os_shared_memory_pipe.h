#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/linux/unique_fd.h"
#include "core/result.h"
#include "logg/fault_spell.h"
#include "utils/circular_queue.h"
#include "utils/pipe/control_sender.h"
#include "utils/pipe/os_pipe_interface.h"
#include "utils/pipe/shared_memory_section.h"
#include "utils/pipe/shm_control_packet.h"
#include "utils/pipe/write_ring.h"

namespace utils::pipe {

inline constexpr std::uint64_t kShmMaxMessageSize = 0x80000;
// The most announced messages the service keeps unread; a client that
// announces more is refused.
inline constexpr std::size_t kShmMaxQueuedMessages = 1024;
// How long the service's control packets may take: Config, and the Shutdown
// at the end, which goes behind the announcements still waiting for a client
// that has not read them. No other packet waits. Tests shorten them.
struct ShmTimeouts {
    std::chrono::milliseconds config{5000};
    std::chrono::milliseconds control{1000};
};

// A message stream between the service and one client process through a
// shared memory section of write capacity + read capacity bytes: [0, write
// capacity) is the ring the service writes and the client reads, the rest the
// ring the client writes and the service reads. Nothing else is in the
// section. Every message is announced by its own DataAvailable {offset in the
// writer's ring, size} on the control pipe and given back, in the order
// announced, by a DataConsumed with the same two values; Config, carrying the
// section, is the first packet the client reads. Control packets the client's
// end has no room for wait in order in the pipe's control channel, and its
// sender sends them as the client reads: a client that pauses loses nothing
// until the ring or its message cap is full.
// Used by one thread at a time.
class OsSharedMemoryPipe : private OsPipeInterface {
public:
    struct Created;

    // The section and the first control packet (Config, carrying the section)
    // are ready when this returns; the caller passes the returned client end of
    // the control pipe to the client process with writeWithHandle. The sender
    // sends what waits; without one, creation is invalid_argument.
    static core::Result<Created> create(std::uint64_t clientProcessId, std::uint32_t writeCapacity,
                                        std::uint32_t readCapacity, const std::shared_ptr<ControlSender>& sender,
                                        ShmTimeouts timeouts = {});

    // Unmaps the section and leaves the client its Shutdown behind the
    // announcements still waiting, for the sender to send within the control
    // time-out; never waits. What the client has mapped stays readable.
    ~OsSharedMemoryPipe() override;

    std::uint64_t maxMessageSize() const override;
    core::Result<std::uint64_t> read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout) override;
    // A message that finds the ring or its message cap full for the whole
    // time-out gives Timeout and leaves nothing behind; a client that went
    // away gives Disconnected. Neither is logged: the writer decides what they
    // mean. The announcement never waits: it goes behind those still waiting.
    core::Result<> write(const std::uint8_t* data, std::uint64_t size, Timeout timeout) override;

    // Where the write ring stands, for diagnostics.
    WriteRing::Marks ringMarks();
    const std::string& controlPipeName() const { return control->endpoint().name(); }
    // Announcements and give-backs waiting for room at the client's end.
    std::size_t controlPacketsWaiting() const { return control->waiting(); }

private:
    OsSharedMemoryPipe(std::uint32_t writeCapacity, std::uint32_t readCapacity, ShmTimeouts timeouts);

    core::Result<core::UniqueFd> initServicePipe(std::uint64_t clientProcessId,
                                                 const std::shared_ptr<ControlSender>& sender);
    core::Result<> createSharedMemory();
    core::Result<core::UniqueFd> createAnonymousPipe(const std::shared_ptr<ControlSender>& sender);
    // Takes in the control packets already waiting and then, while keepWaiting
    // holds, waits up to the time-out for each further batch.
    core::Result<> drainRead(Timeout timeout, const std::function<bool()>& keepWaiting);
    core::Result<> handleControlPacket(const ShmControlPacket& packet);
    // A packet of the client's that the service refuses: told once per spell
    // of such packets, however fast they come.
    core::Result<> refuse(std::error_code error, std::string_view text);
    bool fits(std::uint64_t size);
    core::Result<> close();

    // Owns the control pipe's service end; outlives the pipe while its close
    // is being finished.
    std::shared_ptr<ControlChannel> control;
    SharedMemorySection section;
    std::mutex lock;
    WriteRing ring;
    std::uint32_t writeCapacity;
    std::uint32_t readCapacity;
    ShmTimeouts timeouts;
    circular_queue<ShmControlPacket, kShmMaxQueuedMessages> received;
    // A batch of control packets read at once: one system call takes in every
    // give-back waiting.
    static constexpr std::size_t kReceiveBatch = 32;
    std::array<std::uint8_t, kShmControlPacketSize * kReceiveBatch> receiveBuffer{};
    std::array<std::uint64_t, kReceiveBatch> receivedLengths{};
    // The packets of the batch not yet handled: [batchNext, batchSize).
    std::size_t batchSize = 0;
    std::size_t batchNext = 0;
    logg::FaultSpell peerFaults{"Client of a shared memory pipe"};
};

struct OsSharedMemoryPipe::Created {
    std::unique_ptr<OsSharedMemoryPipe> pipe;
    core::UniqueFd clientEnd;
};

}  // namespace utils::pipe
