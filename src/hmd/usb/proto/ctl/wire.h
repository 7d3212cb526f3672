#pragma once

#include <bit>

#include "utils/wire/wire.h"

// The control protocol's records go through the system's one record codec
// (utils/wire): each declares its fields once, in wire order, as a static
// `layout(visitor, record)` function that the reader, the writer and the sizer
// all run, so the glasses' side and the service's side of a record cannot
// drift apart. Integers are little-endian; signed integers and floats travel
// as their bit patterns.
namespace hmd::usb::proto::ctl::wire {

using utils::wire::counted;
using utils::wire::each;
using utils::wire::fixedSize;
using utils::wire::narrow;
using utils::wire::Sizer;
using utils::wire::TypeByte;
using utils::wire::zeroPadded;

using Reader = utils::wire::Reader<std::endian::little>;
using Writer = utils::wire::Writer<std::endian::little>;

}  // namespace hmd::usb::proto::ctl::wire
