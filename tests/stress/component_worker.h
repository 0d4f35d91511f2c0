// One worker process of the stress program's component mix (--mix component).
//
// The same table, logs and checker as the engine-level workers
// (stress_table.h, stress_checker.h), but every change goes through the
// table component (TVellumTable in a TVellumDatabase) the way Quillmere
// makes it: the worker stands on a record that stays in view from round to
// round while the others delete and change records under it, and picks
// append, edit and post, edit and cancel, delete (an edit, then Delete:
// the version logged is read under the record's lock), locate by Auto or
// FAQName, a walk of a FAQName range, a walk under a filter, a move, or a
// short transaction of the database that commits or rolls back.
//
// What the worker checks itself: the record an edit or a delete acts on is
// the record that was in view (same identity in Subject), located, ranged
// and filtered records match what was asked, and every Note read is whole.
// Contention (10258, 10241, 10249, 8710) is counted and the worker goes on
// from where the component left it (an edit in progress is cancelled);
// anything else is a failure (exit code 2), as in stress_worker.h.
#pragma once

#include "tests/stress/stress_worker.h"

namespace stress {

// Runs the worker; the exit code of the process.  The statistics are
// written to StatsPath.
int RunComponentWorker(const TWorkerOptions& options);

}  // namespace stress
