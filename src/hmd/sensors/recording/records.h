#pragma once

#include <cstddef>
#include <cstdint>

#include <flatbuffers/flatbuffers.h>

#include "hmd/sensors/recording/sensor_data_generated.h"

// Verification shared by every record of the glasses' control protocol.
namespace hmd::sensors::recording {

// Depth 64, a million tables, alignment checked, as every record is verified.
inline flatbuffers::Verifier::Options verifierOptions() {
    flatbuffers::Verifier::Options options;
    options.max_depth = 64;
    options.max_tables = 1000000;
    options.check_alignment = true;
    return options;
}

// The root table of a buffer without identifier or size prefix, or null when the
// buffer does not verify as a T.
template <typename T>
const T* verifiedRoot(const std::uint8_t* data, std::size_t size) {
    if (!data || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
    flatbuffers::Verifier verifier(data, size, verifierOptions());
    if (!verifier.VerifyBuffer<T>(nullptr)) return nullptr;
    return flatbuffers::GetRoot<T>(data);
}

}  // namespace hmd::sensors::recording
