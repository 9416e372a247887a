// Stand-in until the I2C device table is built: reads go to the device
// images, writes and parameter queries fail.
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"

int HAL_API_I2C_GetDeviceParams(u32, i2c_device_params*) { return 1; }
int HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length) {
  return I2C_Read(handle, buffer, offset, length);
}
int HAL_API_I2C_Write(u32, const void*, u32, u32) { return 0; }
