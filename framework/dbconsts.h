// The data-set framework's own message texts.
//
// The framework raises its checks as EDatabaseError with one of these texts
// ("%s" takes the name concerned, DatabaseErrorFmt in exceptions.h).  The
// data-access layer has its own texts (access/resstrings.h); these are the
// ones a data set, its definitions and its links raise whatever engine lies
// beneath them.
#pragma once

namespace Dbfw {

inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SCircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* SBufferCountRange = "Buffer count out of range";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SCalcFieldBlob = "Field '%s' cannot be a calculated or lookup field";
inline constexpr const char* SLookupInfoError = "Lookup information for field '%s' is incomplete";
inline constexpr const char* SNotIndexField = "Field '%s' is not indexed and cannot be modified";
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* SFieldSizeMismatch = "Size mismatch for field '%s', expecting: %d actual: %d";
inline constexpr const char* SFieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* SNotAnInteger = "'%s' is not a valid integer value";
inline constexpr const char* SNotAFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SNotABoolean = "'%s' is not a valid boolean value";
inline constexpr const char* SNotADate = "'%s' is not a valid date";
inline constexpr const char* SNotATime = "'%s' is not a valid time";
inline constexpr const char* SNotADateTime = "'%s' is not a valid date and time";
inline constexpr const char* SFieldRangeError = "%s is not a valid value for field '%s'";
inline constexpr const char* SFieldOwned = "Field '%s' belongs to another dataset";
inline constexpr const char* SIndexFieldMissing = "Cannot access index field '%s'";
inline constexpr const char* SNoFieldIndexes = "No index currently active";
inline constexpr const char* SNotBlobField = "Field '%s' is not a BLOB field";

}  // namespace Dbfw
