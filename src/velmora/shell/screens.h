#pragma once

namespace velmora::shell {

// Registers each screen's QML types and its page as the route the shell's
// table names; the application calls it before its first page is made.
void registerScreens();

}  // namespace velmora::shell
