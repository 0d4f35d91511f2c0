// The shape of the program's FAQ table (quillmere.dat), in one place for
// the program's tools, its tests, the benchmarks and the stress program:
//
//   1 Subject    string SubjectSize (100)
//   2 DateAdded  date
//   3 Note       memo (BLOB)
//   4 FAQName    string 50
//   5 Auto       auto-increment
//
// Indexes: the primary one on Auto (unique: the order subjects were added
// in, which the program shows), and "FAQName" on FAQName, which answers
// the program's filter on the chosen FAQ.  Header-only: it needs nothing
// but the engine's definition records.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/fielddef.h"
#include "engine/index/keydef.h"

namespace Dbcomps {

inline constexpr std::uint8_t FaqSubjectSize = 100;
inline constexpr std::uint8_t FaqNameSize = 50;
inline constexpr const char* FaqNameIndex = "FAQName";
enum TFaqField : std::uint16_t { faqSubject = 1, faqDateAdded, faqNote, faqFAQName, faqAuto };

inline std::vector<Dbbase::TFieldDefinition> FaqTableFields(std::uint8_t subjectSize = FaqSubjectSize) {
  std::vector<Dbbase::TFieldDefinition> f(5);
  const char* names[] = {"Subject", "DateAdded", "Note", "FAQName", "Auto"};
  const std::uint8_t types[] = {Dbbase::dtString, Dbbase::dtDate, Dbbase::dtBlob, Dbbase::dtString,
                                Dbbase::dtInteger};
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
    f[i].FieldName = names[i];
    f[i].DataType = types[i];
  }
  f[faqSubject - 1].Size = subjectSize;
  f[faqNote - 1].SubType = Dbbase::stMemo;
  f[faqFAQName - 1].Size = FaqNameSize;
  f[faqAuto - 1].SubType = Dbbase::stAutoInc;
  return f;
}

// The primary index first, then (when asked) the FAQName index.
inline std::vector<Dbindx::TKeyDefinition> FaqTableKeys(bool withFAQNameIndex = true) {
  std::vector<Dbindx::TKeyDefinition> keys(withFAQNameIndex ? 2 : 1);
  keys[0].KeyFields[0] = faqAuto;
  keys[0].KeyFieldCount = 1;
  keys[0].KeyUnique = true;
  if (withFAQNameIndex) {
    keys[1].KeyName = FaqNameIndex;
    keys[1].KeyFields[0] = faqFAQName;
    keys[1].KeyFieldCount = 1;
  }
  return keys;
}

}  // namespace Dbcomps
