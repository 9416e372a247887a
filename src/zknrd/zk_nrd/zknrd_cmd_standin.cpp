// Stand-in until the host command road is built: a tag is the address of its
// command list, the error record is where its error descriptor points, and a
// returned command is dropped.
#include "halapi/ciss.h"
#include "kernel/io.h"
#include "zk_nrd/zknrd_cmd.h"

void ciss_cmd_completion(CommandList_struct*) {}

void* OS_GetCissBufferVirtAddr(u64 tag, u32 selector, u32 n) {
  auto* c = reinterpret_cast<CommandList_struct*>(tag & ~0x1Full);
  if (!c) return nullptr;
  if (selector == CISS_BUFFER_ERROR) return c->ErrDescAddr ? phys_to_virt(c->ErrDescAddr) : nullptr;
  if (selector == CISS_BUFFER_DATA && n < CISS_SG_IN_HOST_BLOCK && c->SG[n].address) return phys_to_virt(c->SG[n].address);
  return nullptr;
}
