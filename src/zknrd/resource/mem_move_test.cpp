// MEM_Move_Test: copies between the three pools with MEM_Move in every
// combination of source, destination, length (a dword multiple or odd) and
// flag, and reports whether the bytes arrive in order, byte-swapped within
// their dwords, or garbled, together with each pool's byte order. The
// warnings name copies between pools of different byte order that did not
// swap as such memory would, and results that change with the flag or the
// length.
#include "cli/uart.h"
#include "resource/mem.h"

namespace {

constexpr u32 kPools = 3;
constexpr u32 kHalf = 256;

enum anomaly : u32 {
  BYTE_NO_AUTO_SHUFFLE = 1,
  DWORD_NO_AUTO_SHUFFLE = 2,
  BYTE_XLATE_NO_EFFECT = 4,
  DWORD_XLATE_NO_EFFECT = 8,
  BYTE_LENGTH_DEPENDENT = 16,
  DWORD_LENGTH_DEPENDENT = 32,
};

const char* const kAnomalyText[] = {
    "BYTE Auto-shuffle due to TLB range didn't occur!", "DWORD Auto-shuffle due to TLB range didn't occur!",
    "BYTE Xlate has no effect on shuffling!",           "DWORD Xlate has no effect on shuffling!",
    "BYTE shuffling is dependent on xfer length!",      "DWORD shuffling is dependent on xfer length!",
};

// 'N' in order, 'S' swapped within the dword, '*' anything else.
char classify(const u8* p) {
  if (p[0] == 0 && p[1] == 1 && p[2] == 2 && p[3] == 3) return 'N';
  if (p[0] == 3 && p[1] == 2 && p[2] == 1 && p[3] == 0) return 'S';
  return '*';
}

// 'L' little endian, 'B' big endian, 'T' trashed, as seen through a dword
// store and byte loads at the pool address.
char byte_order(u8* p) {
  *reinterpret_cast<volatile u32*>(p) = 0x03020100u;
  volatile u8* b = p;
  if (b[0] == 0 && b[1] == 1 && b[2] == 2 && b[3] == 3) return 'L';
  if (b[0] == 3 && b[1] == 2 && b[2] == 1 && b[3] == 0) return 'B';
  return 'T';
}

}  // namespace

void MEM_Move_Test(void) {
  auto* lp = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, 512));
  if (!lp) {
    UART_Print("MMT: ERROR allocating LPRAM\n");
    return;
  }
  auto* sh = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 1024));
  if (!sh) {
    UART_Print("MMT: ERROR allocating SHRAM\n");
    __mem_free(MEM_POOL_LPRAM, lp);
    return;
  }
  if (!XRRAM_FirstDesc) {  // no transfer pool: the allocation would never be served
    UART_Print("MMT: ERROR allocating XRRAM\n");
    __mem_free(MEM_POOL_SHRAM, sh);
    __mem_free(MEM_POOL_LPRAM, lp);
    return;
  }
  xrram_descriptor* xd = nullptr;
  auto* xr = static_cast<u8*>(XRRAM_Alloc(1, &xd, 1));

  const char* const names[kPools] = {"LPRAM", "SHRAM", "XRRAM"};
  u8* const bufs[kPools] = {lp, sh, xr};
  char order[kPools];
  for (u32 p = 0; p < kPools; ++p) {
    if (reinterpret_cast<uintptr_t>(bufs[p]) & 3)
      UART_Print("MMT: ERROR! %s pool addr 0x%p misaligned!\n", names[p], static_cast<void*>(bufs[p]));
    order[p] = byte_order(bufs[p]);
  }

  // result[source][destination][length: 0 dword multiple, 1 odd][flag]
  char result[kPools][kPools][2][2];
  for (u32 s = 0; s < kPools; ++s)
    for (u32 d = 0; d < kPools; ++d)
      for (u32 l = 0; l < 2; ++l)
        for (u32 x = 0; x < 2; ++x) {
          for (u32 i = 0; i < kHalf; ++i) bufs[s][i] = static_cast<u8>(i);
          for (u32 i = 0; i < kHalf; ++i) bufs[d][kHalf + i] = 0xEE;
          MEM_Move(x, bufs[d] + kHalf, bufs[s], l ? kHalf - 1 : kHalf);
          result[s][d][l][x] = classify(bufs[d] + kHalf);
        }

  UART_Print("Memory_Move_Test results:\n");
  UART_Print("(S=shuffled, N=not_shuffled, *=garbage, L0=dword_multiple, L1=odd_length, X0=no_xlate, X1=xlate)\n");
  UART_Print("          ");
  for (u32 d = 0; d < kPools; ++d) UART_Print(" ----Dest=%s---- ", names[d]);
  UART_Print("\n          ");
  for (u32 d = 0; d < kPools; ++d) UART_Print(" L0X0 L0X1 L1X0 L1X1");
  UART_Print("\n");
  u32 anomalies = 0;
  for (u32 s = 0; s < kPools; ++s) {
    UART_Print("Src=%-5s ", names[s]);
    for (u32 d = 0; d < kPools; ++d) {
      const auto& r = result[s][d];
      UART_Print("  %c    %c    %c    %c  ", r[0][0], r[0][1], r[1][0], r[1][1]);
      if (order[s] != order[d]) {
        // Memory of the other byte order should arrive swapped.
        if (r[1][0] != 'S' || r[1][1] != 'S') anomalies |= BYTE_NO_AUTO_SHUFFLE;
        if (r[0][0] != 'S' || r[0][1] != 'S') anomalies |= DWORD_NO_AUTO_SHUFFLE;
        if (r[1][0] == r[1][1]) anomalies |= BYTE_XLATE_NO_EFFECT;
        if (r[0][0] == r[0][1]) anomalies |= DWORD_XLATE_NO_EFFECT;
      }
      for (u32 x = 0; x < 2; ++x)
        if (r[0][x] != r[1][x]) anomalies |= r[1][x] == 'S' ? BYTE_LENGTH_DEPENDENT : DWORD_LENGTH_DEPENDENT;
    }
    UART_Print("\n");
  }
  for (u32 bit = 0; bit < 6; ++bit)
    if (anomalies & (1u << bit)) UART_Print("MMT: WARNING & 0x%02X = %s\n", 1u << bit, kAnomalyText[bit]);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  for (u32 p = 0; p < kPools; ++p) {
    if (order[p] == 'L')
      UART_Print("MMT: %s memory pool addr 0x%08p is LITTLE endian\n", names[p], static_cast<void*>(bufs[p]));
    else if (order[p] == 'B')
      UART_Print("MMT: %s memory pool addr 0x%08p is BIG endian\n", names[p], static_cast<void*>(bufs[p]));
    else
      UART_Print("MMT: %s memory pool addr 0x%08p was TRASHED\n", names[p], static_cast<void*>(bufs[p]));
  }
#pragma GCC diagnostic pop
  const u32 probe = 0x03020100u;
  if (*reinterpret_cast<const u8*>(&probe) == 3) UART_Print("MMT: Native seems to be BIG endian, but compiled for LITTLE!\n");

  XRRAM_Free(xd);
  __mem_free(MEM_POOL_SHRAM, sh);
  __mem_free(MEM_POOL_LPRAM, lp);
}
