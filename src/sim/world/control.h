#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace utils::pipe {
class Pipe;
}

namespace sim::world {

class World;

// Lets a test in another process act on the world a service runs on, as a
// person at the desk would: one text command per message, "unplug SERIAL",
// "replug SERIAL" or "reboot SERIAL" (World's operations of those names), each
// answered "ok" or "failed". One connection is served at a time.
class WorldControl {
public:
    // The world must outlive the control.
    static core::Result<std::unique_ptr<WorldControl>> serve(World& world, std::string_view pipeName);
    ~WorldControl();
    WorldControl(const WorldControl&) = delete;
    WorldControl& operator=(const WorldControl&) = delete;

    // What one command does; the reply text.
    static std::string execute(World& world, std::string_view command);

private:
    WorldControl(World& world, std::unique_ptr<utils::pipe::Pipe> server);
    void run(std::stop_token stop);

    World& world_;
    std::unique_ptr<utils::pipe::Pipe> server_;
    std::jthread thread_;
};

}  // namespace sim::world
