/*
 * Gathers the layer's resource string constants into one table. ResourceStrings hands out the
 * table whole, and LoadStr searches it by number.
 */
#include "access/resstrings.h"

namespace Dbcomps {

namespace {

// Kept in ascending number order, as ResourceStrings promises. A string added to the header must
// also be placed here by number, or LoadStr will not find it.
constexpr TResString kStrings[] = {
    SLinkMaster,         SNoTableName,          SNoFieldAccess,      SInvalidVersion,
    SNoParameterValue,   SNoParameterType,      SParameterNotFound,  SParamTooBig,
    SNotEditing,         STableMismatch,        SFieldReadOnly,      SNotIndexField,
    SCircularDataLink,   SFieldIndexError,      SNoFieldIndexes,     SIndexFieldMissing,
    SBeginTransError,    SEndTransError,        SLinkDetail,         SLinkMasterSource,
    SDuplicateDatabaseName, SDuplicateSessionName, SInvalidSessionName, SDatabaseNameMissing,
    SInvalidDatabaseName, SSessionNameMissing,  SDatabaseOpen,       SDatabaseClosed,
    SSessionActive,      SAutoSessionActive,    SAutoSessionExclusive, SAutoSessionExists,
    SHandleError,        SFieldUndefinedType,   SFieldUnsupportedType, SEmptySQLStatement,
};

}  // namespace

std::span<const TResString> ResourceStrings() { return kStrings; }

std::string LoadStr(int number) {
  for (const auto& s : kStrings)
    if (s.Number == number) return s.Text;
  // An unknown number and a string with empty text, such as SLinkMaster, both give "".
  return {};
}

}  // namespace Dbcomps
