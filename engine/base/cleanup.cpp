/*
 * Copies the current file session's error number and four contexts into TSavedError and back.
 * Without a session, the copy keeps 0 and empty strings and Restore does nothing.
 */
#include "engine/base/cleanup.h"

#include "engine/base/session.h"

namespace Dbbase {

TSavedError::TSavedError() {
  if (TFileSession* s = CurrentFileSessionOrNull()) {
    number = s->lastError;
    field = s->fieldContext;
    file = s->fileContext;
    index = s->indexContext;
    message = s->messageContext;
  }
}

void TSavedError::Restore() const {
  if (TFileSession* s = CurrentFileSessionOrNull()) {
    s->lastError = number;
    s->fieldContext = field;
    s->fileContext = file;
    s->indexContext = index;
    s->messageContext = message;
  }
}

}  // namespace Dbbase
