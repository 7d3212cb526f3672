#include "utils/pipe/os_pipe_interface.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/pipe/linux/testing/peer.h"
#include "utils/pipe/os_shared_memory_pipe.h"
#include "utils/pipe/pipe.h"

namespace utils::pipe {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kShort{30};
// Only reached when something is wrong.
constexpr milliseconds kTooLong{5000};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> messagePattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
    return out;
}

core::Result<> writeAll(Pipe& pipe, const std::vector<std::uint8_t>& message, Timeout timeout = kTooLong) {
    return pipe.write(message.data(), message.size(), timeout);
}

// The next message, whole, when it fits in capacity.
core::Result<std::vector<std::uint8_t>> readOne(Pipe& pipe, std::size_t capacity = kOsPipeMaxMessageSize,
                                                Timeout timeout = kTooLong) {
    std::vector<std::uint8_t> buffer(capacity);
    auto n = pipe.read(buffer.data(), buffer.size(), timeout);
    if (!n) return n.error();
    buffer.resize(*n);
    return buffer;
}

class PipeTest : public ::testing::Test {
protected:
    std::unique_ptr<Pipe> server(const char* name = "QuorvaneTest") {
        auto s = Pipe::createServer(name);
        EXPECT_TRUE(s) << s.error().message();
        return s ? std::move(*s) : nullptr;
    }

    // A connected pair in this process: the service end and the client end.
    std::pair<std::unique_ptr<Pipe>, std::unique_ptr<Pipe>> connectedPair() {
        listener = server();
        auto client = Pipe::connect("QuorvaneTest");
        EXPECT_TRUE(client);
        auto service = listener->accept();
        EXPECT_TRUE(service);
        return {std::move(*service), std::move(*client)};
    }

    peer::TempRuntimeDir runtime;
    std::unique_ptr<Pipe> listener;
};

// The client's side in a child process; each failed step exits with its own code.
int clientConversation() {
    auto client = Pipe::connect("QuorvaneTest");
    if (!client) return 10;
    Pipe& c = **client;
    if (c.peerProcessId() != ::getppid()) return 11;
    if (!writeAll(c, bytes("request-1"))) return 12;
    auto reply = readOne(c);
    if (!reply || *reply != bytes("reply-1")) return 13;
    if (!writeAll(c, messagePattern(1000, 1))) return 14;
    if (!writeAll(c, bytes("after"))) return 15;
    auto largest = readOne(c);
    if (!largest || *largest != messagePattern(kOsPipeMaxMessageSize, 2)) return 16;
    // Wait for the parent's word, then say one more thing late.
    auto go = readOne(c);
    if (!go || *go != bytes("go")) return 17;
    if (!writeAll(c, bytes("late"))) return 18;
    return 0;
}

TEST_F(PipeTest, TwoProcessesExchangeFramedMessages) {
    auto s = server();
    const int child = peer::forkChild(clientConversation);
    peer::LogCapture logs;
    auto accepted = s->accept();
    ASSERT_TRUE(accepted);
    Pipe& service = **accepted;
    EXPECT_EQ(service.peerProcessId(), child);

    EXPECT_EQ(readOne(service, 64).value(), bytes("request-1"));
    ASSERT_TRUE(writeAll(service, bytes("reply-1")));

    // A message longer than the buffer fills it and the rest is read next.
    const auto long1000 = messagePattern(1000, 1);
    std::vector<std::uint8_t> buffer(1000);
    EXPECT_EQ(service.read(buffer.data(), 100, kTooLong).error(), Error::OverflowOnRead);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, long1000.begin()));
    auto rest = service.read(buffer.data(), buffer.size(), kTooLong);
    ASSERT_TRUE(rest);
    ASSERT_EQ(*rest, 900u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 900, long1000.begin() + 100));
    EXPECT_EQ(readOne(service).value(), bytes("after"));

    EXPECT_TRUE(writeAll(service, messagePattern(kOsPipeMaxMessageSize, 2)));
    EXPECT_EQ(writeAll(service, messagePattern(kOsPipeMaxMessageSize + 1, 2)).error(), Error::OverflowOnWrite);

    // Nothing there yet: a time-out, and the message sent afterwards comes with the next read.
    EXPECT_EQ(readOne(service, 64, kShort).error(), Error::Timeout);
    ASSERT_TRUE(writeAll(service, bytes("go")));
    EXPECT_EQ(readOne(service).value(), bytes("late"));

    // The child is gone: the connection reports Disconnected, and keeps reporting it.
    EXPECT_EQ(peer::waitChild(child), 0);
    EXPECT_EQ(readOne(service).error(), Error::Disconnected);
    EXPECT_EQ(readOne(service).error(), Error::Disconnected);
    EXPECT_EQ(writeAll(service, bytes("x")).error(), Error::Disconnected);

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("Timeout"), std::string::npos) << line;
        EXPECT_EQ(line.find("Disconnected"), std::string::npos) << line;
        EXPECT_EQ(line.find("Overflow on read"), std::string::npos) << line;
    }
}

// "HNDL" and the sender's descriptor number.
constexpr std::uint64_t kHandleRecordSize = 8;

int receiveHandleAndUseIt() {
    auto client = Pipe::connect("QuorvaneTest");
    if (!client) return 10;
    std::uint8_t buffer[64];
    // The refused writes sent nothing: the first message is the one with the handle.
    auto message = (*client)->readWithHandles(buffer, sizeof(buffer), kTooLong);
    if (!message) return 11;
    if (message->size != kHandleRecordSize || std::memcmp(buffer, "HNDL", 4) != 0) return 12;
    if (message->handles.size() != 1) return 13;
    if (peer::sendBlocking(message->handles[0].get(), "ping", 4) != 4) return 14;
    // A handle that comes with a plain read is not leaked into this process,
    // and does not shift the messages.
    auto plain = readOne(**client);
    if (!plain || *plain != bytes("last")) return 15;
    return 0;
}

TEST_F(PipeTest, PassesADescriptorOnlyToThePeerProcess) {
    auto s = server();
    const int child = peer::forkChild(receiveHandleAndUseIt);
    auto accepted = s->accept();
    ASSERT_TRUE(accepted);
    Pipe& service = **accepted;
    auto pair = peer::seqpacketPair();
    ASSERT_TRUE(pair);
    auto& [mine, theirs] = *pair;

    int encoderCalls = 0;
    const HandleEncoder encode = [&](std::uint8_t* buffer, std::uint64_t capacity,
                                     int handle) -> core::Result<std::uint64_t> {
        ++encoderCalls;
        if (capacity < kHandleRecordSize) return std::errc::invalid_argument;
        std::memcpy(buffer, "HNDL", 4);
        std::memcpy(buffer + 4, &handle, 4);
        return kHandleRecordSize;
    };
    std::uint8_t buffer[64];
    {
        peer::LogCapture logs;
        for (const std::int64_t stranger : {std::int64_t{::getpid()}, std::int64_t{child} + 100000000}) {
            EXPECT_EQ(service.writeWithHandle(buffer, sizeof(buffer), encode, theirs.get(), stranger, kTooLong).error(),
                      std::errc::operation_not_permitted);
        }
        EXPECT_EQ(encoderCalls, 0);
        EXPECT_TRUE(logs.contains("Failed to open remote process"));
    }
    ASSERT_TRUE(service.writeWithHandle(buffer, sizeof(buffer), encode, theirs.get(), service.peerProcessId(), kTooLong));
    theirs.reset();

    char ping[8] = {};
    EXPECT_EQ(peer::receiveBlocking(mine.get(), ping, sizeof(ping)), 4);
    EXPECT_EQ(std::string(ping, 4), "ping");

    const HandleEncoder last = [](std::uint8_t* b, std::uint64_t, int) -> core::Result<std::uint64_t> {
        std::memcpy(b, "last", 4);
        return 4;
    };
    ASSERT_TRUE(service.writeWithHandle(buffer, sizeof(buffer), last, mine.get(), service.peerProcessId(), kTooLong));
    EXPECT_EQ(peer::waitChild(child), 0);
}

TEST_F(PipeTest, AFailedEncodeSendsNothing) {
    auto [service, client] = connectedPair();
    auto pair = peer::seqpacketPair();
    ASSERT_TRUE(pair);
    std::uint8_t buffer[16];
    const HandleEncoder failing = [](std::uint8_t*, std::uint64_t, int) -> core::Result<std::uint64_t> {
        return std::errc::invalid_argument;
    };
    EXPECT_EQ(service->writeWithHandle(buffer, sizeof(buffer), failing, pair->first.get(), service->peerProcessId(),
                                       kTooLong)
                  .error(),
              std::errc::invalid_argument);
    EXPECT_EQ(readOne(*client, 64, milliseconds(0)).error(), Error::Timeout);
}

TEST_F(PipeTest, WhatAPeerSentBeforeClosingIsStillRead) {
    auto [service, client] = connectedPair();
    // The client leaves a message of the service unread, which the socket
    // reports as a reset ahead of the client's own last message.
    ASSERT_TRUE(writeAll(*service, bytes("unread")));
    ASSERT_TRUE(writeAll(*client, bytes("last")));
    client.reset();
    EXPECT_EQ(readOne(*service).value(), bytes("last"));
    EXPECT_EQ(readOne(*service).error(), Error::Disconnected);
    EXPECT_EQ(readOne(*service).error(), Error::Disconnected);
}

TEST_F(PipeTest, ATimedOutWriteKeepsItsOwnCopyAndOrder) {
    auto [service, client] = connectedPair();
    peer::LogCapture logs;
    // Fill the connection until a write times out.
    std::vector<std::uint8_t> message(100);
    std::uint32_t sent = 0;
    for (;; ++sent) {
        ASSERT_LT(sent, 100000u);
        std::memcpy(message.data(), &sent, sizeof(sent));
        std::fill(message.begin() + 4, message.end(), static_cast<std::uint8_t>(sent));
        auto r = client->write(message.data(), message.size(), kShort);
        if (!r) {
            ASSERT_EQ(r.error(), Error::Timeout);
            break;
        }
    }
    EXPECT_TRUE(logs.contains("TIMEOUT ON WRITE"));
    // The caller's buffer is free again at once.
    std::fill(message.begin(), message.end(), 0xEE);
    // The earlier message is still not out: a further write is refused and takes nothing.
    EXPECT_EQ(client->write(message.data(), message.size(), kShort).error(), Error::InvalidState);

    // Through a reference of its own: clang 14 lets no lambda capture a structured binding.
    const auto expectMessage = [&reader = *service](std::uint32_t index) {
        auto got = readOne(reader);
        ASSERT_TRUE(got) << index;
        ASSERT_EQ(got->size(), 100u);
        std::uint32_t number = 0;
        std::memcpy(&number, got->data(), sizeof(number));
        EXPECT_EQ(number, index);
        EXPECT_EQ((*got)[99], static_cast<std::uint8_t>(index));
    };
    for (std::uint32_t i = 0; i < sent; ++i) expectMessage(i);
    EXPECT_EQ(readOne(*service, 128, milliseconds(0)).error(), Error::Timeout);

    // The next write sends the kept message first.
    ASSERT_TRUE(writeAll(*client, bytes("next")));
    expectMessage(sent);
    EXPECT_EQ(readOne(*service).value(), bytes("next"));
}

TEST_F(PipeTest, OneInterruptEndsExactlyOneWait) {
    auto [service, client] = connectedPair();
    std::uint8_t buffer[16];
    ASSERT_TRUE(service->interrupt());
    ASSERT_TRUE(service->interrupt());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->read(buffer, sizeof(buffer), kTooLong).error(), Error::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTooLong / 2);
    EXPECT_EQ(service->read(buffer, sizeof(buffer), kShort).error(), Error::Timeout);

    // A message that is already there is read without waiting, interrupt or not.
    ASSERT_TRUE(writeAll(*client, bytes("here")));
    ASSERT_TRUE(service->interrupt());
    EXPECT_EQ(readOne(*service).value(), bytes("here"));
    EXPECT_EQ(service->read(buffer, sizeof(buffer), kTooLong).error(), Error::Interrupted);
}

TEST_F(PipeTest, InterruptFromAnotherThreadEndsABlockedWait) {
    auto [service, client] = connectedPair();
    std::uint8_t buffer[16];
    core::Result<std::uint64_t> read = std::errc::io_error;
    std::jthread reader([&, &pipe = *service] { read = pipe.read(buffer, sizeof(buffer), std::nullopt); });
    std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(service->interrupt());
    reader.join();
    EXPECT_EQ(read.error(), Error::Interrupted);

    // An interrupted accept keeps accepting.
    core::Result<std::unique_ptr<Pipe>> accepted = std::errc::io_error;
    std::jthread acceptor([&] { accepted = listener->accept(); });
    std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(listener->interrupt());
    acceptor.join();
    EXPECT_EQ(accepted.error(), Error::Interrupted);
    auto second = Pipe::connect("QuorvaneTest");
    ASSERT_TRUE(second);
    auto next = listener->accept();
    ASSERT_TRUE(next);
    ASSERT_TRUE(writeAll(**second, bytes("hi")));
    EXPECT_EQ(readOne(**next).value(), bytes("hi"));

    // Taking a waiting connection never waits: null while none is there,
    // even with an interrupt pending, then the connection made.
    ASSERT_TRUE(listener->interrupt());
    auto none = listener->acceptWaiting();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    auto third = Pipe::connect("QuorvaneTest");
    ASSERT_TRUE(third);
    auto waiting = listener->acceptWaiting();
    ASSERT_TRUE(waiting && *waiting);
    ASSERT_TRUE(writeAll(**third, bytes("yo")));
    EXPECT_EQ(readOne(**waiting).value(), bytes("yo"));
}

// A server that nobody reads a connection of still hears its peer hang up:
// the accept that watches it ends with the connection's index, and a new
// connection is taken as ever. The peer's groups come with its credentials.
TEST_F(PipeTest, AWatchingAcceptHearsHangUpsAndTakesNewConnections) {
    auto [first, firstClient] = connectedPair();
    auto secondClient = Pipe::connect("QuorvaneTest");
    ASSERT_TRUE(secondClient);
    auto second = listener->accept();
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->peerHungUp());
    EXPECT_EQ((*second)->peerGroupIds().front(), ::getegid());
    // Messages waiting unread do not end the wait.
    ASSERT_TRUE(writeAll(**secondClient, bytes("unread")));
    const std::vector<const Pipe*> watched{first.get(), second->get()};

    std::jthread hangUp([&] {
        std::this_thread::sleep_for(kShort);
        secondClient->reset();
    });
    auto gone = listener->acceptWatching(watched);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->connection, nullptr);
    EXPECT_EQ(gone->hungUp, std::vector<std::size_t>{1});
    EXPECT_TRUE((*second)->peerHungUp());
    EXPECT_FALSE(first->peerHungUp());
    hangUp.join();

    const std::vector<const Pipe*> left{first.get()};
    auto third = Pipe::connect("QuorvaneTest");
    ASSERT_TRUE(third);
    auto arrived = listener->acceptWatching(left);
    ASSERT_TRUE(arrived && arrived->connection);
    EXPECT_TRUE(arrived->hungUp.empty());
    ASSERT_TRUE(writeAll(**third, bytes("hi")));
    EXPECT_EQ(readOne(*arrived->connection).value(), bytes("hi"));

    ASSERT_TRUE(listener->interrupt());
    EXPECT_EQ(listener->acceptWatching(left).error(), Error::Interrupted);
}

// Each listen makes a socket file of its own: a client tells a restarted
// server from the one it last tried.
TEST_F(PipeTest, AServerThatListensAnewHasAnotherSocket) {
    const std::string path = std::string(kPipePathPrefix) + "QuorvaneTest";
    EXPECT_EQ(serverSocket(path), std::nullopt);
    auto before = server();
    const auto first = serverSocket(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(serverSocket(path), first);
    before.reset();
    EXPECT_EQ(serverSocket(path), std::nullopt);
    // Past the file system's clock tick, which a reused inode number does not share.
    std::this_thread::sleep_for(kShort);
    auto after = server();
    const auto second = serverSocket(path);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

TEST_F(PipeTest, OperationsOutsideTheirModeAreInvalid) {
    const std::string path = std::string(kPipePathPrefix) + "QuorvaneTest";
    OsPipeInterface serviceEnd(path, PipeMode::Service);
    OsPipeInterface listening(path, PipeMode::Listening);
    OsPipeInterface client(path, PipeMode::Client);
    std::uint8_t buffer[4] = {};
    ASSERT_TRUE(listening.listen());
    struct Case {
        const char* what;
        std::error_code got;
        std::error_code expected;
    };
    const Case cases[] = {
        {"listen on service", serviceEnd.listen().error(), Error::InvalidOperation},
        {"accept on service", serviceEnd.accept().error(), Error::InvalidOperation},
        {"connect on listening", listening.connect().error(), Error::InvalidOperation},
        {"read on listening", listening.read(buffer, 4, kShort).error(), Error::InvalidOperation},
        {"write on listening", listening.write(buffer, 4, kShort).error(), Error::InvalidOperation},
        {"read before connect", client.read(buffer, 4, kShort).error(), Error::NotOpen},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    auto sender = ControlSender::create();
    ASSERT_TRUE(sender);
    auto shm = Pipe::createSharedMemory(::getpid(), 0x1000, 0, *sender);
    ASSERT_TRUE(shm);
    Pipe& p = *shm->pipe;
    const HandleEncoder none = [](std::uint8_t*, std::uint64_t, int) -> core::Result<std::uint64_t> { return 1; };
    EXPECT_EQ(p.accept().error(), Error::InvalidOperation);
    EXPECT_EQ(p.interrupt().error(), Error::InvalidOperation);
    EXPECT_EQ(p.writeWithHandle(buffer, 4, none, 0, ::getpid(), kShort).error(), Error::InvalidOperation);
    EXPECT_EQ(p.maxMessageSize(), 0x80000u);
}

TEST_F(PipeTest, AnEmptyMessageIsRefused) {
    auto [service, client] = connectedPair();
    std::uint8_t byte = 0;
    EXPECT_EQ(client->write(&byte, 0, kShort).error(), std::errc::invalid_argument);
    EXPECT_EQ(service->maxMessageSize(), kOsPipeMaxMessageSize);
}

TEST_F(PipeTest, SocketFileLifecycle) {
    const auto socketFile = runtime.path() / "QuorvaneTest";
    {
        auto s = server();
        struct stat status {};
        ASSERT_EQ(::stat(socketFile.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0666u);
        // A live server keeps its name.
        auto second = Pipe::createServer("QuorvaneTest");
        EXPECT_EQ(second.error(), std::error_code(EADDRINUSE, std::system_category()));
        auto client = Pipe::connect("QuorvaneTest");
        EXPECT_TRUE(client);
    }
    EXPECT_FALSE(std::filesystem::exists(socketFile));

    // A socket file left by a process that ended is taken over.
    {
        core::UniqueFd left(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketFile.c_str());
        ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(socketFile));
    auto s = server();
    ASSERT_TRUE(s);
    EXPECT_TRUE(Pipe::connect("QuorvaneTest"));
}

TEST_F(PipeTest, ConnectingWithoutAServerIsAddressNotFound) {
    peer::LogCapture logs;
    EXPECT_EQ(Pipe::connect("Nobody").error(), Error::AddressNotFound);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(SocketPath, MapsThePipePrefixIntoTheRuntimeFolder) {
    peer::TempRuntimeDir runtime;
    struct Case {
        std::string pipePath;
        bool valid;
    };
    const std::string prefix(kPipePathPrefix);
    const Case cases[] = {
        {prefix + "QuorvaneUnicast", true}, {prefix + "QuorvaneAnonPipe-3", true}, {"QuorvaneUnicast", false},
        {prefix, false}, {prefix + "..", false}, {prefix + "a/b", false}, {"\\\\.\\pip\\x", false},
    };
    for (const Case& c : cases) {
        auto path = socketPath(c.pipePath);
        EXPECT_EQ(path.hasValue(), c.valid) << c.pipePath;
        if (c.valid) {
            EXPECT_EQ(*path, runtime.path() / c.pipePath.substr(prefix.size()));
        } else {
            EXPECT_EQ(path.error(), std::errc::invalid_argument) << c.pipePath;
        }
    }
}

}  // namespace
}  // namespace utils::pipe
