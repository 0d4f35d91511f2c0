/*
 * Builds, copies, frees and searches expression token trees whose nodes own their operands through
 * Left and Right. Freeing drains a work list instead of recursing, while copying and the field
 * search recurse once per tree level.
 */
#include "engine/expr/filtertoken.h"

#include <utility>
#include <vector>

#include "engine/base/endian.h"

namespace Dbexpr {

TFilterToken::~TFilterToken() {
  // Detach the children into a work list so that a long chain is released
  // one node at a time instead of by nested destructor calls.
  if (!Left && !Right) return;
  std::vector<PFilterToken> pending;
  if (Left) pending.push_back(std::move(Left));
  if (Right) pending.push_back(std::move(Right));
  while (!pending.empty()) {
    // Each popped node has both children moved out before it is destroyed at the end of the
    // iteration, so its own destructor finds no children and returns at once.
    PFilterToken t = std::move(pending.back());
    pending.pop_back();
    if (t->Left) pending.push_back(std::move(t->Left));
    if (t->Right) pending.push_back(std::move(t->Right));
  }
}

PFilterToken NewFilterToken() { return PFilterToken(new TFilterToken()); }

PFilterToken CopyExpressionTokens(const TFilterToken* root) {
  if (!root) return nullptr;
  PFilterToken copy = NewFilterToken();
  // Only the data part is assigned here; the children are copied separately below.
  static_cast<TFilterTokenData&>(*copy) = static_cast<const TFilterTokenData&>(*root);
  copy->Left = CopyExpressionTokens(root->Left.get());
  copy->Right = CopyExpressionTokens(root->Right.get());
  return copy;
}

void FreeExpressionTokens(PFilterToken& root) { root.reset(); }

const TFilterToken* GetFieldToken(const TFilterToken* root) {
  if (!root) return nullptr;
  switch (root->NodeClass) {
    case fnFIELD:
      return root;
    case fnUNARY:
    case fnFUNC:
      return GetFieldToken(root->Left.get());
    case fnBINARY:
    case fnCOMPARE: {
      // The left operand is searched first: for (A + 1) = B the answer is A.
      if (const TFilterToken* t = GetFieldToken(root->Left.get())) return t;
      return GetFieldToken(root->Right.get());
    }
    default:
      return nullptr;
  }
}

TFilterToken* GetFieldToken(TFilterToken* root) {
  return const_cast<TFilterToken*>(GetFieldToken(static_cast<const TFilterToken*>(root)));
}

bool TokenIsTrue(const TFilterToken& token) { return Dbbase::GetU16(token.Value.data()) != 0; }

}  // namespace Dbexpr
