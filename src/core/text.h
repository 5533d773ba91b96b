// Small text helpers with exact, well-known output forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// A value in double quotes with backslash escapes: quotes, backslashes and
// non-printable characters escaped, printable Unicode kept ("%q").
std::string Quote(std::string_view s);

// Eight upper-case hexadecimal digits ("%08X").
std::string Hex08(uint32_t v);

// Upper-case hexadecimal of every byte, two digits each.
std::string HexUpper(std::string_view bytes);

// The value of one hexadecimal digit of either case (0..15), or -1 for any
// other byte.
int HexDigitValue(char c);
// True when every byte is a hexadecimal digit of either case (an empty text
// is). It looks at every byte alike, so it may be given a secret.
bool IsHex(std::string_view s);
// Decodes exactly 2 * out.size() hexadecimal digits of either case into `out`;
// false, with `out` unspecified, for any other length or byte.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Drops every "/" at the end ("http://h/api//" gives "http://h/api").
std::string_view TrimTrailingSlashes(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Only A-Z change; every other byte is kept.
std::string ToLowerASCII(std::string_view s);
// True when the text holds a byte a-z.
bool HasLowerASCII(std::string_view s);

// Constant-time equality for secrets: a length check, then every byte compared.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`
// (1..4); an invalid or truncated sequence gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t r);
// True when `r` prints as itself inside a quoted value.
bool IsPrint(char32_t r);

// The longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace core
