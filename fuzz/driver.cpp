// A small stand-alone driver for fuzz targets: replays every file of the
// given folders (or files), then feeds random mutations of them for a bounded
// time. Coverage-guided runs use AFL++ instead (scripts/fuzz); this one keeps
// the sanitizer build exercising each target on every test run.
//
//   target [-seconds=N] [-seed=N] [-max_len=N] corpus_dir_or_file...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Inputs are loaded into one in-memory corpus, replayed unchanged, then copied and edited until
// the time runs out. The target's return value is ignored: a failed property has to end the
// process, so reaching the final message is what counts as success. A single generator drives both
// the choice of input and the edits, so a run's sequence depends on the seed and on the order in
// which files were loaded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which is still replayed as an empty input.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Applies 1 to 8 random edits to d in place. d must not be an element of corpus, since the splice
// reads from there while changing d.
void Mutate(std::vector<uint8_t>& d, std::mt19937_64& rng, const std::vector<std::vector<uint8_t>>& corpus,
            std::size_t maxLen) {
  int n = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < n; k++) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!d.empty()) d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!d.empty()) {
          static const uint8_t vals[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, '\n', '"', '\\', '[', ']', '='};
          d[rng() % d.size()] = vals[rng() % sizeof vals];
        }
        break;
      case 2:  // insert a random byte
        if (d.size() < maxLen) d.insert(d.begin() + static_cast<long>(d.empty() ? 0 : rng() % (d.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:  // erase a range
        if (!d.empty()) {
          std::size_t at = rng() % d.size();
          // As at is below d.size(), the modulus is at least 1 and the range stays inside d: with
          // 10 bytes and at = 7, len is 1 to 3.
          std::size_t len = 1 + rng() % std::min<std::size_t>(16, d.size() - at);
          d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len));
        }
        break;
      case 4:  // duplicate a range
        if (!d.empty() && d.size() < maxLen) {
          std::size_t at = rng() % d.size();
          std::size_t len = 1 + rng() % std::min<std::size_t>(32, d.size() - at);
          // The copy is needed because inserting into d can move the bytes being duplicated.
          std::vector<uint8_t> piece(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len));
          d.insert(d.begin() + static_cast<long>(rng() % (d.size() + 1)), piece.begin(), piece.end());
        }
        break;
      case 5:  // splice with another corpus entry
        if (!corpus.empty()) {
          const auto& o = corpus[rng() % corpus.size()];
          if (!o.empty()) {
            std::size_t at = rng() % o.size();
            // Keeps a random prefix, possibly empty or whole, then appends the other entry's tail:
            // 4 kept bytes plus a 6-byte entry from offset 2 give 8.
            d.resize(std::min(d.size(), static_cast<std::size_t>(rng() % (d.size() + 1))));
            d.insert(d.end(), o.begin() + static_cast<long>(at), o.end());
          }
        }
        break;
      default:  // overwrite with a random byte
        if (!d.empty()) d[rng() % d.size()] = static_cast<uint8_t>(rng());
        break;
    }
  }
  // Duplicating and splicing can overshoot the limit, so it is enforced once here.
  if (d.size() > maxLen) d.resize(maxLen);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = std::random_device{}();
  std::size_t maxLen = 1 << 16;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-max_len=", 0) == 0) {
      maxLen = std::strtoull(a.c_str() + 9, nullptr, 10);
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) {
        if (e.is_regular_file()) corpus.push_back(ReadFile(e.path()));
      }
    } else if (std::filesystem::is_regular_file(a)) {
      corpus.push_back(ReadFile(a));
    }
  }
  // Replay uses full file sizes; maxLen binds only mutated inputs.
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::printf("replayed %zu inputs; mutating for %.0f s with seed %llu\n", corpus.size(), seconds,
              static_cast<unsigned long long>(seed));
  // Flushed now because an abort in the target would lose buffered output, and the seed with it.
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::vector<uint8_t> buf;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 64 runs, so slow targets can overrun the limit.
    for (int k = 0; k < 64; k++) {
      if (corpus.empty() || rng() % 16 == 0) {
        buf.resize(rng() % 64);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
      } else {
        buf = corpus[rng() % corpus.size()];
      }
      Mutate(buf, rng, corpus, maxLen);
      LLVMFuzzerTestOneInput(buf.data(), buf.size());
      runs++;
      // About one in 512 results joins the corpus, letting edits build up over later rounds.
      if (rng() % 512 == 0 && buf.size() < maxLen) corpus.push_back(buf);
    }
  }
  std::printf("%llu runs, no failure\n", static_cast<unsigned long long>(runs));
  return 0;
}
