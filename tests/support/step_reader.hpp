// A reader over bytes that hands them out at most `step` per read (1: one
// byte per read, as a slow network may), with an optional failure after
// `fail_at` bytes; it counts what was read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/io/io.hpp"

namespace tarnisol::testing {

class StepReader final : public platform::io::Reader {
 public:
  explicit StepReader(std::string_view data, std::size_t step = SIZE_MAX) : data_(data), step_(step) {}

  // Fails once with err when `at` bytes were read.
  void FailAt(std::size_t at, platform::Error err) {
    fail_at_ = at;
    fail_ = std::move(err);
  }
  platform::io::IOResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (pos_ == fail_at_) {
      fail_at_ = SIZE_MAX;
      return {0, fail_};
    }
    if (pos_ == data_.size()) return {0, platform::ErrEOF};
    std::size_t n = std::min({p.size(), step_, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // Bytes read so far.
  std::size_t Pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t step_, pos_ = 0, fail_at_ = SIZE_MAX;
  platform::Error fail_;
};

}  // namespace tarnisol::testing
