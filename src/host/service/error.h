#pragma once

#include "host/proto/error.h"

// The service's error codes live with the protocol records, so that a client
// links no service code; the service names them as its own.
namespace host::service {

using proto::Error;
using proto::errorCategory;
using proto::is;
using proto::make_error_code;

}  // namespace host::service
