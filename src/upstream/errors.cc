/*
 * Tags errors with stateless marker details that are later looked up by type, so callers can tell
 * failure kinds apart without parsing text, and trims error text for replies.
 */
#include "upstream/errors.h"

#include <memory>

#include "core/text.h"

namespace upstream {

namespace {
constexpr size_t kUserSafeErrorLimit = 160;
}

core::Error NewPermanentError(core::Error err) {
  // The marker holds no data, so one shared instance, built once on first call, serves every
  // error.
  static const auto marker = std::make_shared<const PermanentError>();
  return core::Error::Mark(std::move(err), marker);
}

bool IsPermanentError(const core::Error& err) { return err.Find<PermanentError>() != nullptr; }

core::Error NewInternalFault(std::string_view what) {
  static const auto marker = std::make_shared<const InternalFault>();
  return core::Error::WithDetail("internal error: " + std::string(what), marker);
}

bool IsInternalFault(const core::Error& err) { return err.Find<InternalFault>() != nullptr; }

std::string userSafeError(const core::Error& err) {
  const std::string& text = err.message();
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = core::DecodeRune(text, i, len);
    // A stray byte grows to three here, so the limit must be measured on the output: 200 stray
    // bytes stop the loop at 165 and are cut to 159.
    if (r == U'\uFFFD') {
      core::AppendRune(valid, r);
    } else {
      valid.append(text, i, len);
    }
    i += len;
    // The cut below never needs more than the limit plus one character.
    if (valid.size() > kUserSafeErrorLimit + 4) break;
  }
  return std::string(core::CutUTF8(valid, kUserSafeErrorLimit));
}

}  // namespace upstream
