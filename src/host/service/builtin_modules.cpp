#include "host/service/builtin_modules.h"

namespace host::service {

core::Result<> createBuiltinModules(ModuleList&) { return {}; }

}  // namespace host::service
