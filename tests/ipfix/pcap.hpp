// Classic pcap files of UDP datagrams: reading the payloads of a capture and
// writing datagrams as one. Shared by the codec's end-to-end tests and its
// benchmark.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarnisol::ipfix::e2e {

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The UDP payloads of a classic pcap file of Ethernet/IPv4 frames.
inline std::vector<std::vector<uint8_t>> udpPayloads(const std::string& path) {
  std::vector<uint8_t> d = readFile(path);
  std::vector<std::vector<uint8_t>> out;
  // The global header fills the first 24 bytes, so the records start here. An empty file or one
  // cut inside this header yields no payloads.
  std::size_t off = 24;
  while (off + 16 <= d.size()) {
    // The captured length, low byte first. The top byte is widened before its shift, which keeps
    // it out of int's sign bit.
    uint32_t incl = d[off + 8] | d[off + 9] << 8 | d[off + 10] << 16 | uint32_t{d[off + 11]} << 24;
    std::size_t frame = off + 16;
    // Moving on before the check makes `off` the end of this frame as well as the start of the
    // next record. A record cut short by the end of the file is dropped.
    off = frame + incl;
    if (off > d.size()) break;
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, so the payload starts 14 + 20 + 8
    // = 42 bytes into the frame.
    std::size_t ihl = (d[frame + 14] & 0x0F) * 4u;
    std::size_t payload = frame + 14 + ihl + 8;
    out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(payload), d.begin() + static_cast<std::ptrdiff_t>(off));
  }
  return out;
}

// A classic pcap file that carries each datagram toward UDP port `port`.
inline std::vector<uint8_t> pcapOf(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port = 2055) {
  std::vector<uint8_t> out;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto le16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Written low byte first, this magic lands as D4 C3 B2 A1, which tells readers the byte order of
  // the other header fields.
  le32(0xA1B2C3D4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(262144);
  le32(1);
  uint32_t i = 0;
  for (const auto& d : datagrams) {
    std::vector<uint8_t> f(12, 0);
    f.push_back(0x08);
    f.push_back(0x00);
    std::size_t udpLen = 8 + d.size(), ipLen = 20 + udpLen;
    uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(ipLen >> 8), static_cast<uint8_t>(ipLen), 0, 1, 0x40, 0, 64, 17, 0, 0,
                      127, 0, 0, 1, 127, 0, 0, 1};
    // Bytes 10 and 11 are still zero here, as the IPv4 checksum requires. Carries are folded back
    // in before the complement is stored.
    uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2) sum += ip[k] << 8 | ip[k + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    f.insert(f.end(), ip, ip + 20);
    uint8_t udp[8] = {0x9C, 0x40, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                      static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 0, 0};
    f.insert(f.end(), udp, udp + 8);
    f.insert(f.end(), d.begin(), d.end());
    // Datagram i is stamped i microseconds after the first: i = 1000001 gives one second and one
    // microsecond more.
    le32(1700000100 + i / 1000000);
    le32(i % 1000000);
    i++;
    le32(static_cast<uint32_t>(f.size()));
    le32(static_cast<uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace tarnisol::ipfix::e2e
