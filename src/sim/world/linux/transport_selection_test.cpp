/*
 * Checks that the environment variables select the simulated backend with the devices described,
 * and that an unknown backend name is an error.
 */
#include "sim/world/world.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace sim::world {
namespace {

TEST(TransportSelection, SimulatedBackendFromTheEnvironment) {
    ::setenv("QUORVANE_USB", "sim", 1);
    ::setenv("QUORVANE_USB_SIM", "glasses:G1,movidius", 1);
    auto selected = transportFromEnvironment();
    ::setenv("QUORVANE_USB", "carrier-pigeon", 1);
    auto unknown = transportFromEnvironment();
    ::unsetenv("QUORVANE_USB");
    ::unsetenv("QUORVANE_USB_SIM");
    // Asserted only after the variables are unset: a failing ASSERT returns from the test and
    // would leave them set for later ones.
    ASSERT_TRUE(selected);
    ASSERT_TRUE(selected->bus);
    EXPECT_EQ(selected->bus->presentDevices().size(), 2u);
    auto listed = selected->transport->listDevices();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(unknown.error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace sim::world
