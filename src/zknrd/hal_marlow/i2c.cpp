// Stand-in until the I2C engine is built: the device images are read and
// written where the machine exposes them in memory; no checksums. A write
// lands in the image at once, so the engine's status reads "done" at the
// first poll and no completion interrupt is involved.
#include "hal_marlow/i2c.h"

#include "kernel/io.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "zkboard/i2c_image_area.h"

u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
u8 cache_nvram_contents[LOCAL_NVRAM_SIZE];
u8 i2c_init_complete;
u8 cache_nvram_contents_updated;
u8 powerup_nvram_flags;

static u8* image_area;

namespace {

// Starts a write of a whole image; false when the device is missing.
bool start_write(u32 handle, const void* image) {
  const zkboard::I2cImage* img = zkboard::find_i2c_image(handle);
  if (!img || !image_area) return false;
  vmk_Memcpy(image_area + img->offset, image, img->size);
  return true;
}

// The engine's status: true once the transfer has ended.
bool write_finished() { return true; }

}  // namespace

int HAL_API_I2C_Init(void) {
  if (!image_area)
    image_area = static_cast<u8*>(ioremap_nocache(zkboard::kI2cImageAreaBase, zkboard::kI2cImageAreaSize));
  return image_area ? 0 : -1;
}

int I2C_Read(u32 handle, void* buffer, u32 offset, u32 length) {
  const zkboard::I2cImage* img = zkboard::find_i2c_image(handle);
  if (!img || !image_area || offset >= img->size) return 0;
  u32 n = length > img->size - offset ? img->size - offset : length;
  vmk_Memcpy(buffer, image_area + img->offset + offset, n);
  return static_cast<int>(n);
}

int I2C_ReadDevice(u32 handle, void* buffer) {
  const zkboard::I2cImage* img = zkboard::find_i2c_image(handle);
  return img ? I2C_Read(handle, buffer, 0, img->size) : 0;
}

int I2C_WriteDevicePolled(u32 handle, const void* image, u32 max_polls) {
  if (!start_write(handle, image)) return -1;
  for (u32 i = 0; i < max_polls; ++i) {
    if (write_finished()) return 0;
    cpu_relax();
  }
  return -1;
}

int I2C_WriteDevice(u32 handle, const void* image) {
  // No completion interrupt here: every write polls. The engine that
  // replaces this lets a caller that may sleep wait for its interrupt.
  return I2C_WriteDevicePolled(handle, image, I2C_WRITE_POLL_LIMIT);
}
