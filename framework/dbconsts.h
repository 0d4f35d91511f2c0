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

}  // namespace Dbfw
