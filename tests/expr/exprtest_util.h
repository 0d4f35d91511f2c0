// Test doubles for the expression engine: a table of field definitions over a
// plain record buffer, its field lookup and field reader, a filter record
// writer and token builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "engine/expr/filtertoken.h"

namespace exprtest {

using Bytes = std::vector<std::uint8_t>;

// Fixed-width encodings written through the library's Put functions, so byte order matches what
// the parser writes.
inline Bytes I16(std::int16_t v) { Bytes b(2); Dbbase::PutI16(b.data(), v); return b; }
inline Bytes U16(std::uint16_t v) { Bytes b(2); Dbbase::PutU16(b.data(), v); return b; }
inline Bytes I32(std::int32_t v) { Bytes b(4); Dbbase::PutI32(b.data(), v); return b; }
inline Bytes U32(std::uint32_t v) { Bytes b(4); Dbbase::PutU32(b.data(), v); return b; }
inline Bytes I64(std::int64_t v) { Bytes b(8); Dbbase::PutI64(b.data(), v); return b; }
inline Bytes F64(double v) { Bytes b(8); Dbbase::PutF64(b.data(), v); return b; }
// A string value with its zero byte.
inline Bytes Str(std::string_view s) { Bytes b(s.begin(), s.end()); b.push_back(0); return b; }

// Field definitions laid out as in a record slot: state byte, next free /
// record number, record ID, then per field a presence byte and the value.
struct TTestTable {
  // One definition per Add call, in field-number order.
  std::vector<Dbbase::TFieldDefinition> defs;
  // The first field's presence byte sits at offset 9, after the slot header.
  std::uint16_t recordSize = 9;

  // Size is kept only for types with a declared size, and decimals only for BCD; the Update calls
  // then derive PhysicalSize. Each field takes one presence byte plus PhysicalSize, so offsets run
  // consecutively from 9.
  std::uint16_t Add(std::string name, std::uint8_t type, std::uint8_t size = 0, std::uint8_t decimals = 0) {
    Dbbase::TFieldDefinition d;
    d.FieldNumber = static_cast<std::uint16_t>(defs.size() + 1);
    d.FieldName = std::move(name);
    d.DataType = type;
    d.Size = Dbbase::HasDeclaredSize(type) ? size : 0;
    d.Decimals = type == Dbbase::dtBCD ? decimals : 0;
    Dbbase::UpdateFieldSize(d);
    Dbbase::UpdateFieldDecimals(d);
    d.Offset = recordSize;
    recordSize = static_cast<std::uint16_t>(recordSize + 1 + d.PhysicalSize);
    defs.push_back(d);
    return d.FieldNumber;
  }
  // Exact, case-sensitive match, unlike TTableLookup; an unknown name throws std::logic_error.
  const Dbbase::TFieldDefinition& Def(std::string_view name) const {
    for (const auto& d : defs)
      if (d.FieldName == name) return d;
    throw std::logic_error("no field " + std::string(name));
  }
  // All bytes zero, so every field starts absent.
  Bytes NewRecord() const { return Bytes(recordSize, 0); }
  // Marks the field present, clears its value area, then copies at most PhysicalSize bytes; an
  // empty value leaves the field present with all-zero bytes.
  void Set(Bytes& rec, std::string_view name, const Bytes& value) const {
    const auto& d = Def(name);
    rec[d.Offset] = 1;
    std::memset(rec.data() + d.Offset + 1, 0, d.PhysicalSize);
    if (!value.empty())
      std::memcpy(rec.data() + d.Offset + 1, value.data(), std::min<std::size_t>(value.size(), d.PhysicalSize));
  }
  // Clears the presence byte and the value together.
  void SetNull(Bytes& rec, std::string_view name) const {
    const auto& d = Def(name);
    std::memset(rec.data() + d.Offset, 0, 1 + d.PhysicalSize);
  }
};

// Field lookup by name without regard to (ASCII) case; 9985 when absent.
class TTableLookup : public Dbexpr::TFilterFieldLookup {
 public:
  explicit TTableLookup(const TTestTable& t) : table_(t) {}
  // Lengths must be equal, then bytes compare after std::toupper; the first match in table order
  // is returned. With no match, RaiseError is given the file name and the searched name.
  Dbbase::TFieldDefinition GetFieldDefinitionByName(std::string_view name) override {
    for (const auto& d : table_.defs) {
      if (d.FieldName.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i)
        same = std::toupper(static_cast<unsigned char>(d.FieldName[i])) ==
               std::toupper(static_cast<unsigned char>(name[i]));
      if (same) return d;
    }
    Dbbase::RaiseError(Dbbase::VE_INVALIDFIELDNAME, "faq.dat", name);
  }
  std::string GetFilterFileName() const override { return "faq.dat"; }

 private:
  const TTestTable& table_;
};

// Reads field values out of a plain record buffer; counts its calls.
class TBufferFieldReader : public Dbexpr::TRecordFieldReader {
 public:
  explicit TBufferFieldReader(const TTestTable& t) : table_(t) {}
  // Each call is counted and its name recorded before any check. A field number outside
  // 1..defs.size(), a field reaching past recordSize, or a zero presence byte sets Blank;
  // otherwise PhysicalSize bytes are copied into the token value.
  void ReadFieldValue(const std::uint8_t* record, std::size_t recordSize, Dbexpr::TFilterToken& token) override {
    ++calls;
    fieldsRead.push_back(token.FieldName);
    if (token.FieldNumber < 1 || token.FieldNumber > table_.defs.size()) {
      token.Blank = true;
      return;
    }
    const auto& d = table_.defs[token.FieldNumber - 1];
    if (static_cast<std::size_t>(d.Offset) + 1 + d.PhysicalSize > recordSize || record[d.Offset] == 0) {
      token.Blank = true;
      return;
    }
    std::memcpy(token.Value.data(), record + d.Offset + 1, d.PhysicalSize);
  }
  int calls = 0;
  std::vector<std::string> fieldsRead;

 private:
  const TTestTable& table_;
};

// Writes filter expression records the way the component layer does: a
// node before its operands, nodes and literals packed in the order written.
class TRecordWriter {
 public:
  // A node is a 4-byte class, a 4-byte operator, then one zeroed 2-byte slot per operand. Its
  // offset is relative to the node area and is narrowed to 16 bits.
  std::uint16_t Node(std::uint32_t cls, std::uint32_t op, std::size_t operands) {
    auto off = static_cast<std::uint16_t>(nodes_.size());
    nodes_.resize(nodes_.size() + 8 + 2 * operands, 0);
    Dbbase::PutU32(nodes_.data() + off, cls);
    Dbbase::PutU32(nodes_.data() + off + 4, op);
    return off;
  }
  void SetOperand(std::uint16_t node, std::size_t i, std::uint16_t v) {
    Dbbase::PutU16(nodes_.data() + node + 8 + 2 * i, v);
  }
  // Literal offsets are relative to the literal area, which Finish places after all nodes.
  std::uint16_t Literal(const Bytes& b) {
    auto off = static_cast<std::uint16_t>(literals_.size());
    literals_.insert(literals_.end(), b.begin(), b.end());
    return off;
  }
  // Header: 0 at offset 0, total size at 2, 0xFFFF at 4, node area start 10 at 6, literal area
  // start at 8. For a 38-byte node area the literal start is 48.
  Bytes Finish() const {
    Bytes r(10);
    std::size_t total = 10 + nodes_.size() + literals_.size();
    Dbbase::PutU16(r.data(), 0);
    Dbbase::PutU16(r.data() + 2, static_cast<std::uint16_t>(total));
    Dbbase::PutU16(r.data() + 4, 0xFFFF);
    Dbbase::PutU16(r.data() + 6, 10);
    Dbbase::PutU16(r.data() + 8, static_cast<std::uint16_t>(10 + nodes_.size()));
    r.insert(r.end(), nodes_.begin(), nodes_.end());
    r.insert(r.end(), literals_.begin(), literals_.end());
    return r;
  }
  // Area sizes so far, before the 10-byte header is counted.
  std::size_t NodeAreaSize() const { return nodes_.size(); }
  std::size_t LiteralAreaSize() const { return literals_.size(); }

 private:
  Bytes nodes_, literals_;
};

// Declarative record building: each Emit writes its node (and subtree) and
// returns the node offset.
using Emit = std::function<std::uint16_t(TRecordWriter&)>;

// Operand 0 is the field number, 0 by default; operand 1 is the offset of the name literal,
// written after the node.
inline Emit RField(std::string name, std::uint16_t number = 0) {
  return [=](TRecordWriter& w) {
    auto n = w.Node(Dbexpr::fnFIELD, Dbexpr::foFIELD, 2);
    w.SetOperand(n, 0, number);
    w.SetOperand(n, 1, w.Literal(Str(name)));
    return n;
  };
}
// Operands: data type, value length, and the value's literal offset.
inline Emit RConst(std::uint8_t type, Bytes value) {
  return [=](TRecordWriter& w) {
    auto n = w.Node(Dbexpr::fnCONST, Dbexpr::foCONST, 3);
    w.SetOperand(n, 0, type);
    w.SetOperand(n, 1, static_cast<std::uint16_t>(value.size()));
    w.SetOperand(n, 2, w.Literal(value));
    return n;
  };
}
// The parent node is written before its operands, so the root lands at node offset 0. Because l(w)
// and r(w) run in separate statements, the left subtree's nodes and literals always come before
// the right's.
inline Emit RBinary(Dbexpr::TFilterOperator op, Emit l, Emit r) {
  return [=](TRecordWriter& w) {
    auto n = w.Node(Dbexpr::fnBINARY, op, 2);
    w.SetOperand(n, 0, l(w));
    w.SetOperand(n, 1, r(w));
    return n;
  };
}
inline Emit RUnary(Dbexpr::TFilterOperator op, Emit x) {
  return [=](TRecordWriter& w) {
    auto n = w.Node(Dbexpr::fnUNARY, op, 1);
    w.SetOperand(n, 0, x(w));
    return n;
  };
}
// Operands: case flag (1 or 0), prefix length, then the field and constant subtrees, in that
// order.
inline Emit RCompare(Dbexpr::TFilterOperator op, bool ci, std::uint8_t partial, Emit f, Emit c) {
  return [=](TRecordWriter& w) {
    auto n = w.Node(Dbexpr::fnCOMPARE, op, 4);
    w.SetOperand(n, 0, ci ? 1 : 0);
    w.SetOperand(n, 1, partial);
    w.SetOperand(n, 2, f(w));
    w.SetOperand(n, 3, c(w));
    return n;
  };
}
inline Bytes BuildRecord(const Emit& root) {
  TRecordWriter w;
  root(w);
  return w.Finish();
}

// Token builders.
inline Dbexpr::PFilterToken TField(const TTestTable& t, std::string_view name) {
  // Type, size and decimals come from the definition's physical values, as a converted field token
  // carries them.
  auto tok = Dbexpr::NewFilterToken();
  const auto& d = t.Def(name);
  tok->NodeClass = Dbexpr::fnFIELD;
  tok->FieldName = d.FieldName;
  tok->FieldNumber = d.FieldNumber;
  tok->DataType = d.DataType;
  tok->Size = d.PhysicalSize;
  tok->Decimals = d.PhysicalDecimals;
  return tok;
}
inline Dbexpr::PFilterToken TConst(std::uint8_t type, const Bytes& value, bool blank = false) {
  // Size is the value length narrowed to 8 bits, and at most FilterValueSize bytes are copied into
  // the token.
  auto tok = Dbexpr::NewFilterToken();
  tok->NodeClass = Dbexpr::fnCONST;
  tok->DataType = type;
  tok->Size = static_cast<std::uint8_t>(value.size());
  tok->Blank = blank;
  if (!value.empty())
    std::memcpy(tok->Value.data(), value.data(), std::min<std::size_t>(value.size(), Dbexpr::FilterValueSize));
  return tok;
}
inline Dbexpr::PFilterToken TNode(Dbexpr::TFilterNodeClass cls, Dbexpr::TFilterOperator op,
                                  Dbexpr::PFilterToken l, Dbexpr::PFilterToken r = nullptr) {
  // Builds a node token from its class, its operator and up to two operand tokens, which it takes
  // ownership of.
  auto tok = Dbexpr::NewFilterToken();
  tok->NodeClass = cls;
  tok->Operator = op;
  tok->Left = std::move(l);
  tok->Right = std::move(r);
  return tok;
}
inline Dbexpr::PFilterToken TBinary(Dbexpr::TFilterOperator op, Dbexpr::PFilterToken l, Dbexpr::PFilterToken r) {
  return TNode(Dbexpr::fnBINARY, op, std::move(l), std::move(r));
}
inline Dbexpr::PFilterToken TUnary(Dbexpr::TFilterOperator op, Dbexpr::PFilterToken x) {
  return TNode(Dbexpr::fnUNARY, op, std::move(x));
}
inline Dbexpr::PFilterToken TUpper(Dbexpr::PFilterToken x) {
  // Wraps x in a function node with foUPPER as its only operand.
  return TNode(Dbexpr::fnFUNC, Dbexpr::foUPPER, std::move(x));
}
inline Dbexpr::PFilterToken TCompare(Dbexpr::TFilterOperator op, bool ci, std::uint8_t partial,
                                     Dbexpr::PFilterToken f, Dbexpr::PFilterToken c) {
  // A compare token is a node with the field on the left and the constant on the right, plus the
  // case flag and prefix length.
  auto tok = TNode(Dbexpr::fnCOMPARE, op, std::move(f), std::move(c));
  tok->CaseInsensitive = ci;
  tok->PartialLength = partial;
  return tok;
}

}  // namespace exprtest
