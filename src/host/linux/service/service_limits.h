#pragma once

#include <functional>
#include <string>

#include "host/service/service_core.h"

namespace host::service {

// The service's limits on what its clients may hold, from the environment
// (systemd's Environment= of the unit, or the shell): each variable that is
// set to a whole number above 0 replaces its default in options; any other
// value is logged as an error and leaves the default.
//   QUORVANE_MAX_CONNECTIONS                    256  connections of each kind, all users
//   QUORVANE_MAX_CONNECTIONS_PER_USER           32   connections of each kind, one user
//   QUORVANE_START_TIMEOUT_MS                   10000
//   QUORVANE_MAX_STREAMS_PER_CONNECTION         8    subscriptions of each kind
//   QUORVANE_MAX_STREAMS_PER_USER               16
//   QUORVANE_MAX_UNKNOWN_SERIALS_PER_CONNECTION 4    CTL locks and HMD reservations
//   QUORVANE_UPLOAD_MIB_PER_USER                64
//   QUORVANE_UPLOAD_MIB                         256
void applyLimits(ServiceCore::Options& options, const std::function<const char*(const char*)>& lookup);
// Who is served besides root, the service's own user and users with a login
// session: the members of the group QUORVANE_CLIENT_GROUP names. A name the
// system has no group of is logged as an error and admits nobody.
void applyClientGroup(ServiceCore::Options& options, const std::function<const char*(const char*)>& lookup);
// Both, from the process's environment.
void applyLimitsFromEnvironment(ServiceCore::Options& options);

}  // namespace host::service
