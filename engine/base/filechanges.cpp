/*
 * Holds the single process-wide file change observer that the disk handlers consult after each
 * change.
 */
#include "engine/base/filechanges.h"

#include <atomic>

namespace Dbbase {

namespace {
std::atomic<TFileChangeObserver*> gObserver{nullptr};
}  // namespace

void SetFileChangeObserver(TFileChangeObserver* observer) { gObserver.store(observer, std::memory_order_release); }

TFileChangeObserver* FileChangeObserver() { return gObserver.load(std::memory_order_acquire); }

}  // namespace Dbbase
