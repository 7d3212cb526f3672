#pragma once

#include <span>

#include "hmd/tracking/wand_tracker.h"

namespace hmd::client {

// Two fresh tracks may share the blobs they take: at rest, or moving alike,
// two wands of one layout fit the same chain equally well, and a fresh track
// that held its blobs against the other would starve the right one. Every
// pair of fresh tracks that share blobs after a frame contest them: one that
// has learnt them far noisier than the other, or whose predictions miss them
// far more, loses them at once and is lost; otherwise neither is trusted
// until the other has lost its way.
void contestSharedBlobs(std::span<tracking::WandTracker* const> fresh);

}  // namespace hmd::client
