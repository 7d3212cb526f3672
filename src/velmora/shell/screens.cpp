#include "velmora/shell/screens.h"

#include "velmora/shell/app.h"

namespace velmora::shell {

void registerScreens() {}

}  // namespace velmora::shell
