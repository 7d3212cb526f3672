// Handle replies: a descriptor staged by a module reaches the client as a
// working descriptor, and only the process at the other end of the connection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/paths.h"
#include "host/service/fake_module_test.h"
#include "host/service/service_core.h"
#include "utils/persistent_storage/memory_registry.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/pipe/pipe.h"

namespace host::service {
namespace {

namespace fs = std::filesystem;
namespace storage = utils::persistent_storage;
using testing::FakeModule;

// Runs a real ServiceCore with one fake module inside the test process, which is therefore service
// and client at once. The module answers request 0x2120 by staging the read end of a new pipe,
// while the fixture keeps the write end to prove that the descriptor works.
class HandleReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = fs::temp_directory_path() / ("qv-handle-" + std::to_string(::getpid()));
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        core::paths::setRuntimeDir(runtime);

        module = std::make_shared<FakeModule>("streams", std::vector<std::uint16_t>{0x2120}, &journal, &lock);
        // The target process is taken from the request payload and not from the ClientInfo, so a
        // test can name a process other than its own. The payload must hold at least eight bytes,
        // which send() provides.
        module->onRequest = [this](const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t, std::uint16_t,
                                   InBuffer in, OutBuffer&) -> core::Result<> {
            std::int64_t pid = 0;
            std::memcpy(&pid, in.data, sizeof pid);
            int fds[2];
            if (::pipe(fds) != 0) return std::error_code(errno, std::system_category());
            // Held by the fixture so that the pipe still has its writing end after the handler
            // returns; the first test writes through it.
            writeEnd = core::UniqueFd(fds[1]);
            // Nothing is written to the OutBuffer here. The writer passed along encodes the
            // payload later, once the handle's value is known, and reports eight bytes.
            module->context().requestSendHandle(core::UniqueFd(fds[0]), pid,
                                                [](std::uint8_t* out, std::uint64_t, std::int64_t value)
                                                    -> core::Result<std::uint64_t> {
                                                    const std::uint64_t v = static_cast<std::uint64_t>(value);
                                                    std::memcpy(out, &v, sizeof v);
                                                    return std::uint64_t{8};
                                                });
            // This error code is the signal that a handle was staged, not a failure of the
            // request.
            return Error::ModuleRequestedToSendHandle;
        };
        ServiceCore::Options options;
        options.makeStorage = [](std::function<void(storage::PersistentStorage&)> defaults)
            -> core::Result<std::shared_ptr<storage::PersistentStorage>> {
            storage::PersistentStorage::Options o;
            o.registry = std::make_shared<storage::MemoryRegistry>();
            auto made = storage::PersistentStorage::create(std::move(defaults), o);
            if (!made) return made.error();
            return std::shared_ptr<storage::PersistentStorage>(std::move(*made));
        };
        options.makeModules = [this](ModuleList& list) { list.append(module); };
        core = std::make_unique<ServiceCore>(options);
        ASSERT_TRUE(core->runService({}));
    }
    void TearDown() override {
        // The core goes first, since its module's handler uses this fixture and the runtime
        // directory is still set at that point.
        core.reset();
        core::paths::setRuntimeDir({});
        fs::remove_all(runtime);
    }

    std::unique_ptr<utils::pipe::Pipe> connect() {
        // Up to 200 tries 5 ms apart give the service about a second to accept connections; after
        // that the caller gets null.
        for (int i = 0; i < 200; ++i) {
            if (auto p = utils::pipe::Pipe::connect("QuorvaneUnicast")) return std::move(*p);
            ::usleep(5000);
        }
        return nullptr;
    }
    void send(utils::pipe::Pipe& p, std::int64_t pid) {
        // 16 bytes of header and 8 bytes of process ID make up the 24.
        std::uint8_t message[24] = {};
        proto::encodeHeader({proto::kProtocolVersion, 0, 0, 0x2120}, message);
        std::memcpy(message + 16, &pid, sizeof pid);
        ASSERT_TRUE(p.write(message, sizeof message, std::chrono::milliseconds(2000)));
    }

    fs::path runtime;
    std::vector<std::string> journal;
    std::mutex lock;
    std::shared_ptr<FakeModule> module;
    core::UniqueFd writeEnd;
    std::unique_ptr<ServiceCore> core;
};

TEST_F(HandleReplyTest, StagedDescriptorWorksInTheClient) {
    auto client = connect();
    ASSERT_TRUE(client);
    send(*client, ::getpid());
    std::uint8_t reply[64];
    auto received = client->readWithHandles(reply, sizeof reply, std::chrono::milliseconds(2000));
    ASSERT_TRUE(received) << received.error().message();
    // A 16-byte header followed by the eight bytes the writer encoded.
    ASSERT_EQ(received->size, 24u);
    EXPECT_EQ(proto::decodeHeader(reply).requestId, 0x2120);
    ASSERT_EQ(received->handles.size(), 1u);

    // Written at the service's end, read through the descriptor the client got.
    ASSERT_EQ(::write(writeEnd.get(), "ok", 2), 2);
    char text[2];
    ASSERT_EQ(::read(received->handles[0].get(), text, 2), 2);
    EXPECT_EQ(std::string(text, 2), "ok");
}

TEST_F(HandleReplyTest, ARequestNamingAnotherProcessGetsNoDescriptor) {
    auto client = connect();
    ASSERT_TRUE(client);
    // Only has to differ from this process's own ID; no process with that number needs to exist.
    send(*client, ::getpid() + 100000);
    std::uint8_t reply[64];
    auto received = client->readWithHandles(reply, sizeof reply, std::chrono::milliseconds(2000));
    // The refusal shows as a closed connection, not as a reply carrying an error.
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), utils::pipe::Error::Disconnected);
}

}  // namespace
}  // namespace host::service
