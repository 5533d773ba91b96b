#include "upstream/gbk.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/text.h"

namespace upstream {

namespace {

// Lead bytes 0x81..0xFE, trail bytes 0x40..0x7E and 0x80..0xFE.
constexpr size_t kLeads = 0xFE - 0x81 + 1;
constexpr size_t kTrails = 190;

// The two-byte table, read once from the system's GB18030 converter (its
// two-byte plane is GBK's, plus the mappings CP936 lacks, such as A2E3 for
// the euro sign). 0 marks a pair that maps to nothing.
struct PairTable {
  core::Error err;  // why the table could not be built; the table is unusable then
  std::array<char32_t, kLeads * kTrails> cp{};
};

int trailIndex(unsigned char b) {
  if (b >= 0x40 && b <= 0x7E) return b - 0x40;
  if (b >= 0x80 && b <= 0xFE) return b - 0x41;
  return -1;
}

std::unique_ptr<PairTable> buildTable(std::string_view charset) {
  auto t = std::make_unique<PairTable>();
  const std::string name(charset);
  iconv_t cd = iconv_open("UTF-32LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    t->err = core::Error::New("GBK decoder unavailable: open converter from " + core::Quote(name) + ": " +
                              std::strerror(errno));
    return t;
  }
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      int ti = trailIndex(static_cast<unsigned char>(trail));
      if (ti < 0) continue;
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char out[8] = {};
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      size_t il = sizeof in, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 || ol != 4) continue;
      char32_t r = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24);
      t->cp[(lead - 0x81) * kTrails + static_cast<size_t>(ti)] = r;
    }
  }
  iconv_close(cd);
  // A converter that opens but is not GBK underneath (a stub, a wrong alias)
  // would turn every text into U+FFFD or garbage: check one known pair.
  if (t->cp[(0xD6 - 0x81) * kTrails + static_cast<size_t>(trailIndex(0xD0))] != U'\u4E2D') {
    t->err =
        core::Error::New("GBK decoder unavailable: converter " + core::Quote(name) + " does not map D6D0 to U+4E2D");
  }
  return t;
}

const PairTable& table() {
  static const std::unique_ptr<PairTable> t = buildTable("GB18030");
  return *t;
}

}  // namespace

core::Error InitGBK() { return table().err; }

core::Error CheckGBKConverter(std::string_view charset) { return buildTable(charset)->err; }

core::Result<std::string> decodeGBK(std::string_view bytes, size_t limit) {
  if (bytes.empty() || bytes.size() > limit) {
    return core::Fail(core::Error::New("must be 1.." + std::to_string(limit) + " bytes"));
  }
  const PairTable& t = table();
  if (t.err) return core::Fail(core::Error::New("invalid GBK data"));

  std::string out;
  out.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size();) {
    auto c0 = static_cast<unsigned char>(bytes[i]);
    if (c0 < 0x80) {
      out.push_back(static_cast<char>(c0));
      ++i;
      continue;
    }
    if (c0 == 0x80) {
      core::AppendRune(out, U'\u20AC');
      ++i;
      continue;
    }
    if (c0 == 0xFF || i + 1 == bytes.size()) {
      core::AppendRune(out, U'\uFFFD');
      ++i;
      continue;
    }
    auto c1 = static_cast<unsigned char>(bytes[i + 1]);
    int ti = trailIndex(c1);
    if (ti < 0) {
      core::AppendRune(out, U'\uFFFD');
      // An ASCII byte (a four-byte form's digit, say) is a character of its
      // own; a high byte belongs to the broken pair.
      i += c1 < 0x80 ? 1 : 2;
      continue;
    }
    char32_t r = t.cp[(c0 - 0x81) * kTrails + static_cast<size_t>(ti)];
    core::AppendRune(out, r == 0 ? U'\uFFFD' : r);
    i += 2;
  }
  std::string_view trimmed = core::TrimSpace(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

}  // namespace upstream
