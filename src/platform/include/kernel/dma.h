// DMA: coherent buffers and streaming mappings. Bus addresses are physical
// addresses of the simulated RAM (no IOMMU).
#pragma once

#include "kernel/io.h"
#include "kernel/types.h"

// Describes memory that a device reads or writes by bus address. A coherent allocation yields both
// a CPU pointer and a bus handle, and freeing it takes both back with the size. Streaming calls
// instead map memory the caller already has, singly or as a scatterlist, for a stated direction.
enum dma_data_direction {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

// 64 is a case of its own because shifting a 64-bit value by 64 is undefined; 32 gives 0xffffffff.
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ull : ((1ull << (n)) - 1))
#define DMA_64BIT_MASK DMA_BIT_MASK(64)
#define DMA_32BIT_MASK DMA_BIT_MASK(32)

struct pci_dev;
struct device {
  struct device* parent;
  void* driver_data;
  u64* dma_mask;
  u64 coherent_dma_mask;
  struct pci_dev* pdev;  // the PCI function this device belongs to, if any
};

void* dma_alloc_coherent(struct device* dev, size_t size, dma_addr_t* handle, gfp_t flags);
void dma_free_coherent(struct device* dev, size_t size, void* vaddr, dma_addr_t handle);
dma_addr_t dma_map_single(struct device* dev, void* ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device* dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);

struct scatterlist {
  // Page, offset and length locate the buffer for the CPU; the two dma_ fields hold the device's
  // view, read through sg_dma_address and sg_dma_len.
  struct page* page;
  unsigned int offset;
  unsigned int length;
  dma_addr_t dma_address;
  unsigned int dma_length;
};
void sg_init_table(struct scatterlist* sg, unsigned int nents);
void sg_set_buf(struct scatterlist* sg, const void* buf, unsigned int buflen);
void* sg_virt(struct scatterlist* sg);
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)
int dma_map_sg(struct device* dev, struct scatterlist* sg, int nents, enum dma_data_direction dir);
void dma_unmap_sg(struct device* dev, struct scatterlist* sg, int nents, enum dma_data_direction dir);
