#pragma once

#include "hmd/sensors/recording/records.h"
#include "utils/version.h"

namespace hmd::sensors::recording {

// The firmware version the glasses report, with every identifier that breaks the
// semantic-versioning rules left out; no table gives 0.0.0.
utils::Version toVersion(const schema::FirmwareVersion* table);

}  // namespace hmd::sensors::recording
