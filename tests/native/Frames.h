// Streams of frames for the native tests of the frame reader: frames built
// from the channel's byte format, and pieces put one after the other.
#pragma once

#include <initializer_list>
#include <vector>

#include "bridge/ChannelWire.h"

namespace nativetest {

using Bytes = std::vector<unsigned char>;

inline Bytes Frame(const Bytes& payload) {
    const uint16_t header = DataHeader(static_cast<uint32_t>(payload.size()));
    Bytes f{HeaderLowByte(header), HeaderHighByte(header)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A header alone: a control code, or a data frame's length without its payload.
inline Bytes Header(uint16_t value) { return {HeaderLowByte(value), HeaderHighByte(value)}; }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kOpen{kOpenHeader[0], kOpenHeader[1]}, kClose{kCloseHeader[0], kCloseHeader[1]},
    kSync{kSyncHeader[0], kSyncHeader[1]};

}  // namespace nativetest
