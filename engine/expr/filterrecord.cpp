#include "engine/expr/filterrecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/shortstr.h"

namespace Dbexpr {

namespace {

using Dbbase::GetU16;
using Dbbase::GetU32;

// Reads one record.  Every position is checked against the area it must lie
// in before a byte is read; every node offset may be used once only, which
// rules out cycles and shared subtrees (and so bounds the tree by the
// number of nodes the area can hold).
class TRecordReader {
 public:
  TRecordReader(std::span<const std::uint8_t> record, TFilterFieldLookup& fields)
      : rec_(record), fields_(fields) {}

  PFilterToken Convert() {
    if (rec_.size() < FilterRecordHeaderSize) Refuse();
    const std::uint8_t* p = rec_.data();
    total_ = GetU16(p + 2);
    nodeStart_ = GetU16(p + 6);
    literalStart_ = GetU16(p + 8);
    if (total_ > rec_.size() || nodeStart_ < FilterRecordHeaderSize || literalStart_ < nodeStart_ ||
        literalStart_ > total_)
      Refuse();
    used_.assign(literalStart_ - nodeStart_, false);
    return ConvertNode(0, 1);
  }

 private:
  [[noreturn]] void Refuse() { Dbbase::RaiseError(Dbbase::VE_INVALIDFILTER, fields_.GetFilterFileName()); }

  // The record position of the node at node offset off with n operands.
  std::size_t NodeAt(std::size_t off, std::size_t n) {
    std::size_t pos = nodeStart_ + off;
    if (pos + FilterNodeHeaderSize + 2 * n > literalStart_) Refuse();
    return pos;
  }
  std::uint16_t Operand(std::size_t pos, std::size_t i) const {
    return GetU16(rec_.data() + pos + FilterNodeHeaderSize + 2 * i);
  }

  // A required operand node: present, inside the node area, not used before.
  PFilterToken Child(std::uint16_t off, unsigned depth) {
    if (off == 0) Refuse();
    return ConvertNode(off, depth + 1);
  }

  // The record position of count bytes at literal offset off.
  std::size_t LiteralAt(std::size_t off, std::size_t count) {
    std::size_t pos = literalStart_ + off;
    if (pos > total_ || count > total_ - pos) Refuse();
    return pos;
  }

  PFilterToken ConvertNode(std::size_t off, unsigned depth) {
    if (depth > MaxFilterDepth) Refuse();
    std::size_t pos = NodeAt(off, 0);
    if (used_[off]) Refuse();
    used_[off] = true;

    const std::uint32_t cls = GetU32(rec_.data() + pos);
    const std::uint32_t op = GetU32(rec_.data() + pos + 4);
    if (cls >= FilterNodeClassCount) Refuse();

    PFilterToken t = NewFilterToken();
    t->NodeClass = static_cast<TFilterNodeClass>(cls);
    switch (t->NodeClass) {
      case fnUNARY: {
        if (op != foNOT && op != foISBLANK && op != foNOTBLANK) Refuse();
        pos = NodeAt(off, 1);
        t->Operator = static_cast<TFilterOperator>(op);
        t->Left = Child(Operand(pos, 0), depth);
        break;
      }
      case fnBINARY: {
        if (op != foAND && op != foOR && !IsComparisonOperator(static_cast<TFilterOperator>(op))) Refuse();
        pos = NodeAt(off, 2);
        t->Operator = static_cast<TFilterOperator>(op);
        t->Left = Child(Operand(pos, 0), depth);
        t->Right = Child(Operand(pos, 1), depth);
        break;
      }
      case fnCOMPARE: {
        if (op != foEQ && op != foNE) Refuse();
        pos = NodeAt(off, 4);
        t->Operator = static_cast<TFilterOperator>(op);
        t->CaseInsensitive = Operand(pos, 0) != 0;
        t->PartialLength = static_cast<std::uint8_t>(Operand(pos, 1));
        t->Left = Child(Operand(pos, 2), depth);
        t->Right = Child(Operand(pos, 3), depth);
        break;
      }
      case fnFIELD: {
        pos = NodeAt(off, 2);
        std::size_t at = LiteralAt(Operand(pos, 1), 0);
        const std::uint8_t* start = rec_.data() + at;
        const void* zero = std::memchr(start, 0, total_ - at);
        if (!zero) Refuse();  // the name would run past the record
        std::string name(reinterpret_cast<const char*>(start),
                         static_cast<const std::uint8_t*>(zero) - start);
        t->FieldName = Dbbase::ShortString(name);
        Dbbase::TFieldDefinition def = fields_.GetFieldDefinitionByName(t->FieldName);
        t->FieldNumber = def.FieldNumber;
        t->DataType = def.DataType;
        t->Size = def.PhysicalSize;
        t->Decimals = def.PhysicalDecimals;
        break;
      }
      case fnCONST: {
        pos = NodeAt(off, 3);
        t->DataType = static_cast<std::uint8_t>(Operand(pos, 0));
        // The size operand is 16 bits wide: a string constant of 255
        // characters with its zero byte is 256 bytes long.  The value slot
        // holds 255, so such a constant keeps its characters and loses only
        // the terminator (string values are read up to the slot's end).
        const std::uint16_t size = Operand(pos, 1);
        std::size_t at = LiteralAt(Operand(pos, 2), size);
        if (t->DataType == Dbbase::dtString && size == 1) {
          t->Size = 1;
          t->Blank = true;  // the empty string
        } else {
          const std::size_t n = std::min<std::size_t>(size, FilterValueSize);
          t->Size = static_cast<std::uint8_t>(n);
          if (n) std::memcpy(t->Value.data(), rec_.data() + at, n);
        }
        break;
      }
      default:
        break;  // only the class is kept
    }
    return t;
  }

  std::span<const std::uint8_t> rec_;
  TFilterFieldLookup& fields_;
  std::size_t total_ = 0;
  std::size_t nodeStart_ = 0;
  std::size_t literalStart_ = 0;
  std::vector<bool> used_;  // per node offset: already part of the tree
};

}  // namespace

PFilterToken ConvertFilterToTokens(std::span<const std::uint8_t> record, TFilterFieldLookup& fields) {
  return TRecordReader(record, fields).Convert();
}

}  // namespace Dbexpr
