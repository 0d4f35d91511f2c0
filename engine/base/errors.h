// Engine errors and error contexts.
//
// Every engine failure goes through RaiseError(number, file, field, index,
// message).  RaiseError records the number and the four contexts in the
// current file session and then hands the number to the raise handler, which
// never returns: the component layer installs one that throws its
// EVellumEngineError; until then EEngineError (below) is thrown.  Engine code
// that catches its own failures (maintenance operations) therefore catches
// generically (catch (...)) and reads GetLastErrorNumber/GetErrorContext; it
// never relies on the thrown type.
//
// GetErrorString composes the message for a number from the fixed message
// table and the contexts recorded in the current session: the text is built
// in a 255-byte short string and returned cut at 127 bytes.
//
// The same numbers serve as result codes (0 = success); see the constants.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Dbbase {

using TErrorCode = std::uint16_t;

// The engine's error numbers (category in the high byte, sub-code in the low).
enum : TErrorCode {
  VE_NONE = 0,
  VE_BOF = 8705,
  VE_EOF = 8706,
  VE_KEYNOTFOUND = 8708,
  VE_RECNOTFOUND = 8710,
  VE_ENDOFBLOB = 8711,
  VE_HEADERCORRUPT = 8961,
  VE_FILECORRUPT = 8962,
  VE_MEMOCORRUPT = 8963,
  VE_INDEXCORRUPT = 8965,
  // A journal whose header names a commit whose frames no longer check,
  // while the files show its applying had begun.
  VE_JOURNALCUT = 8966,
  VE_READERR = 9217,
  VE_WRITEERR = 9218,
  VE_FILEDELETEFAIL = 9220,
  VE_HEADERERR = 9221,
  // The journal could not be created: its directory is not writable.
  VE_JOURNALDIR = 9222,
  VE_RECTOOBIG = 9477,
  VE_TABLEFULL = 9479,
  VE_TOOMANYFILTERS = 9482,
  VE_INDEXLIMIT = 9487,
  VE_FIELDLIMIT = 9492,
  VE_OPENBLOBLIMIT = 9494,
  VE_BLOBLIMIT = 9498,
  VE_KEYVIOL = 9729,
  VE_MINVALERR = 9730,
  VE_MAXVALERR = 9731,
  VE_REQDERR = 9732,
  VE_INVALIDFIELDNAME = 9985,
  VE_PRIMARYKEYREDEFINE = 9993,
  VE_INVALIDBLOBOFFSET = 9998,
  VE_INVALIDFLDTYPE = 10000,
  VE_INVALIDVCHKSTRUCT = 10006,
  VE_INDEXNAMEREQUIRED = 10010,
  VE_BADPASSWORD = 10015,
  VE_INVALIDINDEXNAME = 10022,
  VE_INVALIDIDXDESC = 10023,
  VE_INVALIDKEYSIZE = 10026,
  VE_INDEXEXISTS = 10027,
  VE_INVALIDBLOBLEN = 10029,
  VE_INVALIDBLOBHANDLE = 10030,
  VE_TABLEOPEN = 10031,
  VE_DUPFIELDNAME = 10038,
  VE_INVALIDFILTERHANDLE = 10050,
  VE_INVALIDFILTER = 10051,
  VE_PRIMARYNOTREMOVABLE = 10055,
  VE_LOCKED = 10241,
  VE_UNLOCKFAILED = 10242,
  VE_LOCKFAILURE = 10249,
  VE_NEEDEXCLACCESS = 10253,
  VE_RECLOCKFAILED = 10258,
  VE_NOTSUFFTABLERIGHTS = 10498,
  VE_INVALIDBLOBFIELD = 10753,
  VE_ENGINENOTINIT = 10758,
  VE_OSEINVALIDPATH = 11010,
  VE_OSEMFILE = 11012,
  VE_OSEACCES = 11013,
  VE_OSEBADF = 11014,
  VE_OSENOMEM = 11016,
  VE_OSEINVALIDMEMLEN = 11017,
  VE_OSENODEV = 11023,
  VE_OSENOTSAM = 11025,
  VE_OSUNKNOWN = 11047,
  VE_SQLERROR = 11949,
  VE_BADVERSION = 12035,
  VE_INVALIDINDEXTYPE = 12292,
  VE_LDNOTFOUND = 15878,
};

// Thrown by RaiseError while no other raise handler is installed.
class EEngineError : public std::runtime_error {
 public:
  EEngineError(TErrorCode number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  TErrorCode ErrorCode() const { return number_; }

 private:
  TErrorCode number_;
};

// The component layer's raise function.  It must throw; if it returns,
// RaiseError throws EEngineError itself.
using TRaiseHandler = void (*)(TErrorCode number);
void SetRaiseHandler(TRaiseHandler handler);  // nullptr restores the default

[[noreturn]] void RaiseError(TErrorCode number, std::string_view file = {},
                             std::string_view field = {}, std::string_view index = {},
                             std::string_view message = {});

void AssignErrorContexts(TErrorCode number, std::string_view file, std::string_view field,
                         std::string_view index, std::string_view message);
void ClearErrorContexts();

// 0 field name, 1 file name, 2 index name; anything else an empty string.
std::string GetErrorContext(int which);
TErrorCode GetLastErrorNumber();

// The message for number under the current session's contexts, at most 127
// bytes.  The second form writes it zero-terminated into a 128-byte buffer.
std::string GetErrorString(TErrorCode number);
void GetErrorString(TErrorCode number, char* buffer128);

// Operating-system error values as the engine knows them (the original
// platform's numbers), and their mapping to engine errors.
enum : int {
  OSE_FILE_NOT_FOUND = 2,
  OSE_PATH_NOT_FOUND = 3,
  OSE_TOO_MANY_OPEN_FILES = 4,
  OSE_ACCESS_DENIED = 5,
  OSE_INVALID_HANDLE = 6,
  OSE_NOT_ENOUGH_MEMORY = 8,
  OSE_INVALID_DRIVE = 15,
  OSE_NOT_SAME_DEVICE = 17,
  OSE_SHARING_VIOLATION = 32,
  OSE_NETWORK_ACCESS_DENIED = 65,
  OSE_UNKNOWN = -1,
};

// errno -> operating-system error value (OSE_UNKNOWN for anything unmapped).
int OSErrorFromErrno(int err);
// operating-system error value -> engine error number (VE_OSUNKNOWN when unmapped).
TErrorCode DataErrorFromOSError(int osError);

}  // namespace Dbbase
