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

// A fresh track may hold another wand's blobs alone: wands of one layout
// resting at much the same lean show chains that each wand's start takes for
// its own, and a track on the wrong one shares no blob for the contest above
// to weigh. Every track sees one camera, whose blob noise its predictions
// miss by: a track whose predictions miss its blobs by far more than the
// best-fitting track of another wand of its layout misses its own follows
// blobs its IMU does not move, and is lost, its wand starting elsewhere for a
// while; one that misses by somewhat more is not trusted until it fits as
// that one does. A track whose covariance is still wide misses by less than
// the camera's noise: that one's misses count as no less than the noise the
// established tracks have learnt. The others are the tracks of `tracks` that
// are not lost.
void contestMisfits(std::span<tracking::WandTracker* const> fresh,
                    std::span<const tracking::WandTracker* const> tracks);

// Wands of one layout resting alike may each take the other's chain, both
// tracks then missing their blobs by little more than a noisy camera's
// noise. The lean of the LED line is what of its pose a track's blobs show
// and its wand's IMU also knows: each frame, a fresh track's blobs are fitted
// to the line at the lean its own IMU knows and at the lean the IMU of each
// other wand of its layout knows that has no established track, whose blobs
// are its own; over the track's frames the fits add up to the odds that the
// blobs are that wand's LEDs, and two fresh tracks that each took the other's
// chain add theirs. A track whose blobs are far likelier another wand's is
// lost, its wand starting elsewhere for a while; one that shares its chain
// with that wand's fresh track, of which one must be wrong, is lost at lesser
// odds. `tracks` are every wand's, lost or not.
void contestLeans(std::span<tracking::WandTracker* const> fresh,
                  std::span<const tracking::WandTracker* const> tracks, const tracking::GlassesPose& glasses);

// A lost wand's search takes start-up fixes over a few frames before one
// starts its track, each of which may be another wand's chain: their blobs
// are weighed against the leans as a fresh track's are, each buffer of fixes
// on its own, and the odds of the buffer that starts a track are the track's
// from its start. A track started on blobs far likelier another wand's is
// lost at once. `lost` are the wands the frame found lost.
void weighSearchLeans(std::span<tracking::WandTracker* const> lost,
                      std::span<const tracking::WandTracker* const> tracks, const tracking::GlassesPose& glasses);

}  // namespace hmd::client
