// The syncer's worklist: buffer objects with dirty buffers, written back after a delay.
#pragma once

namespace torva {

struct bufobj;
struct mtx;

// Protects the worklist and its length.
extern mtx sync_mtx;
// Buffer objects on the worklist.
extern int syncer_worklist_len;

// Puts the buffer object on the worklist, to be written in delay seconds (object lock held).
void vn_syncer_add_to_worklist(bufobj *bo, int delay);

} // namespace torva
