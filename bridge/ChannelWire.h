// The byte format of the channel between the host and the bridge, the one
// definition of it for the bridge, the host tool, the tests and the benchmark.
// Platform-free: the frame reader includes it, and it is built natively for
// the fuzzer as well.
//
// The host writes frames: a 2-byte little-endian header whose bit 15 marks a
// control code (no payload follows), else gives the payload length
// (0..32767) of the data that follows. After a SYNC the bridge skips filler
// bytes 0x80 and writes one acknowledgement byte back. The engine's output
// comes back unframed.
#pragma once

#include <cstdint>

constexpr uint16_t GXCHANNEL_TYPE_OPEN = 0x8001;
constexpr uint16_t GXCHANNEL_TYPE_CLOSE = 0x8002;
constexpr uint16_t GXCHANNEL_TYPE_SYNC = 0x8080;
constexpr uint16_t kControlFlag = 0x8000;  // bit 15 of a header: a control code

constexpr uint32_t kFrameHeaderSize = 2;
constexpr uint32_t kMaxFramePayload = 0x7FFF;
constexpr uint32_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;  // 32769

constexpr uint8_t kSyncByte = 0x80;        // skipped after a SYNC
constexpr uint8_t kSyncAcknowledge = 0x52; // written back for every SYNC

// The header's two bytes as they travel, and back.
constexpr uint8_t HeaderLowByte(uint16_t header) { return static_cast<uint8_t>(header & 0xFF); }
constexpr uint8_t HeaderHighByte(uint16_t header) { return static_cast<uint8_t>(header >> 8); }
constexpr uint16_t HeaderValue(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | (high << 8)); }
// A data frame's header: its payload length (at most kMaxFramePayload).
constexpr uint16_t DataHeader(uint32_t length) { return static_cast<uint16_t>(length & kMaxFramePayload); }
constexpr bool IsControlCode(uint16_t header) { return (header & kControlFlag) != 0; }

// The control codes' headers as a host writes them.
constexpr uint8_t kOpenHeader[kFrameHeaderSize] = {HeaderLowByte(GXCHANNEL_TYPE_OPEN), HeaderHighByte(GXCHANNEL_TYPE_OPEN)};
constexpr uint8_t kCloseHeader[kFrameHeaderSize] = {HeaderLowByte(GXCHANNEL_TYPE_CLOSE),
                                                    HeaderHighByte(GXCHANNEL_TYPE_CLOSE)};
constexpr uint8_t kSyncHeader[kFrameHeaderSize] = {HeaderLowByte(GXCHANNEL_TYPE_SYNC), HeaderHighByte(GXCHANNEL_TYPE_SYNC)};
