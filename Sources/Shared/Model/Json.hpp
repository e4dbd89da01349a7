// The daemon's JSON boundary: bytes to a value and back, never throwing, refusing what cannot be
// represented. Every record reader and writer goes through these functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

// nlohmann::json keeps object members in a std::map, so the keys of every object are always in
// ascending byte order; the file layout relies on that. Member order carries no meaning anywhere.
using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parseJson accepts. Our documents nest three levels;
// the bound keeps hostile input from building values whose destruction or writing recurses deeply.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one whole UTF-8 JSON text. nullopt for text that is not JSON, invalid UTF-8 (also inside
// strings, including unpaired surrogate escapes), any NUL byte, nesting deeper than kMaxJsonDepth,
// trailing text, or a number too large for a double (1e400): such a document cannot be represented,
// so it is refused whole rather than read with an infinity in it. A duplicated key keeps the value
// that comes last. Integers beyond 64 bits arrive as doubles; finiteNumberMember reads every kind.
std::optional<Json> parseJson(std::string_view bytes);

// Compact text: no indentation, no line breaks. nullopt, and no text at all, when any number
// anywhere in the value is NaN or infinite, or a string holds bytes that are not UTF-8.
std::optional<std::string> writeJsonCompact(const Json& value);

// File layout: two-space indentation, one member per line, keys ascending in every object, a final
// line feed is not added. nullopt under the same conditions as writeJsonCompact.
std::optional<std::string> writeJsonFileLayout(const Json& value);

// True when no number anywhere in `value` (nested objects and arrays included) is NaN or infinite.
bool allNumbersFinite(const Json& value);

// Member access for the record readers; the lookup is exact and case-sensitive. findMember gives
// nullptr, the others nullopt, when `object` is not an object, the key is missing, or the member is
// not of the asked kind (null is never of any kind).
const Json* findMember(const Json& object, std::string_view key);
// A number of any JSON kind (integer, unsigned, fraction) as a double; nullopt for a non-finite one,
// which only a value built in code can hold.
std::optional<double> finiteNumberMember(const Json& object, std::string_view key);
std::optional<bool> boolMember(const Json& object, std::string_view key);
std::optional<std::string> stringMember(const Json& object, std::string_view key);

}  // namespace nimbrel
