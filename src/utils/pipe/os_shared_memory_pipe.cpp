#include "utils/pipe/os_shared_memory_pipe.h"

#include <cstring>

#include "logg/log.h"

namespace utils::pipe {
OsSharedMemoryPipe::OsSharedMemoryPipe(std::uint32_t writeCapacity, std::uint32_t readCapacity,
                                       ShmTimeouts timeouts)
    : OsPipeInterface(std::string(), PipeMode::Service),
      ring(writeCapacity),
      writeCapacity(writeCapacity),
      readCapacity(readCapacity),
      timeouts(timeouts) {}

core::Result<OsSharedMemoryPipe::Created> OsSharedMemoryPipe::create(std::uint64_t clientProcessId,
                                                                     std::uint32_t writeCapacity,
                                                                     std::uint32_t readCapacity,
                                                                     const std::shared_ptr<ControlSender>& sender,
                                                                     ShmTimeouts timeouts) {
    if (!sender) {
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "No sender for the control packets of a shared memory pipe");
    }
    std::unique_ptr<OsSharedMemoryPipe> pipe(new OsSharedMemoryPipe(writeCapacity, readCapacity, timeouts));
    auto clientEnd = pipe->initServicePipe(clientProcessId, sender);
    if (!clientEnd) return clientEnd.error();
    return Created{std::move(pipe), std::move(*clientEnd)};
}

core::Result<core::UniqueFd> OsSharedMemoryPipe::initServicePipe([[maybe_unused]] std::uint64_t clientProcessId,
                                                                 const std::shared_ptr<ControlSender>& sender) {
    if (mode() != PipeMode::Service) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation,
                                       "Can't init non-service pipe as service pipe");
    }
    if (auto r = createSharedMemory(); !r) {
        return logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to allocate shared memory");
    }
    auto clientEnd = createAnonymousPipe(sender);
    if (!clientEnd) return logg::logAndReturnError(LOGG_HERE, clientEnd.error(), "Failed to create anonymous OS pipe");

    const auto encodeConfig = [this](std::uint8_t* buffer, std::uint64_t capacity,
                                     int handle) -> core::Result<std::uint64_t> {
        ShmControlPacket config{ShmPacketType::Config, writeCapacity, readCapacity, 0, 0};
        config.setHandle(static_cast<std::uint64_t>(handle));
        return ShmControlPacket::encode(config, buffer, capacity);
    };
    // The section travels in the queue of the client end, which reaches the
    // client's process later over that client's own connection, where the
    // process is checked; nothing here needs its id.
    std::array<std::uint8_t, kShmControlPacketSize> configBuffer{};
    std::lock_guard guard(lock);
    auto sent = control->endpoint().writeWithHandle(configBuffer.data(), configBuffer.size(), encodeConfig,
                                                   section.handle(), timeouts.config);
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent.error(), "Failed to write config packet on anon");
    return std::move(*clientEnd);
}

core::Result<> OsSharedMemoryPipe::createSharedMemory() {
    std::lock_guard guard(lock);
    // Without rings there is nothing to share: an empty section, refused.
    auto created = SharedMemorySection::create(std::uint64_t{writeCapacity} + readCapacity);
    if (!created) return created.error();
    section = std::move(*created);
    return {};
}

core::Result<core::UniqueFd> OsSharedMemoryPipe::createAnonymousPipe(const std::shared_ptr<ControlSender>& sender) {
    auto endpoint = std::make_unique<OsAnonymousPipeInterface>(PipeMode::Service);
    auto clientEnd = endpoint->init();
    if (!clientEnd) return clientEnd.error();
    // Every announcement the ring can hold, and every give-back of the
    // messages the client may queue, can wait at once.
    const std::size_t waiting = (writeCapacity > 0 ? ring.maxHeld() : 0) +
                                (readCapacity > 0 ? kShmMaxQueuedMessages : 0);
    control = std::make_shared<ControlChannel>(std::move(endpoint), waiting, sender);
    peerFaults = logg::FaultSpell("Client of the shared memory pipe " + control->endpoint().name());
    return clientEnd;
}

OsSharedMemoryPipe::~OsSharedMemoryPipe() {
    if (auto r = close(); !r) logg::logAndReturnError(LOGG_HERE, r.error(), "Failed to deallocate shared memory");
    // The client's own mapping keeps what was announced readable while the
    // rest of the announcements and the Shutdown reach it.
    if (control) control->close(timeouts.control);
}

core::Result<> OsSharedMemoryPipe::close() {
    std::lock_guard guard(lock);
    if (!section.mapped()) {
        logg::logWarning("Duplicate close on shared memory");
        return {};
    }
    return section.close();
}

std::uint64_t OsSharedMemoryPipe::maxMessageSize() const { return kShmMaxMessageSize; }

WriteRing::Marks OsSharedMemoryPipe::ringMarks() {
    std::lock_guard guard(lock);
    return ring.marks();
}

core::Result<> OsSharedMemoryPipe::drainRead(Timeout timeout, const std::function<bool()>& keepWaiting) {
    bool tookAll = false;
    for (;;) {
        // What is left of the last batch comes first: a packet refused there
        // ended that drain, and the packets behind it are still the client's.
        while (batchNext < batchSize) {
            const std::size_t i = batchNext++;
            // A control packet is 17 bytes, no more.
            if (receivedLengths[i] > kShmControlPacketSize) {
                return refuse(Error::OverflowOnRead, fmt::format("Error during drainRead: control message longer "
                                                                 "than {} bytes",
                                                                 kShmControlPacketSize));
            }
            auto packet = ShmControlPacket::decode(receiveBuffer.data() + i * kShmControlPacketSize,
                                                   receivedLengths[i]);
            if (!packet) return refuse(packet.error(), "Failed to decode packet: " + packet.error().message());
            // A refused packet is the client's fault, already told.
            if (auto r = handleControlPacket(*packet); !r) return r.error();
            peerFaults.behaved();
        }
        const bool waiting = keepWaiting();
        // A batch shorter than asked for took in all that was there: asking
        // again at once would only cost a system call.
        if (!waiting && tookAll) return {};
        auto n = control->receive(receiveBuffer.data(), receivedLengths.data(), kReceiveBatch,
                                  waiting ? timeout : Timeout(std::chrono::milliseconds(0)));
        if (!n) {
            if (n.error() == Error::Timeout) return waiting ? n.error() : std::error_code();
            // The client went away: its owner drops the pipe, quietly.
            if (n.error() == Error::Disconnected) return n.error();
            return logg::logAndReturnError(LOGG_HERE, n.error(), "Error during drainRead");
        }
        batchSize = *n;
        batchNext = 0;
        tookAll = batchSize < kReceiveBatch;
    }
}

core::Result<> OsSharedMemoryPipe::handleControlPacket(const ShmControlPacket& packet) {
    switch (packet.type) {
        case ShmPacketType::Shutdown:
            return Error::Disconnected;
        case ShmPacketType::DataAvailable: {
            // The client's word decides where the service reads: it must lie
            // inside the read ring. The sum is taken in 64 bits, where two
            // 32-bit values cannot overflow.
            if (readCapacity == 0) return refuse(Error::InvalidOperation, "Data available on non-reader pipe");
            if (std::uint64_t{packet.a} + packet.b > readCapacity) {
                return refuse(Error::InvalidOperation,
                              fmt::format("Data available outside the read ring ({:#x} + {:#x} > {:#x})", packet.a,
                                          packet.b, readCapacity));
            }
            if (received.full()) {
                return refuse(Error::InvalidOperation, fmt::format("Too many unread messages ({})", received.size()));
            }
            received.push_back(packet);
            return {};
        }
        case ShmPacketType::DataConsumed: {
            std::lock_guard guard(lock);
            auto given = ring.deallocate(packet.a, packet.b);
            if (!given) return refuse(given.error(), ring.refusal(packet.a, packet.b));
            return {};
        }
        default:
            return refuse(Error::InvalidOperation,
                          fmt::format("Invalid packet type : {:#x}", static_cast<unsigned>(packet.type)));
    }
}

core::Result<> OsSharedMemoryPipe::refuse(std::error_code error, std::string_view text) {
    peerFaults.fault(text);
    return error;
}

bool OsSharedMemoryPipe::fits(std::uint64_t size) {
    std::lock_guard guard(lock);
    auto space = ring.checkSpace(static_cast<std::uint32_t>(size));
    if (!space && space.error() != std::errc::not_enough_memory) {
        logg::logAndReturnError(LOGG_HERE, space.error(), "Failed to check space");
    }
    return bool(space);
}

core::Result<> OsSharedMemoryPipe::write(const std::uint8_t* data, std::uint64_t size, Timeout timeout) {
    if (writeCapacity == 0) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't write to non-writer pipe");
    }
    if (!section.mapped()) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't write to closed pipe");
    }
    // Such a message would never fit, and a write without time-out would wait for it forever.
    if (size > writeCapacity) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::OverflowOnWrite,
                                          "Message larger than the write ring ({} > {})", size, writeCapacity);
    }
    // The give-backs waiting are taken in batches: when the message needs
    // their space, or once enough are outstanding that a batch is worth its
    // system call; so the client's end never fills up with them. A message
    // that fits goes straight into the ring.
    if (ring.held() >= kReceiveBatch || !fits(size)) {
        // Whatever failed was told where it arose, a client's faults once per spell.
        if (auto r = drainRead(timeout, [&] { return !fits(size); }); !r) return r;
    }

    std::unique_lock guard(lock);
    auto allocation = ring.allocate(static_cast<std::uint32_t>(size));
    if (!allocation) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, allocation.error(), "Failed to allocate shared memory ({} bytes)",
                                          size);
    }
    if (!section.mapped()) {
        ring.cancel(*allocation);
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't write to closed pipe");
    }
    std::memcpy(section.data() + allocation->offset, data, size);
    guard.unlock();

    // A client whose control pipe is full gets the announcement later, in
    // its turn. One that cannot be announced at all has its space taken
    // back, so that the client's later give-backs still match the ring.
    auto sent = control->post(ShmControlPacket{ShmPacketType::DataAvailable, allocation->offset, allocation->size});
    if (!sent) {
        guard.lock();
        ring.cancel(*allocation);
        if (sent.error() == Error::Timeout || sent.error() == Error::Disconnected) return sent;
        return logg::logAndReturnError(LOGG_HERE, sent.error(), "Failed to write data avail packet");
    }
    return {};
}

core::Result<std::uint64_t> OsSharedMemoryPipe::read(std::uint8_t* buffer, std::uint64_t capacity, Timeout timeout) {
    if (readCapacity == 0) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't read from non-reader pipe");
    }
    if (!section.mapped()) {
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't read from closed pipe");
    }
    if (auto r = drainRead(timeout, [&] { return received.empty(); }); !r) return r.error();
    if (received.empty()) {
        logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Empty queue on pop");
        return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Failed to pop read packet");
    }
    const ShmControlPacket announced = received.front();
    received.pop_front();

    const bool fits = announced.b <= capacity;
    if (fits) {
        std::lock_guard guard(lock);
        if (!section.mapped()) {
            return logg::logAndReturnError(LOGG_HERE, Error::InvalidOperation, "Can't read from closed pipe");
        }
        std::memcpy(buffer, section.data() + writeCapacity + announced.a, announced.b);
    }
    auto sent = control->post(ShmControlPacket{ShmPacketType::DataConsumed, announced.a, announced.b});
    if (!sent) return logg::logAndReturnError(LOGG_HERE, sent.error(), "Failed to write data consumed packet");
    if (!fits) return logg::logAndReturnError(LOGG_HERE, Error::OverflowOnRead, "Overflow on read");
    return std::uint64_t{announced.b};
}

}  // namespace utils::pipe
