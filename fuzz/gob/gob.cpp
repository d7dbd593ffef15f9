// Fuzz target: the object-encoding decoder fed arbitrary streams, read into
// holders of every kind (and with none), then re-encoded and read back.
// Malformed input must end in an error: no crash, no out-of-bounds access,
// no allocation beyond the bound of the input's size.
#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "platform/gob/gob.hpp"
#include "platform/gob/rpc.hpp"

namespace gob = tarnisol::platform::gob;
using tarnisol::platform::Duration;
using tarnisol::platform::Time;
namespace net = tarnisol::platform::net;

namespace {

struct Pair {
  std::string Name;
  std::vector<uint8_t> Data;
  uint16_t Type = 0;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (Name, Data, Type))

struct Node {
  std::string Name;
  std::vector<Node> Kids;
  std::optional<Pair> P;
};
BOOST_DESCRIBE_STRUCT(Node, (), (Name, Kids, P))

struct Record {
  bool B = false;
  int64_t I = 0;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  uint64_t U = 0;
  float F32 = 0;
  double F = 0;
  std::complex<double> C;
  std::string S;
  std::vector<uint8_t> Bytes;
  net::IP IP;
  Time TS;
  Duration D;
  std::vector<std::string> Strs;
  std::vector<bool> Bools;
  std::array<int32_t, 3> Arr{};
  std::map<std::string, int64_t> M;
  std::map<int64_t, Pair> MP;
  std::vector<Pair> Pairs;
  Node Tree;
  gob::Any A;
  std::vector<gob::Any> As;
};
BOOST_DESCRIBE_STRUCT(Record, (),
                      (B, I, I8, U16, U, F32, F, C, S, Bytes, IP, TS, D, Strs, Bools, Arr, M, MP, Pairs, Tree, A, As))

const bool kRegistered = [] {
  gob::Register<std::vector<gob::Any>>("[]interface {}");
  gob::Register<std::map<std::string, gob::Any>>("map[string]interface {}");
  gob::Register<Pair>("main.Pair");
  gob::Register<Node>("main.Node");
  return true;
}();

template <class T>
void Roundtrip(const T& v) {
  auto b = gob::Marshal(v);
  if (!b) return;
  T back{};
  // Our own encoding must read back. It may be denser than the input, so the
  // memory bound is relaxed here.
  gob::Limits lim;
  lim.memory_factor = 4096;
  if (gob::Unmarshal(*b, back, lim)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kRegistered;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the holder of each value in turn.
  uint8_t pick = size ? data[0] : 0;
  gob::Decoder dec(gob::BytesReader(in.substr(size ? 1 : 0)));
  for (int i = 0; i < 16 && !dec.Err(); i++) {
    switch ((pick + i) % 7) {
      case 0: {
        Record r;
        if (!dec.Decode(r)) Roundtrip(r);
        break;
      }
      case 1: {
        gob::Any a;
        if (!dec.Decode(a)) Roundtrip(a);
        break;
      }
      case 2: {
        tarnisol::platform::rpc::Response r;
        dec.Decode(r);
        break;
      }
      case 3: {
        std::vector<Node> v;
        if (!dec.Decode(v)) Roundtrip(v);
        break;
      }
      case 4: {
        std::map<std::string, gob::Any> m;
        dec.Decode(m);
        break;
      }
      case 5: {
        std::vector<uint32_t> v;
        dec.Decode(v);
        break;
      }
      default:
        dec.Skip();
        break;
    }
  }
  return 0;
}
