// The component layer's resource strings: string-table number, name and text.
//
// The layer raises its own checks (sessions, databases, table names) as plain
// database errors with one of these texts, formatted with the name concerned
// where the text has "%s" (DatabaseError/DatabaseErrorFmt in
// access/errors.h).  The numbers and texts of the strings the layer uses are
// fixed; LoadStr finds a text by number ("" for an unknown number).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Dbcomps {

struct TResString {
  std::uint16_t Number;
  const char* Name;
  const char* Text;
};

// Used by the layer.
inline constexpr TResString SNoTableName{65489, "SNoTableName", "Missing table name."};
inline constexpr TResString STableMismatch{65509, "STableMismatch", "Source and destination tables are incompatible."};
inline constexpr TResString SBeginTransError{65516, "SBeginTransError", "Database %s already has an active transaction."};
inline constexpr TResString SEndTransError{65517, "SEndTransError", "Database %s has no active transaction."};
inline constexpr TResString SDuplicateDatabaseName{65520, "SDuplicateDatabaseName", "Database name %s already exists."};
inline constexpr TResString SDuplicateSessionName{65521, "SDuplicateSessionName", "Session name %s already exists."};
inline constexpr TResString SInvalidSessionName{65522, "SInvalidSessionName", "Session name %s is not valid."};
inline constexpr TResString SDatabaseNameMissing{65523, "SDatabaseNameMissing", "Database name is missing."};
inline constexpr TResString SInvalidDatabaseName{65524, "SInvalidDatabaseName", "Database name %s is not valid."};
inline constexpr TResString SSessionNameMissing{65525, "SSessionNameMissing", "Session name is missing."};
inline constexpr TResString SDatabaseOpen{65526, "SDatabaseOpen", "Cannot perform this operation on an open database."};
inline constexpr TResString SDatabaseClosed{65527, "SDatabaseClosed", "Cannot perform this operation on a closed database."};
inline constexpr TResString SSessionActive{65528, "SSessionActive", "Cannot perform this operation on an active session."};
inline constexpr TResString SAutoSessionActive{65529, "SAutoSessionActive",
                                               "Cannot perform this operation on the active auto-session."};
inline constexpr TResString SAutoSessionExclusive{65530, "SAutoSessionExclusive",
                                                  "The active auto-session can be the only active session."};
inline constexpr TResString SAutoSessionExists{65531, "SAutoSessionExists", "This auto-session already exists."};
inline constexpr TResString SHandleError{65532, "SHandleError", "Error creating table handle."};

// Defined for the query component and later uses.
inline constexpr TResString SLinkMaster{65488, "SLinkMaster", ""};
inline constexpr TResString SNoFieldAccess{65490, "SNoFieldAccess", "Field %s cannot be used in a filter."};
inline constexpr TResString SInvalidVersion{65491, "SInvalidVersion", "The version is not valid."};
inline constexpr TResString SNoParameterValue{65504, "SNoParameterValue", "No value given for parameter %s."};
inline constexpr TResString SNoParameterType{65505, "SNoParameterType", "No type given for parameter %s."};
inline constexpr TResString SParameterNotFound{65506, "SParameterNotFound", "Parameter %s not found."};
inline constexpr TResString SParamTooBig{65507, "SParamTooBig", "The value of parameter %s is too large."};
inline constexpr TResString SNotEditing{65508, "SNotEditing", "The data set is not being edited or inserted."};
inline constexpr TResString SFieldReadOnly{65510, "SFieldReadOnly", "Field %s cannot be modified."};
inline constexpr TResString SNotIndexField{65511, "SNotIndexField", "Field %s is not part of the index."};
inline constexpr TResString SCircularDataLink{65512, "SCircularDataLink", "Circular data links are not allowed."};
inline constexpr TResString SFieldIndexError{65513, "SFieldIndexError", "Field index out of range."};
inline constexpr TResString SNoFieldIndexes{65514, "SNoFieldIndexes", "No index is active."};
inline constexpr TResString SIndexFieldMissing{65515, "SIndexFieldMissing", "Index field %s is missing."};
inline constexpr TResString SLinkDetail{65518, "SLinkDetail", ""};
inline constexpr TResString SLinkMasterSource{65519, "SLinkMasterSource", ""};
inline constexpr TResString SFieldUndefinedType{65533, "SFieldUndefinedType", "Field %s has an undefined type."};
inline constexpr TResString SFieldUnsupportedType{65534, "SFieldUnsupportedType", "Field %s has an unsupported type."};
inline constexpr TResString SEmptySQLStatement{65535, "SEmptySQLStatement", "The SQL statement is empty."};

// Every resource string of the layer, in ascending number order.
std::span<const TResString> ResourceStrings();
// The text of a string-table number; "" when the layer has none.
std::string LoadStr(int number);

}  // namespace Dbcomps
