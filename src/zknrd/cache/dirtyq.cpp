// The dirty queue: per volume a red-black tree of dirty lines ordered by
// tag (the flush sweeps it like an elevator) and a first-in first-out
// "simple" list that host writes append to; a ring of prioritised lines.
#include "cache/cache_internal.h"
#include "cli/uart.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/stripe_lock.h"
#include "ris/ris.h"
#include "tasks/io_path.h"

// Picks the dirty cache line to write to the drives next. DirtyQNext looks first at the ring of
// prioritised lines, then visits the volumes in turn, taking from the tree or the simple list and
// moving list lines into the tree where merging is allowed. A line handed out stays queued until a
// separate call removes it. List links live in the cache table, tree nodes come from a fixed pool;
// DirtyQInit must set both up first, and later changes run under the global lock. dirtyQlastTag
// holds each volume's sweep position: the next search starts above it.
u64 dirtyQlastTag[CACHE_VOLUMES];

namespace {

// The key is not stored here but read from the cache table through line, so a line's tag and
// volume must not change while it is in a tree. In a free node, parent links to the next free
// node.
struct rbt_node {
  rbt_node* left;
  rbt_node* right;
  rbt_node* parent;
  u32 colour;  // 1 red, 0 black
  u32 line;
};
static_assert(sizeof(rbt_node) == 32);

constexpr u32 kRed = 1, kBlack = 0;
// The extra root collects lines whose volume number is out of range; see volume_of.
constexpr u32 kRoots = CACHE_VOLUMES + 1;

// One black leaf shared by the trees of all volumes. Pointing to itself lets the fixups read a
// leaf's children and colour without null tests. Its parent is scratch space during a delete,
// which is one more reason deletes need the lock.
rbt_node sentinel_node = {&sentinel_node, &sentinel_node, nullptr, kBlack, CACHE_NO_LINE};
rbt_node* const sentinel = &sentinel_node;
rbt_node* root[kRoots];
rbt_node* rbtNodePool;
u32 rbtTotalNodeCount;
rbt_node* rbtNextFree;
u32 freeNodeCount;
u32 initComplete;

u32 volume_of(u32 line) {
  u32 v = cache.table[line].volume;
  return v < kRoots ? v : CACHE_VOLUMES;
}

u64 tag_of(const rbt_node* n) { return cache.table[n->line].tag; }

rbt_node* node_alloc() {
  // The pool does not grow, so running out means more nodes are in use than DirtyQInit was given,
  // and the controller locks up.
  if (!rbtNextFree) {
    UART_Print("DQ: no free nodes\n");
    lockup_at("RBTNodeAlloc", __FILE__, __LINE__, LU_REQ_INVALID_INTERNAL, 0);
  }
  rbt_node* n = rbtNextFree;
  rbtNextFree = n->parent;
  --freeNodeCount;
  return n;
}

void node_free(rbt_node* n) {
  n->left = n->right = nullptr;
  n->line = CACHE_NO_LINE;
  n->parent = rbtNextFree;
  rbtNextFree = n;
  ++freeNodeCount;
}

// Lifts x's right child into x's place and keeps the left-to-right order. The tests against
// sentinel keep the shared leaf's parent from being overwritten.
void rotate_left(rbt_node** r, rbt_node* x) {
  rbt_node* y = x->right;
  x->right = y->left;
  if (y->left != sentinel) y->left->parent = x;
  if (y != sentinel) y->parent = x->parent;
  if (x->parent) {
    if (x == x->parent->left) x->parent->left = y;
    else x->parent->right = y;
  } else {
    *r = y;
  }
  y->left = x;
  if (x != sentinel) x->parent = y;
}

void rotate_right(rbt_node** r, rbt_node* x) {
  rbt_node* y = x->left;
  x->left = y->right;
  if (y->right != sentinel) y->right->parent = x;
  if (y != sentinel) y->parent = x->parent;
  if (x->parent) {
    if (x == x->parent->right) x->parent->right = y;
    else x->parent->left = y;
  } else {
    *r = y;
  }
  y->right = x;
  if (x != sentinel) x->parent = y;
}

void insert_fixup(rbt_node** r, rbt_node* x) {
  // A red parent is not the root, since the root is left black, so the grandparent read below
  // exists.
  while (x != *r && x->parent->colour == kRed) {
    if (x->parent == x->parent->parent->left) {
      rbt_node* y = x->parent->parent->right;
      // With a red uncle, recolouring moves the red conflict two levels up and the loop goes on
      // there. With a black uncle, at most two rotations end it.
      if (y->colour == kRed) {
        x->parent->colour = kBlack;
        y->colour = kBlack;
        x->parent->parent->colour = kRed;
        x = x->parent->parent;
      } else {
        if (x == x->parent->right) {
          x = x->parent;
          rotate_left(r, x);
        }
        x->parent->colour = kBlack;
        x->parent->parent->colour = kRed;
        rotate_right(r, x->parent->parent);
      }
    } else {
      rbt_node* y = x->parent->parent->left;
      if (y->colour == kRed) {
        x->parent->colour = kBlack;
        y->colour = kBlack;
        x->parent->parent->colour = kRed;
        x = x->parent->parent;
      } else {
        if (x == x->parent->left) {
          x = x->parent;
          rotate_right(r, x);
        }
        x->parent->colour = kBlack;
        x->parent->parent->colour = kRed;
        rotate_left(r, x->parent->parent);
      }
    }
  }
  (*r)->colour = kBlack;
}

// x's side is one black node short. x may be the sentinel, so its parent must have been set by the
// caller before this runs.
void delete_fixup(rbt_node** r, rbt_node* x) {
  while (x != *r && x->colour == kBlack) {
    if (x == x->parent->left) {
      rbt_node* w = x->parent->right;
      // A red sibling is rotated away first, so that the cases below work with a black one.
      if (w->colour == kRed) {
        w->colour = kBlack;
        x->parent->colour = kRed;
        rotate_left(r, x->parent);
        w = x->parent->right;
      }
      if (w->left->colour == kBlack && w->right->colour == kBlack) {
        // Reddening the sibling makes both sides equally short, so the shortage moves up to the
        // parent.
        w->colour = kRed;
        x = x->parent;
      } else {
        if (w->right->colour == kBlack) {
          w->left->colour = kBlack;
          w->colour = kRed;
          rotate_right(r, w);
          w = x->parent->right;
        }
        w->colour = x->parent->colour;
        x->parent->colour = kBlack;
        w->right->colour = kBlack;
        rotate_left(r, x->parent);
        // The rotation has repaired the black count; setting x to the root ends the loop.
        x = *r;
      }
    } else {
      rbt_node* w = x->parent->left;
      if (w->colour == kRed) {
        w->colour = kBlack;
        x->parent->colour = kRed;
        rotate_right(r, x->parent);
        w = x->parent->left;
      }
      if (w->right->colour == kBlack && w->left->colour == kBlack) {
        w->colour = kRed;
        x = x->parent;
      } else {
        if (w->left->colour == kBlack) {
          w->right->colour = kBlack;
          w->colour = kRed;
          rotate_left(r, w);
          w = x->parent->left;
        }
        w->colour = x->parent->colour;
        x->parent->colour = kBlack;
        w->left->colour = kBlack;
        rotate_right(r, x->parent);
        x = *r;
      }
    }
  }
  x->colour = kBlack;
}

// Nodes are matched by line, with the tag only guiding the descent. Where the tag is equal, the
// left side is searched recursively and the right by the loop.
rbt_node* search(rbt_node* n, u64 tag, u32 line) {
  while (n != sentinel) {
    if (n->line == line) return n;
    u64 t = tag_of(n);
    if (tag == t) {
      // Rotations may leave a line of an equal tag on either side.
      if (rbt_node* l = search(n->left, tag, line)) return l;
      n = n->right;
    } else {
      n = tag < t ? n->left : n->right;
    }
  }
  return nullptr;
}

rbt_node* find_node(u32 line) { return search(root[volume_of(line)], cache.table[line].tag, line); }

// The line must be on the list. An unlisted line has dq_prev equal to its own number, whereas the
// head has CACHE_NO_LINE there; the last statement restores that unlisted mark.
void simple_unlink(u32 line) {
  cache_line& d = cache.table[line];
  cache_volume& v = cache.vol[volume_of(line) < CACHE_VOLUMES ? volume_of(line) : 0];
  if (d.dq_prev != CACHE_NO_LINE) cache.table[d.dq_prev].dq_next = d.dq_next;
  else v.simple_head = d.dq_next;
  if (d.dq_next != CACHE_NO_LINE) cache.table[d.dq_next].dq_prev = d.dq_prev;
  else v.simple_tail = d.dq_prev;
  --v.simple_count;
  --cache.simple_dirty_list_length;
  d.dq_prev = d.dq_next = line;
}

// Equal tags go to the right. Returns 0 when the walk meets the line itself. The simple list is
// not touched, so DirtyQNext unlinks a line before adding it here.
u32 RBTInsertKey(u32 line) {
  OS_global_lock_guard g;
  u32 v = volume_of(line);
  u64 tag = cache.table[line].tag;
  rbt_node* parent = nullptr;
  for (rbt_node* n = root[v]; n != sentinel;) {
    if (n->line == line) return 0;
    parent = n;
    n = tag < tag_of(n) ? n->left : n->right;
  }
  rbt_node* x = node_alloc();
  x->left = x->right = sentinel;
  x->parent = parent;
  x->colour = kRed;
  x->line = line;
  if (!parent) root[v] = x;
  else if (tag < tag_of(parent)) parent->left = x;
  else parent->right = x;
  insert_fixup(&root[v], x);
  if (v < CACHE_VOLUMES) ++cache.vol[v].tree_count;
  return 1;
}

void RBTDeleteKey(u32 line) {
  OS_global_lock_guard g;
  cache_line& d = cache.table[line];
  // A self link means the line is not on the simple list, so the tree is searched instead.
  if (d.dq_prev != line) {
    simple_unlink(line);
    return;
  }
  rbt_node* z = find_node(line);
  if (!z) return;
  u32 v = volume_of(line);
  rbt_node** r = &root[v];
  // With two real children, z cannot be cut out directly; its in-order successor y, which has no
  // left child, is cut out in its place.
  rbt_node* y = (z->left == sentinel || z->right == sentinel) ? z : z->right;
  if (y != z)
    while (y->left != sentinel) y = y->left;
  rbt_node* x = y->left != sentinel ? y->left : y->right;
  // Written even when x is the sentinel, because delete_fixup climbs from x through its parent.
  x->parent = y->parent;
  if (y->parent) {
    if (y == y->parent->left) y->parent->left = x;
    else y->parent->right = x;
  } else {
    *r = x;
  }
  if (y != z) z->line = y->line;
  // Removing a red node leaves the black counts equal, so only a black one needs repair.
  if (y->colour == kBlack) delete_fixup(r, x);
  sentinel->parent = nullptr;
  node_free(y);
  if (v < CACHE_VOLUMES) --cache.vol[v].tree_count;
}

// Children go first because node_free clears the left and right links. The caller must reset the
// root afterwards.
void free_subtree(rbt_node* n) {
  if (n == sentinel) return;
  free_subtree(n->left);
  free_subtree(n->right);
  node_free(n);
}

// The smallest node with a tag above `after`, else the smallest.
rbt_node* ceiling_after(rbt_node* r, u64 after) {
  rbt_node* best = nullptr;
  for (rbt_node* n = r; n != sentinel;) {
    if (tag_of(n) > after) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  if (best) return best;
  rbt_node* n = r;
  if (n == sentinel) return nullptr;
  while (n->left != sentinel) n = n->left;
  return n;
}

bool queued_prioritised(u32 line) {
  return (cache.usage[line] & (CU_FLUSHING | CU_DIRTY_Q)) == CU_DIRTY_Q &&
         (cache.table[line].line_flags & CLF_PRIORITY);
}

bool volume_too_busy(u32 v) {
  // When something waits for buffers, flushing goes ahead whatever the limits below say.
  if (cache.waiting_for_bufs_to_flush) return false;
  cache_volume& cv = cache.vol[v];
  // The count of available write lines, shifted down and capped at 15, picks the row of flush
  // limits; the column depends on whether host reads are active.
  u32 level = cache.available_write_lines >> cache.write_fill_shift;
  if (level > 15) level = 15;
  u32 limit = cv.flush_limit[level][IoPathVars.active_host_read_count ? 1 : 0];
  u32 read_used = (cache.num_read_cache_lines - cache.available_read_lines) / 32;
  // Both must hold: the volume is over its own limit, and the pending flush writes outnumber a
  // 32nd of the read lines in use.
  if (cv.outstanding_flushes > limit && cache.flush_write_reqs_pending > read_used) return true;
  u32 mccf = cfg_mccf();
  if (!(mccf & 0x04)) {
    logical_data* ld = get_logical_data(v);
    if (ld && drives_too_busy(ld)) return true;
  }
  if ((mccf & 0x400) && !(cache.task_wait_status & 0x808)) return true;
  return false;
}

}  // namespace

// Adding and removing go through these pointers, so replacements must keep the tree and the list
// consistent in the same way.
u32 (*DirtyQAdd)(u32 line) = RBTInsertKey;
void (*DirtyQRemove)(u32 line) = RBTDeleteKey;

u64 DirtyQMemBytes(u32 lines) {
  UART_Print("Initializing DirtyQ (numLines=0x%04X, MemBytes=%u)\n", lines, lines * 32);
  // At least one node per real cache line is required, so that each line can be in a tree at once.
  if (lines < cache.num_real_cache_lines) {
    UART_Print("DQMem: numLines < cache.num_real_cache_lines\n");
    FW_LOCKUP(LU_REQ_INVALID_INTERNAL, 0);
  }
  return static_cast<u64>(lines) * sizeof(rbt_node);
}

u32 DirtyQInit(u32 count, void* pool) {
  rbtNodePool = static_cast<rbt_node*>(pool);
  rbtTotalNodeCount = count;
  cache.simple_dirty_list_length = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    cache.vol[v].simple_head = cache.vol[v].simple_tail = CACHE_NO_LINE;
    cache.vol[v].simple_count = cache.vol[v].tree_count = 0;
  }
  rbtNextFree = nullptr;
  // Counting down leaves node 0 at the top of the free list, with the rest following in ascending
  // order.
  for (u32 i = count; i-- > 0;) {
    rbtNodePool[i].left = rbtNodePool[i].right = nullptr;
    rbtNodePool[i].line = CACHE_NO_LINE;
    rbtNodePool[i].parent = rbtNextFree;
    rbtNextFree = &rbtNodePool[i];
  }
  freeNodeCount = count;
  for (u32 v = 0; v < kRoots; ++v) root[v] = sentinel;
  cache.priority_read = cache.priority_write = 0;
  initComplete = 1;
  return 1;
}

u32 DirtyQReady(void) { return initComplete; }

u32 DirtyQLength(void) {
  if (!initComplete) return cache.simple_dirty_list_length;
  // Nodes in use plus listed lines: 1000 nodes with 990 free and 4 lines listed give 14. Lines
  // under the extra root count too.
  return (rbtTotalNodeCount - freeNodeCount) + cache.simple_dirty_list_length;
}

u32 DirtyQAddSimple(u32 line) {
  OS_global_lock_guard g;
  // Takes the line out of whichever structure holds it, so a listed line moves to the tail. The
  // global lock is already held here and is taken again inside, so it must nest. For a volume out
  // of range the line ends up unqueued and the result is 0.
  DirtyQRemove(line);
  u32 v = volume_of(line);
  if (v >= CACHE_VOLUMES) return 0;
  cache_volume& cv = cache.vol[v];
  cache_line& d = cache.table[line];
  d.dq_prev = cv.simple_tail;
  d.dq_next = CACHE_NO_LINE;
  if (cv.simple_tail != CACHE_NO_LINE) cache.table[cv.simple_tail].dq_next = line;
  else cv.simple_head = line;
  cv.simple_tail = line;
  ++cv.simple_count;
  ++cache.simple_dirty_list_length;
  return 1;
}

void DirtyQRemoveSimple(u32 line) {
  OS_global_lock_guard g;
  if (cache.table[line].dq_prev != line) simple_unlink(line);
}

u32 DirtyQCheckLinePresent(u32 line) {
  OS_global_lock_guard g;
  // Bit 0 reports the tree and bit 1 the simple list.
  u32 r = find_node(line) ? 1 : 0;
  if (cache.table[line].dq_prev != line) r |= 2;
  return r;
}

// Empties the volume's tree and its simple list: a line left in the list
// of an invalidated volume would keep the queue from ever draining.
void DirtyQClearVolume(u32 volume) {
  OS_global_lock_guard g;
  if (volume >= kRoots) return;
  free_subtree(root[volume]);
  root[volume] = sentinel;
  if (volume >= CACHE_VOLUMES) return;
  cache_volume& cv = cache.vol[volume];
  cv.tree_count = 0;
  for (u32 line = cv.simple_head; line != CACHE_NO_LINE;) {
    // The next link must be read before the self links overwrite it.
    u32 next = cache.table[line].dq_next;
    cache.table[line].dq_prev = cache.table[line].dq_next = line;
    line = next;
  }
  cache.simple_dirty_list_length -= cv.simple_count;
  cv.simple_count = 0;
  cv.simple_head = cv.simple_tail = CACHE_NO_LINE;
}

void DirtyQPrioritize(u32 line) {
  if (line == CACHE_NO_LINE) return;
  OS_global_lock_guard g;
  cache.table[line].line_flags |= CLF_PRIORITY;
  u32 next = (cache.priority_write + 1) % CACHE_PRIORITY_RING;
  // One slot stays empty, so that equal indices mean an empty ring. When the ring is full the line
  // keeps its priority flag but gets no entry.
  if (next == cache.priority_read) return;
  cache.priority_ring[cache.priority_write] = line;
  cache.priority_write = next;
}

u32 DirtyQPriorityLinesWaiting(void) {
  if (cache.priority_read == cache.priority_write) return 0;
  return DirtyQLength() != 0;
}

u32 cache_line_busy(cache_volume* v, cache_line* d, u32 line, u32 now) {
  if (cache.usage[line] & CU_BUSY) return 1;
  // With no flush outstanding on the volume, the waiting rules below do not apply and only CU_BUSY
  // holds a line back.
  if (!v->outstanding_flushes) return 0;
  u32 mccf = cfg_mccf();
  // A sequential line waits until its age reaches a sixteenth of the average flush latency: for an
  // average of 1600, until 100 timer units have passed. Bit 0x20 turns this off.
  if (!(mccf & 0x20) && d->sequential && now - d->write_time < v->flush_latency_avg * 2 / 32) return 1;
  // With bit 3 a line waits while a request holds its blocks' stripe.
  if (mccf & 0x08) {
    logical_data* ld = d->volume < CACHE_VOLUMES ? get_logical_data(d->volume) : nullptr;
    if (!ld) return 0;
    OS_global_lock_guard g;
    // A tag counts units of 32 blocks, so tag 5 asks about blocks 160 to 191.
    return stripe_locked_internal(d->tag * 32, 32, d->volume, ld) ? 1 : 0;
  }
  return 0;
}

// The ring's next queued, prioritised line that is not busy (it stays in
// the ring), or all ones; entries that no longer name one are dropped.
u32 DirtyQNextPriorityLine(u32* flag) {
  OS_global_lock_guard g;
  while (cache.priority_read != cache.priority_write) {
    u32 line = cache.priority_ring[cache.priority_read];
    if (!queued_prioritised(line)) {
      cache.priority_read = (cache.priority_read + 1) % CACHE_PRIORITY_RING;
      continue;
    }
    // A busy head ends the search even if later entries are ready. flag is written only when a
    // line is found, so the caller must preset it.
    if (cache.usage[line] & CU_BUSY) {
      ++cache.priority_flush_line_busy;
      return CACHE_NO_LINE;
    }
    *flag = 1;
    return line;
  }
  return CACHE_NO_LINE;
}

// Drops the line from the ring's head and, while it is still prioritised,
// puts it at the end again.
void DirtyQPriorityRequeue(u32 line) {
  OS_global_lock_guard g;
  if (cache.priority_read != cache.priority_write && cache.priority_ring[cache.priority_read] == line)
    cache.priority_read = (cache.priority_read + 1) % CACHE_PRIORITY_RING;
  if (!(cache.table[line].line_flags & CLF_PRIORITY)) return;
  u32 next = (cache.priority_write + 1) % CACHE_PRIORITY_RING;
  if (next == cache.priority_read) return;
  cache.priority_ring[cache.priority_write] = line;
  cache.priority_write = next;
}

u32 DirtyQNext(u32* from_priority) {
  OS_global_lock_guard g;
  *from_priority = 0;
  while (cache.priority_read != cache.priority_write) {
    u32 line = cache.priority_ring[cache.priority_read];
    if (!queued_prioritised(line)) {
      cache.priority_read = (cache.priority_read + 1) % CACHE_PRIORITY_RING;
      continue;
    }
    if (!(cache.usage[line] & CU_BUSY)) {
      *from_priority = 1;
      return line;
    }
    ++cache.priority_flush_line_busy;
    // Unlike DirtyQNextPriorityLine, a busy head here falls through to the ordinary sweep.
    break;
  }
  u32 now = HAL_API_Timer_ReadLPTimer();
  u32 last = cache.last_pwrite_configured_unit;
  for (u32 visit = 0; visit <= last; ++visit) {
    u32 v = cache.current_flush_volume;
    // Advanced before the volume is examined, so the next call starts with the following volume
    // even when this one yields a line.
    cache.current_flush_volume = v + 1 > last ? 0 : v + 1;
    if (v >= CACHE_VOLUMES) continue;
    cache_volume& cv = cache.vol[v];
    if (root[v] == sentinel && cv.simple_head == CACHE_NO_LINE) continue;
    bool busy = volume_too_busy(v);
    bool merge = !cv.media_flag && cv.sequential_avg <= 1023 && !(cfg_mccf() & 0x40);
    while (merge && cv.simple_head != CACHE_NO_LINE) {
      u32 line = cv.simple_head;
      // The list is left in arrival order only if the volume is not busy, its tree is empty and
      // the head is ready. Once one line has moved, the tree is no longer empty, so the rest of
      // the list follows.
      if (!busy && root[v] == sentinel && !cache_line_busy(&cv, &cache.table[line], line, now)) break;
      simple_unlink(line);
      DirtyQAdd(line);
    }
    // Tested after the merge, so a busy volume still gets its list sorted into the tree.
    if (busy) continue;
    if (root[v] != sentinel) {
      u32 tries = cv.tree_count;
      u32 last_tried = CACHE_NO_LINE;
      for (u32 t = 0; t < tries; ++t) {
        rbt_node* n = ceiling_after(root[v], dirtyQlastTag[v]);
        if (!n) break;
        u32 line = n->line;
        last_tried = line;
        // The sweep position is not moved for a line that is returned; while that line stays in
        // the tree, the same search can find it again.
        if (!cache_line_busy(&cv, &cache.table[line], line, now)) return line;
        u64 tag = cache.table[line].tag;
        // With bit 0x100 the sweep steps past this tag only; otherwise it skips the rest of the
        // stripe. For tag 37 and 16 lines a stripe, the position becomes 37 + 16 - 5 - 1 = 47, so
        // the search resumes at 48. stripe_lines must not be zero.
        if (cfg_mccf() & 0x100)
          dirtyQlastTag[v] = tag;
        else
          dirtyQlastTag[v] = tag + cv.stripe_lines - (tag % cv.stripe_lines) - 1;
      }
      // If every line tried was busy, the last one is returned anyway, so the caller can receive a
      // busy line.
      if (last_tried != CACHE_NO_LINE) return last_tried;
      continue;
    }
    // The count is taken once, so busy heads sent to the tail are tried at most one time each.
    for (u32 t = cv.simple_count; t > 0; --t) {
      u32 line = cv.simple_head;
      if (line == CACHE_NO_LINE) break;
      if (!cache_line_busy(&cv, &cache.table[line], line, now)) return line;
      DirtyQAddSimple(line);
    }
  }
  return CACHE_NO_LINE;
}
