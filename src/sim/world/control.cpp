/*
 * Runs a pipe server on its own thread and turns each message into a call on the world. serve()
 * creates the pipe first, so a control object exists only with a working server. The thread
 * accepts a connection, answers its commands until it fails or closes, and then accepts the next.
 */
#include "sim/world/control.h"

#include <chrono>

#include "logg/log.h"
#include "sim/world/world.h"
#include "utils/pipe/pipe.h"

namespace sim::world {

core::Result<std::unique_ptr<WorldControl>> WorldControl::serve(World& world, std::string_view pipeName) {
    auto server = utils::pipe::Pipe::createServer(pipeName);
    if (!server) return logg::logAndReturnError(LOGG_HERE, server, "Failed to serve the simulated world's control");
    return std::unique_ptr<WorldControl>(new WorldControl(world, std::move(*server)));
}

// The thread starts in the last initializer and uses the world and the server at once, so thread_
// must stay declared after both.
WorldControl::WorldControl(World& world, std::unique_ptr<utils::pipe::Pipe> server)
    : world_(world), server_(std::move(server)), thread_([this](std::stop_token stop) { run(stop); }) {}

WorldControl::~WorldControl() {
    // The stop comes before the interrupt: run() then finds it set when accept returns, instead of
    // going back to accept.
    thread_.request_stop();
    // Ends a waiting accept; a connection being served sees the stop at its next read.
    (void)server_->interrupt();
    thread_.join();
}

// Splits at the first space: "unplug QV1" gives "unplug" and "QV1". Without a space, or with an
// unknown verb, the reply is "failed" and the world is untouched.
std::string WorldControl::execute(World& world, std::string_view command) {
    const auto space = command.find(' ');
    if (space == std::string_view::npos) return "failed";
    const auto verb = command.substr(0, space);
    const auto which = command.substr(space + 1);
    bool done = false;
    if (verb == "unplug") {
        done = world.unplug(which);
    } else if (verb == "replug") {
        done = world.replug(which);
    } else if (verb == "reboot") {
        done = world.reboot(which);
    }
    return done ? "ok" : "failed";
}

void WorldControl::run(std::stop_token stop) {
    using namespace std::chrono_literals;
    while (!stop.stop_requested()) {
        auto connection = server_->accept();
        if (!connection) {
            // Logged where it failed; a stop ends the wait at once.
            if (connection.error() != utils::pipe::Error::Interrupted) std::this_thread::sleep_for(50ms);
            continue;
        }
        std::uint8_t buffer[256];
        while (!stop.stop_requested()) {
            // The short timeout bounds how long a silent connection delays a stop. Any error but a
            // timeout gives the connection up.
            auto n = (*connection)->read(buffer, sizeof buffer, 100ms);
            if (!n) {
                if (n.error() == utils::pipe::Error::Timeout) continue;
                break;
            }
            const std::string reply = execute(world_, {reinterpret_cast<const char*>(buffer), *n});
            if (!(*connection)->write(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), 1000ms)) break;
        }
    }
}

}  // namespace sim::world
