// Fuzz target over the line forms: arbitrary host name, application name,
// location, message and pairs (fields separated by NUL bytes). Every record
// must give a non-empty RFC 5424 line that the strict reader below accepts,
// and a rendered message; neither may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/log/lines.hpp"
#include "platform/text/unicode.hpp"

namespace {

using tarnisol::log::StructuredParam;

// The space (32) is left out, which lets it end a header field, and so is DEL (127).
bool printUS(unsigned char c) { return c >= 33 && c <= 126; }

// A strict reader of one SYSLOG-MSG (RFC 5424 ABNF); MSG may be any octets.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The helpers move i_ forward and do not put it back on failure, so the first false must end the
  // read, and one Reader serves one message.
  bool Message() {
    if (!lit('<')) return false;
    std::size_t digits = 0;
    int pri = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      pri = pri * 10 + (s_[i_++] - '0');
      // The fourth digit fails at once, so pri stays below 10000 and cannot overflow.
      if (++digits > 3) return false;
    }
    // 191 is the highest priority: facility 23 * 8 + severity 7.
    if (digits == 0 || pri > 191 || !lit('>') || !lit('1') || !lit(' ')) return false;
    if (!timestamp() || !lit(' ')) return false;
    // Host name, application name, process id and message id, each with its length limit from the
    // RFC. An absent one is written "-", which passes as a field of one character.
    if (!field(255) || !lit(' ') || !field(48) || !lit(' ') || !field(128) || !lit(' ') || !field(32) ||
        !lit(' ')) {
      return false;
    }
    if (!structuredData()) return false;
    // A line may end right after the structured data; anything more must begin with a space.
    if (i_ == s_.size()) return true;
    return lit(' ');  // MSG: the rest, any octets
  }

 private:
  bool lit(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    i_++;
    return true;
  }
  bool digits(int n) {
    for (int k = 0; k < n; k++) {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      i_++;
    }
    return true;
  }
  // Checks the shape and the digit counts, not the ranges of month, hour or offset.
  bool timestamp() {
    if (lit('-')) return true;
    if (!digits(4) || !lit('-') || !digits(2) || !lit('-') || !digits(2) || !lit('T') || !digits(2) || !lit(':') ||
        !digits(2) || !lit(':') || !digits(2)) {
      return false;
    }
    if (lit('.')) {
      int n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++, n++;
      // At most microseconds: the nine-digit nanoseconds given by the target below must be cut to
      // six digits or fewer.
      if (n < 1 || n > 6) return false;
    }
    if (lit('Z')) return true;
    if (!lit('+') && !lit('-')) return false;
    return digits(2) && lit(':') && digits(2);
  }
  // Stops in front of the space and leaves it for the caller's lit(' '). An empty field fails, so
  // two spaces in a row are refused.
  bool field(std::size_t max) {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ' ') {
      if (!printUS(static_cast<unsigned char>(s_[i_]))) return false;
      i_++;
    }
    const std::size_t n = i_ - start;
    return n >= 1 && n <= max;
  }
  bool sdName() {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (!printUS(c) || c == '=' || c == ']' || c == '"') break;
      i_++;
    }
    const std::size_t n = i_ - start;
    return n >= 1 && n <= 32;
  }
  // Either "-" or one or more elements with nothing between them, as in [a x="1"][b]. A space
  // after a "]" therefore starts the message, not another element.
  bool structuredData() {
    if (lit('-')) return true;
    if (i_ >= s_.size() || s_[i_] != '[') return false;
    while (lit('[')) {
      if (!sdName()) return false;
      while (lit(' ')) {
        if (!sdName() || !lit('=') || !lit('"')) return false;
        std::string value;
        for (;;) {
          if (i_ >= s_.size()) return false;
          const char c = s_[i_++];
          if (c == '"') break;
          if (c == ']') return false;  // must be escaped
          // A backslash is dropped only before a quote, a backslash or "]"; before any other
          // character it stays as part of the value. Taking both characters here keeps an escaped
          // quote from ending the value.
          if (c == '\\' && i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\\' || s_[i_] == ']')) {
            value += s_[i_++];
            continue;
          }
          value += c;
        }
        // Checked on the unescaped value, which is what a receiver would see.
        if (!tarnisol::platform::utf8::ValidString(value)) return false;
      }
      if (!lit(']')) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last field has no NUL after it. Even empty input gives one part, which is then padded to
  // the four fixed fields.
  parts.push_back(cur);
  while (parts.size() < 4) parts.emplace_back();
  std::vector<StructuredParam> pairs;
  // The condition amounts to i < parts.size(), so a name left without a value still makes a pair:
  // five parts give one pair with an empty value.
  for (size_t i = 4; i + 1 < parts.size() + 1; i += 2) {
    pairs.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : std::string()});
  }
  const auto ts = tarnisol::platform::Time::Unix(1797254709, 123456789);
  const tarnisol::log::LineNames names{parts[0], parts[1]};
  // Gives levels 0 to 6. The byte is also the first of the host name, so the two vary together.
  const int lvl = size > 0 ? data[0] % 7 : 2;
  const std::string line = tarnisol::log::GenRFCMessage(ts, tarnisol::log::Level{lvl}, names, parts[2], parts[3], pairs);
  if (line.empty() || !Reader(line).Message()) std::abort();
  const std::string rendered = tarnisol::log::renderMsgRaw(parts[3], pairs);
  // With no pairs to add, rendering must leave the message as it is.
  if (pairs.empty() && rendered != parts[3]) std::abort();
  const std::string raw = tarnisol::log::genRawOutput(ts, parts[2], tarnisol::log::Level{lvl}, parts[3], pairs);
  if (raw.size() < rendered.size()) std::abort();
  return 0;
}
