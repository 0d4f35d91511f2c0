/*
 * Turns engine error numbers into thrown exceptions and readable messages, and keeps the last
 * error of each file session. A raise stores the number and its file, field, index and message
 * contexts in the current session before anything is thrown. GetErrorString and GetErrorContext
 * later read those same session fields, so they describe the session's most recent raise. Every
 * function that reads or writes the session does nothing, or returns empty or 0, when there is no
 * current session. errno values reach engine numbers in two steps: OSErrorFromErrno, then
 * DataErrorFromOSError.
 */
#include "engine/base/errors.h"

#include <cerrno>
#include <cstring>

#include "engine/base/session.h"
#include "engine/base/shortstr.h"

namespace Dbbase {

namespace {

// One handler for the whole process, not one per session: a SetRaiseHandler call affects raises on
// every thread. While it is null, RaiseError goes straight to its own throw.
TRaiseHandler gRaiseHandler = nullptr;

// One message: literal pieces with the contexts between them.  In each text
// the markers stand for the current contexts:
//   \x01 file name   \x02 field name   \x03 index name   \x04 message
struct TMessage {
  TErrorCode number;
  const char* text;
};

// MessageTemplate searches this table linearly, so entry order does not matter, but a duplicated
// number would only ever yield its first text. Example: 8708 with file context "orders" and index
// context "byname" composes "Key not found in index byname of data file orders".
constexpr TMessage kMessages[] = {
    {8705, "Beginning of file encountered in data file \x01"},
    {8706, "End of file encountered in data file \x01"},
    {8708, "Key not found in index \x03 of data file \x01"},
    {8710, "Record not found in data file \x01"},
    {8711, "End of blob data in data file \x01 reached prematurely"},
    {8961, "Header information corrupt in data file \x01"},
    {8962, "Data record buffers corrupt in data file \x01"},
    {8963, "BLOB block buffers corrupt in data file \x01"},
    {8965, "Index page buffers corrupt in data file \x01"},
    {8966, "Commit cut short in journal \x01: the table may be inconsistent"},
    {9217, "Error reading from data file \x01"},
    {9218, "Error writing to data file \x01"},
    {9220, "Cannot delete data file \x01"},
    {9221, "Error accessing file header information for data file \x01"},
    {9222, "Cannot create the journal \x01: its directory must be writable"},
    {9477, "Maximum record size exceeded in data file \x01"},
    {9479, "The data file \x01 is full and cannot contain any more data"},
    {9482, "Too many filters defined for data file \x01"},
    {9487, "Maximum or minimum limits on number of indexes or fields in an index exceeded in data file \x01"},
    {9492, "Maximum or minimum limits on number of fields or field size exceeded in data file \x01"},
    {9494, "Too many blobs opened in data file \x01"},
    {9498, "Too many blob fields or invalid blob block size specified for data file \x01"},
    {9729, "Duplicate key found in index \x03 of data file \x01"},
    {9730, "The value for the field \x02 in data file \x01 is below the minimum allowable value"},
    {9731, "The value for the field \x02 in data file \x01 is above the maximum allowable value"},
    {9732, "A value must be provided for the field \x02 in data file \x01"},
    {9985, "Invalid field number or name \x02 specified for data file \x01"},
    {9993, "A primary index is already defined for data file \x01 and cannot be added again"},
    {9998, "Invalid blob offset into data file \x01 specified"},
    {10000, "Invalid field definition specified for the field \x02 in data file \x01"},
    {10006, "Invalid default, min or max validity check, or expression specified for \x02 in data file \x01"},
    {10010, "The secondary index name is missing or not specified for data file \x01"},
    {10015, "Password provided for data file \x01 is invalid"},
    {10022, "Invalid secondary index name \x03 specified for data file \x01"},
    {10023, "Invalid field number \x02 specified in index \x03 for data file \x01"},
    {10026, "Invalid key size specified in index \x03 for data file \x01"},
    {10027, "The secondary index \x03 already exists for data file \x01"},
    {10029, "Invalid blob length in data file \x01"},
    {10030, "Invalid blob handle for data file \x01 specified"},
    {10031, "Data file \x01 is already in use"},
    {10038, "Invalid or duplicate field name \x02 specified for data file \x01"},
    {10050, "Invalid filter handle specified for data file \x01"},
    {10051, "Invalid filter expression specified for data file \x01"},
    {10055, "The primary index cannot be removed from data file \x01"},
    {10241, "The data file \x01 is already locked by another user"},
    {10242, "Cannot unlock data file or record in data file \x01"},
    {10249, "General lock failure with data file \x01"},
    {10253, "Data file \x01 must be opened exclusively"},
    {10258, "Record in data file \x01 is in use by another user"},
    {10498, "Insufficient rights to data file \x01, a password is required"},
    {10753, "Invalid blob field \x02 specified for data file \x01"},
    {10758, "Vellum engine not initialized"},
    {11010, "Invalid path or file name for data file \x01"},
    {11012, "Too many files open while attempting to open data file \x01"},
    {11013, "Access denied to data file \x01"},
    {11014, "Invalid file handle for data file \x01"},
    {11016, "There is insufficient operating system memory available for the current operation"},
    {11017, "Invalid length for in-memory data file \x01"},
    {11023, "Access denied to logical operating system device for data file \x01"},
    {11025, "Data file \x01 has been moved"},
    {11047, "An unknown operating system error occurred with data file \x01"},
    {11949, "SQL - \x04"},
    {12035, "Data file \x01 is not the correct version"},
    {12292, "Invalid field type specified for index \x03 in data file \x01"},
    {15878, "The language driver for data file \x01 is not available or installed"},
};

// A number missing from kMessages still gets a message, and that message still names the file
// context.
constexpr const char* kUnknownMessage = "Unknown error occurred with data file \x01";

const char* MessageTemplate(TErrorCode number) {
  for (const auto& m : kMessages)
    if (m.number == number) return m.text;
  return kUnknownMessage;
}

// 127 leaves the last byte of a 128-byte caller buffer for the zero that the buffer form of
// GetErrorString writes.
constexpr std::size_t kMaxMessage = 127;

}  // namespace

void SetRaiseHandler(TRaiseHandler handler) { gRaiseHandler = handler; }

// Sets the number to 0 (VE_NONE), so GetLastErrorNumber reads as success until the next raise.
void ClearErrorContexts() {
  TFileSession* s = CurrentFileSessionOrNull();
  if (!s) return;
  s->lastError = 0;
  s->fileContext.clear();
  s->fieldContext.clear();
  s->indexContext.clear();
  s->messageContext.clear();
}

void AssignErrorContexts(TErrorCode number, std::string_view file, std::string_view field,
                         std::string_view index, std::string_view message) {
  // Checked here as well as in RaiseError, so direct callers never record this number either; the
  // earlier error and its contexts stay in place.
  if (number == VE_ENGINENOTINIT) return;
  TFileSession* s = CurrentFileSessionOrNull();
  if (!s) return;
  s->lastError = number;
  s->fileContext = ShortString(file);
  s->fieldContext = ShortString(field);
  s->indexContext = ShortString(index);
  s->messageContext = ShortString(message);
}

void RaiseError(TErrorCode number, std::string_view file, std::string_view field, std::string_view index,
                std::string_view message) {
  // Raising "not initialized" must not touch session state: there may be no
  // session to hold it.
  if (number != VE_ENGINENOTINIT) {
    ClearErrorContexts();
    AssignErrorContexts(number, file, field, index, message);
  }
  // Called after the contexts are stored, so a handler that builds its own text with
  // GetErrorString or GetErrorContext sees this raise's values. If the handler returns, the throw
  // below still runs, which keeps the function noreturn.
  if (gRaiseHandler) gRaiseHandler(number);
  // The message is composed now from the session's contexts, so the exception keeps its text even
  // if the session changes later. For VE_ENGINENOTINIT the template has no markers, so no session
  // is needed.
  throw EEngineError(number, GetErrorString(number));
}

std::string GetErrorContext(int which) {
  TFileSession* s = CurrentFileSessionOrNull();
  if (!s) return {};
  switch (which) {
    // The message context is not offered here; only the \x04 marker in GetErrorString reads it.
    case 0: return s->fieldContext;
    case 1: return s->fileContext;
    case 2: return s->indexContext;
    default: return {};
  }
}

TErrorCode GetLastErrorNumber() {
  TFileSession* s = CurrentFileSessionOrNull();
  return s ? s->lastError : 0;
}

std::string GetErrorString(TErrorCode number) {
  TFileSession* s = CurrentFileSessionOrNull();
  std::string out;
  // Each marker byte is replaced by the matching session field. Without a session the markers
  // simply vanish, so 8710 yields "Record not found in data file " with a trailing space.
  for (const char* p = MessageTemplate(number); *p; ++p) {
    switch (*p) {
      case '\x01': if (s) out += s->fileContext; break;
      case '\x02': if (s) out += s->fieldContext; break;
      case '\x03': if (s) out += s->indexContext; break;
      case '\x04': if (s) out += s->messageContext; break;
      default: out += *p; break;
    }
  }
  // Built in a 255-byte short string, then handed out cut at 127 bytes.
  out = ShortString(out);
  // Example: a composed text of 200 bytes comes back as its first 127 bytes; shorter text is
  // returned whole.
  if (out.size() > kMaxMessage) out.resize(kMaxMessage);
  return out;
}

// The caller's buffer must hold at least 128 bytes: up to 127 copied bytes plus the zero. Nothing
// checks its size.
void GetErrorString(TErrorCode number, char* buffer128) {
  std::string s = GetErrorString(number);
  std::memcpy(buffer128, s.data(), s.size());
  buffer128[s.size()] = '\0';
}

// Maps errno to the original platform's numbers. Anything not listed, EINTR or ENOSPC for example,
// becomes OSE_UNKNOWN.
int OSErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return OSE_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG: return OSE_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return OSE_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return OSE_ACCESS_DENIED;
    case EBADF: return OSE_INVALID_HANDLE;
    case ENOMEM: return OSE_NOT_ENOUGH_MEMORY;
    case EXDEV: return OSE_NOT_SAME_DEVICE;
    default: return OSE_UNKNOWN;
  }
}

// Example: EROFS becomes OSE_ACCESS_DENIED, which becomes VE_OSEACCES (11013).
// OSE_SHARING_VIOLATION, OSE_NETWORK_ACCESS_DENIED and OSE_INVALID_DRIVE never come out of
// OSErrorFromErrno; the file handler sets the first of these itself when a share-byte lock
// conflicts.
TErrorCode DataErrorFromOSError(int osError) {
  switch (osError) {
    case OSE_FILE_NOT_FOUND:
    // A missing file and a missing directory give the same invalid-path error.
    case OSE_PATH_NOT_FOUND: return VE_OSEINVALIDPATH;
    case OSE_TOO_MANY_OPEN_FILES: return VE_OSEMFILE;
    case OSE_ACCESS_DENIED:
    case OSE_SHARING_VIOLATION:
    case OSE_NETWORK_ACCESS_DENIED: return VE_OSEACCES;
    case OSE_INVALID_HANDLE: return VE_OSEBADF;
    case OSE_NOT_ENOUGH_MEMORY: return VE_OSENOMEM;
    case OSE_INVALID_DRIVE: return VE_OSENODEV;
    case OSE_NOT_SAME_DEVICE: return VE_OSENOTSAM;
    default: return VE_OSUNKNOWN;
  }
}

}  // namespace Dbbase
