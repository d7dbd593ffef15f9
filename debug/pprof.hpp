// Profiles in the pprof format: a profile.proto message, gzip-compressed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/symbolize.hpp"
#include "platform/error.hpp"

namespace tarnisol::debug {

// Builds one profile: sample types, samples with call stacks, and the
// mappings, locations, functions and string table they refer to.
class ProfileBuilder {
 public:
  ProfileBuilder();

  void AddSampleType(std::string_view type, std::string_view unit);
  void SetPeriod(std::string_view type, std::string_view unit, int64_t period);
  void SetTime(int64_t nanos) { timeNanos_ = nanos; }
  void SetDuration(int64_t nanos) { durationNanos_ = nanos; }
  void AddComment(std::string_view text) { comments_.push_back(Str(text)); }
  void SetDefaultSampleType(std::string_view type) { defaultSampleType_ = Str(type); }

  // A sample whose stack is `pcs`, innermost first; `leafExact` tells that
  // pcs[0] is an interrupted instruction rather than a return address.
  void AddSample(const std::vector<uintptr_t>& pcs, bool leafExact, const std::vector<int64_t>& values,
                 const std::vector<std::pair<std::string, std::string>>& labels = {});
  // A sample at a made-up location named `function` (no code address).
  void AddNamedSample(std::string_view function, const std::vector<int64_t>& values,
                      const std::vector<std::pair<std::string, std::string>>& labels = {});

  // The profile.proto bytes (not compressed).
  std::string Encode() const;

 private:
  struct Mapping {
    uint64_t id, start, limit, offset;
    int64_t file;
  };
  struct Location {
    uint64_t id, mapping, address, function;
  };
  struct Function {
    uint64_t id;
    int64_t name, systemName;
  };
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
    std::vector<std::pair<int64_t, int64_t>> labels;
  };

  int64_t Str(std::string_view s);
  uint64_t FunctionID(const std::string& name, const std::string& systemName);
  uint64_t LocationFor(uintptr_t pc, bool leaf);
  std::vector<std::pair<int64_t, int64_t>> Labels(const std::vector<std::pair<std::string, std::string>>& l);

  Symbolizer sym_;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> stringIndex_;
  std::vector<std::pair<int64_t, int64_t>> sampleTypes_;
  std::pair<int64_t, int64_t> periodType_{0, 0};
  int64_t period_ = 0;
  int64_t timeNanos_ = 0, durationNanos_ = 0, defaultSampleType_ = 0;
  std::vector<int64_t> comments_;
  std::vector<Mapping> mappings_;
  std::vector<Location> locations_;
  std::map<std::pair<uintptr_t, bool>, uint64_t> locationIndex_;
  std::vector<Function> functions_;
  std::map<std::string, uint64_t> functionIndex_;
  std::vector<Sample> samples_;
};

// The gzip form of `data`.
platform::Result<std::string> Gzip(std::string_view data);

// The gunzipped form (for tests and checks).
platform::Result<std::string> Gunzip(std::string_view data);

}  // namespace tarnisol::debug
