/*
 * Implements in-memory files: a byte buffer with numbered handles, each keeping its own position,
 * and a list of byte-range locks shared by all handles of a file. TMemoryFileList owns the files,
 * finds them by blank-trimmed, case-insensitive name, and refuses to recreate, rename or delete a
 * file that has an open handle. Create and open return a handle number from TMemoryFile::Open.
 * Handles are released through TMemoryFile::Close. The copy helpers stream data between two files
 * in fixed-size blocks through the handle-based Read and Write.
 */
#include "engine/base/memfile.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/base/shortstr.h"

namespace Dbbase {

namespace {

// Capacity grows in whole steps of this size, so small writes do not reallocate the buffer each
// time.
constexpr std::int32_t kCapacityStep = 65535;
constexpr std::int32_t kCopyBlock = 65535;

// Only the space character is trimmed; tabs and other whitespace stay part of the name.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The bare name: no directory, no extension.
std::string_view BareName(std::string_view s) {
  // Takes the text after the last '/' and before the last '.'; "dir/.dat" gives an empty bare
  // name.
  auto slash = s.find_last_of('/');
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  auto dot = s.find_last_of('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  return s;
}

}  // namespace

// Sizes are compared first because std::equal with three iterators reads a.size() elements of b.
// Casting to unsigned char keeps bytes above 127 from reaching tolower as negative values.
bool SameMemoryFileName(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

TMemoryFile::TMemoryFile(std::string_view name) : name_(ShortString(name)) {}

void TMemoryFile::SetName(std::string_view name) { name_ = ShortString(name); }

TMemoryFile::THandle* TMemoryFile::Find(std::int32_t handle) {
  for (auto& h : handles_)
    if (h.number == handle) return &h;
  return nullptr;
}

bool TMemoryFile::IsOpen(std::int32_t handle) const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [&](const THandle& h) { return h.number == handle; });
}

// Finds the smallest free number by linear probing; with handles 1 and 3 open, the next is 2.
std::int32_t TMemoryFile::Open() {
  std::int32_t n = 1;
  while (IsOpen(n)) ++n;
  handles_.push_back({n, 0});
  return n;
}

void TMemoryFile::Close(std::int32_t handle) {
  std::erase_if(handles_, [&](const THandle& h) { return h.number == handle; });
}

void TMemoryFile::SetSize(std::int32_t size) {
  if (size < size_) {
    // Bytes cut off are cleared so that a later extension reads zeros.
    std::memset(buffer_.data() + size, 0, static_cast<std::size_t>(size_ - size));
  }
  std::int64_t capacity = 0;
  // Rounds up to a multiple of the step: 70000 gives 131070, 65535 stays 65535, and 0 gives 0.
  if (size > 0) capacity = (static_cast<std::int64_t>(size) + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  if (capacity != static_cast<std::int64_t>(buffer_.size())) buffer_.Resize(static_cast<std::size_t>(capacity));
  size_ = size;
}

std::int32_t TMemoryFile::Read(std::int32_t handle, void* buffer, std::int32_t count) {
  THandle* h = Find(handle);
  // A position beyond the size, or a negative one left by Seek, reads nothing and leaves the
  // position unchanged.
  if (!h || count <= 0 || h->position < 0 || h->position > size_) return 0;
  // At the end of the file n is 0, so the call returns 0 without copying.
  std::int32_t n = std::min(count, size_ - h->position);
  if (n > 0) std::memcpy(buffer, buffer_.data() + h->position, static_cast<std::size_t>(n));
  h->position += n;
  return n;
}

std::int32_t TMemoryFile::Write(std::int32_t handle, const void* buffer, std::int32_t count) {
  THandle* h = Find(handle);
  if (!h || h->position < 0 || count < 0) return 0;
  // A zero-length write truncates or extends the file to the handle's position. A file extended
  // this way can leave the position beyond the old size.
  if (count == 0) {
    SetSize(h->position);
    return 0;
  }
  std::int64_t end = static_cast<std::int64_t>(h->position) + count;
  // The end is computed in 64 bits so that, for example, position 2147483000 plus count 1000 is
  // refused instead of wrapping negative.
  if (end > INT32_MAX) return 0;
  // Writing past the end grows the file first, so the gap between the old size and the position
  // becomes part of the file.
  if (end > size_) SetSize(static_cast<std::int32_t>(end));
  std::memcpy(buffer_.data() + h->position, buffer, static_cast<std::size_t>(count));
  h->position += count;
  return count;
}

std::int32_t TMemoryFile::Seek(std::int32_t handle, std::int32_t offset, int origin) {
  THandle* h = Find(handle);
  if (!h) return 0;
  // Positions are 32-bit; a sum beyond that range saturates rather than
  // wrapping around to a position nobody asked for.
  std::int64_t target = h->position;
  // Any origin other than 0, 1 or 2 leaves the target at the current position, so the call only
  // reports it.
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = static_cast<std::int64_t>(h->position) + offset; break;
    case 2: target = static_cast<std::int64_t>(size_) + offset; break;
    default: break;
  }
  // For example, position 2147483000 moved by +1000 clamps to 2147483647.
  h->position = static_cast<std::int32_t>(std::clamp<std::int64_t>(target, INT32_MIN, INT32_MAX));
  return h->position;
}

bool TMemoryFile::Lock(std::int32_t offset, std::int32_t length) {
  if (length <= 0) return false;
  // last is inclusive and 64-bit, so offset 2147483647 with length 1 does not overflow.
  std::int64_t last = static_cast<std::int64_t>(offset) + length - 1;
  for (const auto& l : locks_)
    if (offset <= l.last && l.offset <= last) return false;
  locks_.push_back({offset, last, length});
  return true;
}

bool TMemoryFile::Unlock(std::int32_t offset, std::int32_t length) {
  // Only an exact offset and length match unlocks; a sub-range of a held lock is not released.
  auto it = std::find_if(locks_.begin(), locks_.end(),
                         [&](const TLock& l) { return l.offset == offset && l.length == length; });
  if (it == locks_.end()) return false;
  locks_.erase(it);
  return true;
}

TMemoryFile* TMemoryFileList::FindMemoryFile(std::string_view name) const {
  for (const auto& f : files_)
    if (SameMemoryFileName(f->Name(), name)) return f.get();
  return nullptr;
}

std::int32_t TMemoryFileList::CreateMemoryFile(std::string_view name, TMemoryFile*& file) {
  file = nullptr;
  // A name with no bare part, such as "dir/.dat", is rejected before any lookup.
  if (Trim(BareName(name)).empty()) return -VE_OSEINVALIDPATH;
  TMemoryFile* f = FindMemoryFile(name);
  if (f) {
    if (f->OpenHandleCount() > 0) return -VE_OSEACCES;
    // An existing, unopened file is emptied and reused under its stored name, not the new
    // spelling.
    f->Truncate();
  } else {
    files_.push_back(std::make_unique<TMemoryFile>(name));
    f = files_.back().get();
  }
  f->SetExclusive(true);
  file = f;
  // A new or reused file has no handles at this point, so the returned handle is 1.
  return f->Open();
}

std::int32_t TMemoryFileList::OpenMemoryFile(std::string_view name, TMemoryFile*& file, bool exclusive) {
  file = nullptr;
  TMemoryFile* f = FindMemoryFile(name);
  if (!f) return -VE_OSEINVALIDPATH;
  if (f->OpenHandleCount() > 0) {
    // A file that is already open can be shared only when neither its holder nor this caller asked
    // for exclusive use.
    if (f->Exclusive() || exclusive) return -VE_OSEACCES;
  } else {
    // The first opener decides whether later opens are refused.
    f->SetExclusive(exclusive);
  }
  file = f;
  return f->Open();
}

bool TMemoryFileList::RenameMemoryFile(std::string_view oldName, std::string_view newName) {
  TMemoryFile* f = FindMemoryFile(oldName);
  if (!f || f->OpenHandleCount() > 0) return false;
  f->SetName(newName);
  return true;
}

bool TMemoryFileList::DeleteMemoryFile(std::string_view name) {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const auto& f) { return SameMemoryFileName(f->Name(), name); });
  if (it == files_.end() || (*it)->OpenHandleCount() > 0) return false;
  files_.erase(it);
  return true;
}

bool TMemoryFileList::MemoryFileExists(std::string_view name) const { return FindMemoryFile(name) != nullptr; }

std::int32_t TMemoryFileList::CopyMemoryFile(TMemoryFile& file, std::int32_t handle, std::string_view destination) {
  TMemoryFile* dest = nullptr;
  // Creating the destination truncates an existing unopened file of that name.
  std::int32_t dh = CreateMemoryFile(destination, dest);
  if (dh < 0) return dh;
  TZeroBuffer block(kCopyBlock);
  // Copying starts from the beginning whatever the handle's position was, and leaves the source
  // handle at its end.
  file.Seek(handle, 0, 0);
  for (;;) {
    std::int32_t n = file.Read(handle, block.data(), kCopyBlock);
    if (n <= 0) break;
    dest->Write(dh, block.data(), n);
  }
  // The destination handle is closed, so the copy is left with no open handle.
  dest->Close(dh);
  return 0;
}

std::int32_t TMemoryFileList::CopyFromMemoryFile(TMemoryFile& file, std::int32_t handle, std::string_view source) {
  TMemoryFile* src = nullptr;
  // The source is opened shared, so this fails when another holder has it open exclusively.
  std::int32_t sh = OpenMemoryFile(source, src, false);
  if (sh < 0) return sh;
  TZeroBuffer block(kCopyBlock);
  file.Seek(handle, 0, 0);
  for (;;) {
    std::int32_t n = src->Read(sh, block.data(), kCopyBlock);
    if (n <= 0) break;
    file.Write(handle, block.data(), n);
  }
  // Whatever the file held beyond the copied content is cut off, so the
  // result is exactly the source.
  file.Write(handle, nullptr, 0);
  src->Close(sh);
  return 0;
}

}  // namespace Dbbase
