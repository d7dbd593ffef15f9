// Fuzz target: a spill file of the queue cache read the way its reader task
// reads it, into the multiplexer's entry and batch values, from a file held
// in memory. Whatever decodes is written again as one stream, as a merge
// does, and must read back to the same number of values; the entries read
// and written without an interface value in between (the reader's and the
// spill's own path) must be the same entries and bytes. A damaged or cut
// stream ends with an error: no crash, no allocation beyond the bound of
// the input's size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chancacher/chancacher.hpp"
#include "ingest/muxer/spill_codec.hpp"
#include "platform/gob/gob.hpp"

namespace gob = tarnisol::platform::gob;
namespace chancacher = tarnisol::chancacher;
namespace entry = tarnisol::entry;
using tarnisol::platform::Error;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string merged;
  gob::Encoder enc([&merged](std::string_view b) {
    merged.append(b);
    return Error();
  });
  std::size_t values = 0;
  (void)chancacher::detail::DecodeStream(gob::BytesReader(in), [&](gob::Any&& v) {
    values++;
    (void)chancacher::Codec<std::shared_ptr<entry::Entry>>::Unpack(v);
    (void)chancacher::Codec<std::vector<std::shared_ptr<entry::Entry>>>::Unpack(v);
    return enc.Encode(v);
  });
  // The reader's and the spill's own path for entries (no interface value
  // in between) read and write the same entries and bytes.
  using Ptr = std::shared_ptr<entry::Entry>;
  std::vector<Ptr> plain;
  (void)chancacher::detail::DecodeStream(gob::BytesReader(in), [&](gob::Any&& v) {
    if (auto e = chancacher::Codec<Ptr>::Unpack(v)) plain.push_back(std::move(*e));
    return Error();
  });
  std::vector<Ptr> typed;
  (void)chancacher::detail::DecodeEach(gob::BytesReader(in), [&](gob::Decoder& dec) {
    std::optional<Ptr> e;
    if (Error err = chancacher::detail::DecodeValue<Ptr>(dec, e)) return err;
    if (e) typed.push_back(std::move(*e));
    return Error();
  });
  if (typed.size() != plain.size()) std::abort();
  std::string viaAny, direct;
  gob::Encoder anyEnc, directEnc;
  for (std::size_t i = 0; i < typed.size(); i++) {
    if (!(*typed[i] == *plain[i])) std::abort();
    Error a = anyEnc.EncodeTo(viaAny, chancacher::Codec<Ptr>::Pack(plain[i]));
    Error b = chancacher::detail::EncodeValue<Ptr>(directEnc, direct, typed[i]);
    if (static_cast<bool>(a) != static_cast<bool>(b)) std::abort();
  }
  if (viaAny != direct) std::abort();

  std::size_t again = 0;
  Error err = chancacher::detail::DecodeStream(gob::BytesReader(merged), [&](gob::Any&&) {
    again++;
    return Error();
  });
  if (!Is(err, tarnisol::platform::ErrEOF) || again != values) std::abort();
  return 0;
}
