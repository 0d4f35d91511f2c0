// Literal texts of default values and limits: checking them and turning
// them into stored value forms (record layout in record.h).
#include <cstring>
#include <ctime>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/textconv.h"
#include "engine/base/valueconv.h"
#include "engine/base/textutil.h"
#include "engine/datafile/datafile_internal.h"

namespace Dbdata {

using namespace Dbbase;

namespace {

// Trims text at both ends, folds ASCII lowercase to uppercase and compares the result with word,
// so word must be given in uppercase: " now " matches "NOW", "nowx" does not.
bool SameWord(std::string_view text, std::string_view word) {
  std::string t = AllTrim(text);
  if (t.size() != word.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Milliseconds since local midnight at the current second plus its elapsed milliseconds: at
// 13:05:07.250 this gives ((13*60+5)*60+7)*1000+250 = 47107250.
std::int32_t MillisecondsNow() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::time_t t = ts.tv_sec;
  std::tm tm{};
  localtime_r(&t, &tm);
  return ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + static_cast<std::int32_t>(ts.tv_nsec / 1000000);
}

bool ParseBoolean(std::string_view text, bool& value) {
  if (!IsABoolean(text)) return false;
  value = StrToBool(text);
  return true;
}

}  // namespace

bool LiteralValid(std::string_view text, std::uint8_t dataType, const TLanguageSettings& s) {
  return VerifyExpr(text, dataType, s);
}

// Writes the stored form of text for dataType into dest, which must have room for it; returns
// false when the text does not parse or the type has no case here, and the string case copies the
// bytes with no terminator.
bool ConvertLiteral(std::string_view text, std::uint8_t dataType, std::uint8_t decimals, std::uint8_t* dest,
                    const TLanguageSettings& s) {
  std::int32_t i = 0;
  double f = 0;
  switch (dataType) {
    case dtString: {
      std::string t(text);
      std::memcpy(dest, t.data(), t.size());
      return true;
    }
    case dtFloat:
      if (!TryStrToFloat(text, f, s)) return false;
      PutF64(dest, f);
      return true;
    case dtBCD: {
      std::int64_t scaled = 0;
      // The value is parsed as a float first, then TryFloatToComp turns it, with decimals, into
      // the 64-bit integer that is stored; either step failing rejects the text.
      if (!TryStrToFloat(text, f, s) || !TryFloatToComp(f, decimals, scaled)) return false;
      PutI64(dest, scaled);
      return true;
    }
    case dtDateTime:
      // NOW, DATE and TIME, in any case, name the current moment; a date-time is the day number
      // times MSecsPerDay plus milliseconds since midnight, so DATE alone gives midnight.
      if (SameWord(text, "NOW"))
        f = static_cast<double>(CurrentDayNumber()) * MSecsPerDay + MillisecondsNow();
      else if (SameWord(text, "DATE"))
        f = static_cast<double>(CurrentDayNumber()) * MSecsPerDay;
      else if (SameWord(text, "TIME"))
        f = MillisecondsNow();
      else if (!TryStrToDateTime(text, f, s))
        return false;
      PutF64(dest, f);
      return true;
    case dtDate:
      if (SameWord(text, "DATE"))
        i = CurrentDayNumber();
      else if (!TryStrToDate(text, i, s))
        return false;
      PutI32(dest, i);
      return true;
    case dtTime:
      if (SameWord(text, "TIME"))
        i = MillisecondsNow();
      else if (!TryStrToTime(text, i, s))
        return false;
      PutI32(dest, i);
      return true;
    case dtSmallInt:
    case dtWord:
      if (!TryStrToInt(text, i)) return false;
      // Both types take the low 16 bits of the parsed 32-bit integer.
      PutU16(dest, static_cast<std::uint16_t>(i));
      return true;
    case dtInteger:
      if (!TryStrToInt(text, i)) return false;
      PutI32(dest, i);
      return true;
    case dtBoolean: {
      bool b = false;
      if (!ParseBoolean(text, b)) return false;
      // A boolean is stored as a 16-bit 1 or 0.
      PutU16(dest, b ? 1 : 0);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace Dbdata
