// Stand-in until the firmware-flash device is built: the device opens and
// closes, and every ioctl on it is answered as unknown.
#include "kernel/errno.h"
#include "zk_nrd/zknrd.h"

namespace {
int zknrd_fw_flash_ioctl(struct inode*, struct file*, unsigned int, unsigned long) { return -ENOTTY; }
long zknrd_fw_flash_ioctl32(struct file*, unsigned int, unsigned long) { return -ENOTTY; }
int zknrd_fw_flash_open(struct inode*, struct file*) { return 0; }
int zknrd_fw_flash_release(struct inode*, struct file*) { return 0; }
}  // namespace

const struct file_operations zknrd_fw_flash_fops = {
    nullptr, zknrd_fw_flash_ioctl, zknrd_fw_flash_ioctl32, zknrd_fw_flash_open, zknrd_fw_flash_release,
};
