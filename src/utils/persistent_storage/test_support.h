#pragma once

// Test equipment shared by the settings store's tests.

#include "core/eventually.h"

namespace utils::persistent_storage::test {

using core::testing::eventually;

}  // namespace utils::persistent_storage::test
