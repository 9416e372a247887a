// Stand-in until the control device ioctls are built: every ioctl, on the
// SCSI host and on the control character device, is answered as unknown.
#include "kernel/errno.h"
#include "zk_nrd/zknrd.h"

namespace {
int zknrd_char_ioctl(struct inode*, struct file*, unsigned int, unsigned long) { return -ENOTTY; }
long zknrd_char_compat_ioctl(struct file*, unsigned int, unsigned long) { return -ENOTTY; }
int zknrd_char_open(struct inode*, struct file*) { return 0; }
}  // namespace

int zknrd_ioctl(struct scsi_device*, int, void*) { return -ENOTTY; }
int zknrd_compat_ioctl(struct scsi_device*, int, void*) { return -ENOTTY; }

const struct file_operations zknrd_char_fops = {
    nullptr, zknrd_char_ioctl, zknrd_char_compat_ioctl, zknrd_char_open, nullptr,
};
