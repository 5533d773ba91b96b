// Texts that devices send in the GBK character set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runtime {

// Decodes 1..limit bytes of GBK text (code page 936: the single byte 0x80 is
// the euro sign, other non-ASCII characters are two-byte GB18030 pairs; the
// four-byte GB18030 forms are not GBK and are refused) into UTF-8, with
// Unicode white space trimmed at both ends. A byte or pair that forms no
// mapped character becomes U+FFFD and decoding goes on. Fails with
// "must be 1..<limit> bytes" for an empty or too long input, and with
// "invalid GBK data" only when the converter itself is unavailable.
core::Result<std::string> decodeGBK(std::string_view bytes, size_t limit);

}  // namespace runtime
