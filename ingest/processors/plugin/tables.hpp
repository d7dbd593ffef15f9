// The fixed lists of rows, one function per package (each list in ascending
// byte order of the identifier).
#pragma once

#include <span>

#include "ingest/processors/plugin/plugin.hpp"

namespace tarnisol::plugin::tables {

std::span<const Row> Config();
std::span<const Row> Entry();
std::span<const Row> Ingest();
std::span<const Row> Ipfix();
std::span<const Row> Jsonparser();

// General-purpose packages.
std::span<const Row> Bufio();
std::span<const Row> BytesPackage();  // "bytes" (Bytes is a type name here)
std::span<const Row> CompressGzip();
std::span<const Row> CompressZlib();
std::span<const Row> Context();
std::span<const Row> CryptoHmac();
std::span<const Row> CryptoMd5();
std::span<const Row> CryptoSha1();
std::span<const Row> CryptoSha256();
std::span<const Row> CryptoSha512();
std::span<const Row> CryptoSubtle();
std::span<const Row> EncodingBase64();
std::span<const Row> EncodingHex();
std::span<const Row> Errors();
std::span<const Row> Flag();
std::span<const Row> Hash();
std::span<const Row> HashAdler32();
std::span<const Row> HashCrc32();
std::span<const Row> Io();
std::span<const Row> IoFs();
std::span<const Row> Math();
std::span<const Row> MathBits();
std::span<const Row> Net();
std::span<const Row> Path();
std::span<const Row> PathFilepath();
std::span<const Row> Regexp();
std::span<const Row> Sort();
std::span<const Row> Strconv();
std::span<const Row> Strings();
std::span<const Row> Time();
std::span<const Row> Unicode();
std::span<const Row> UnicodeUtf8();
std::span<const Row> Uuid();

}  // namespace tarnisol::plugin::tables
