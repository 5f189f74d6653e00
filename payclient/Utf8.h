#pragma once

#include <string>
#include <string_view>

namespace paydesk {

// The text with each ill-formed UTF-8 sequence replaced by one "?". A sequence is ill-formed
// from its first byte up to the first byte that cannot continue it (the maximal subpart that
// Unicode recommends replacing as a unit): stray continuation bytes, bytes that never occur
// (C0, C1, F5-FF), overlong forms, surrogates, code points above U+10FFFF and sequences cut
// short. Well-formed text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view bytes);
// The same, keeping the bytes' own buffer when they are well-formed.
std::string ReplaceInvalidUtf8(std::string&& bytes);

}  // namespace paydesk
