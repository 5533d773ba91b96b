// Texts that devices send in the GBK character set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace upstream {

// Decodes 1..limit bytes of GBK text (code page 936: the single byte 0x80 is
// the euro sign, other non-ASCII characters are two-byte GB18030 pairs; the
// four-byte GB18030 forms are not GBK and are refused) into UTF-8, with
// Unicode white space trimmed at both ends. A byte or pair that forms no
// mapped character becomes U+FFFD and decoding goes on. Fails with
// "must be 1..<limit> bytes" for an empty or too long input, and with
// "invalid GBK data" only when the decoding table is unavailable (which
// InitGBK reports at start).
core::Result<std::string> decodeGBK(std::string_view bytes, size_t limit);

// Builds the process-wide decoding table from the system's GB18030 converter
// (once; later calls report the same outcome). The service calls it before
// serving, so that a system without the converter stops at start with
// "GBK decoder unavailable: ..." instead of refusing every registration.
core::Error InitGBK();

// Builds a table of its own from the converter named `charset` and reports
// what InitGBK would; the process-wide table is untouched.
core::Error CheckGBKConverter(std::string_view charset);

}  // namespace upstream
