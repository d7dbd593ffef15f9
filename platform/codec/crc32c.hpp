// CRC-32C (Castagnoli polynomial 0x82F63B78, reflected), as Go's
// hash/crc32 package computes it with its Castagnoli table: Checksum("123456789")
// is 0xE3069283. The SSE4.2 instruction is used when the processor has it
// (chosen once, at run time), a table otherwise.
#pragma once

#include <cstdint>
#include <span>

namespace tarnisol::platform::crc32c {

// The checksum of p appended to data whose checksum was crc (0 to start).
uint32_t Update(uint32_t crc, std::span<const uint8_t> p);
inline uint32_t Checksum(std::span<const uint8_t> p) { return Update(0, p); }

// The same by table alone (no SSE4.2), for tests and benchmarks.
uint32_t UpdateTable(uint32_t crc, std::span<const uint8_t> p);

// Whether Update uses the SSE4.2 instruction on this machine.
bool HardwareAccelerated();

// The masked form the Snappy framing format stores.
inline uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace tarnisol::platform::crc32c
