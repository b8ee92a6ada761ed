// The fixed-width and varint coding of the table formats, kept in pub/coding.h for every layer.
#pragma once

#include "pub/coding.h"

namespace tavmira::platform::table {
using pub::DecodeFixed32;
using pub::DecodeFixed64;
using pub::EncodeFixed32;
using pub::EncodeFixed64;
using pub::EncodeVarint;
using pub::GetLengthPrefixed;
using pub::GetVarint;
using pub::GetVarint32;
using pub::PutFixed32;
using pub::PutFixed64;
using pub::PutLengthPrefixed;
using pub::PutVarint;
using pub::VarintLength;
using pub::VarintStatus;
}  // namespace tavmira::platform::table
