// TIndexFile::RepairHeader: the key definitions of the header checked
// against the table's field definitions while the table is repaired, before
// every index is emptied and rebuilt.
//
// Each slot 0..KeyCount is walked over its key fields (KeyFields[1..16],
// ending at the first 0): a field number that names no field of the table
// (or names a BLOB field, which no key can hold) is removed and the entries
// behind it move up; the key size is recomputed from the fields kept, the
// names of the secondary indexes are made valid and distinct, and the
// internal index "Sys Deleted" (slot 31) gets its fixed definition back.
// Every finding is one line of the owner's repair log.  Nothing is raised:
// a key size that cannot be mended is reported and left as found.
#include <string>
#include <vector>

#include "engine/base/fielddef.h"
#include "engine/base/textutil.h"
#include "engine/index/indexfile.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

namespace {

std::string N(std::int64_t n) { return std::to_string(n); }

// Trimmed and in capitals: the form in which index names are compared.
std::string NameKey(const TKeySlot& slot) { return Cp1252UpperCase(AllTrim(slot.Name())); }

}  // namespace

void TIndexFile::RepairLog(const std::string& line) {
  if (owner_) owner_->DoRepairLog(line.substr(0, 255));
}

void TIndexFile::RepairHeader(bool fix) {
  (void)fix;  // every repair that is possible is made
  // A count beyond the slots a table may use would make every slot up to
  // the internal index's part of the table.
  if (header_.KeyCount > MaxSecondaryKeys) {
    RepairLog("Invalid secondary index count " + N(header_.KeyCount) + " in index file header, error fixed");
    header_.KeyCount = MaxSecondaryKeys;
  }
  const bool noPrimary = GetNoPrimaryKey();
  for (int k = 0; k <= GetKeyCount(); ++k) {
    TKeySlot& slot = Slot(k);
    const bool primary = k == 0;
    const std::string where = primary ? std::string("primary index") : "secondary index " + slot.Name();

    // 1. The key fields.
    std::uint32_t size = 0;
    int kept = 0;
    for (int i = 0; i < MaxKeyFields && slot.KeyFields[i] != 0;) {
      const std::uint16_t number = slot.KeyFields[i];
      const TFieldDefinition* field = owner_ ? owner_->FieldDefinition(number) : nullptr;
      if (field && field->DataType != dtBlob) {
        size += field->PhysicalSize + 1u;
        ++kept;
        ++i;
        continue;
      }
      // A table without primary index keeps slot 0 empty; whatever it
      // holds past a field that names nothing is not looked at.
      if (primary && noPrimary) break;
      for (int j = i; j + 1 < MaxKeyFields; ++j) slot.KeyFields[j] = slot.KeyFields[j + 1];
      slot.KeyFields[MaxKeyFields - 1] = 0;
      RepairLog(primary ? "Invalid field number " + N(number) + " in primary index, field removed"
                        : "Invalid field number " + N(number) + " in secondary index " + slot.Name() +
                              ", field removed");
    }

    // 2. A size no key can have.
    if (size > static_cast<std::uint32_t>(MaxKeyFieldBytes) || (size == 0 && (!primary || !noPrimary)))
      RepairLog("Invalid key size of " + N(size) + " for " + where + ", error not fixed");

    // 3. Names.
    if (primary) {
      slot.SetName("");
    } else {
      // SetName cuts the longer name to KeyNameLength bytes.
      const auto addUnderscore = [&slot] {
        std::string name = slot.Name();
        name.insert(name.begin(), '_');
        slot.SetName(name);
      };
      const std::string upper = NameKey(slot);
      if (upper.empty() || !IsAlpha(upper[0])) {
        RepairLog("Invalid index name for secondary index " + slot.Name() + ", error fixed - added underscore");
        addUnderscore();
      }
      for (int other = 1; other <= GetKeyCount(); ++other) {
        if (other == k || NameKey(Slot(other)) != NameKey(slot)) continue;
        RepairLog("Duplicate index name for secondary index " + slot.Name() + ", error fixed - added underscore");
        addUnderscore();
      }
    }

    // 4. The record-ID suffix of a non-unique secondary key.
    if (!primary && slot.KeyUnique == 0) size += 4;

    // 5. The stored size.
    if (slot.KeySize != size) {
      RepairLog("Invalid key size of " + N(slot.KeySize) + " for " +
                (primary ? std::string("primary index") : "secondary index " + slot.Name()) + ", error fixed");
      slot.KeySize = static_cast<std::uint16_t>(size);
    }

    // 6.
    slot.KeyFieldCount = static_cast<std::uint8_t>(kept);
  }

  TKeySlot& internal = Slot(InternalKeyIndex);
  internal.SetName(InternalKeyName);
  internal.KeySize = InternalKeySize;
  internal.KeyCompression = icNone;
  UpdateInternalKeyInformation();
  MarkHeaderModified();
}

}  // namespace Dbindx
