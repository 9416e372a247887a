/* A SCSI generic device for command-line SCSI tools, preloaded into them by
 * the emulation tests: opening the path in ZK_SG_DEVICE gives a descriptor
 * whose SG_IO requests are written to the test over the socket at
 * descriptor ZK_SG_FD, and answered with what the test sends back.
 *
 * Request:  u8 cdb_len, u8 cdb[16], i32 direction, u32 transfer length,
 *           then the data for a transfer to the device.
 * Answer:   u8 status, u8 host status, u8 sense length, u8 sense[32],
 *           u32 residual, u32 data length, then the data.
 *
 * Built by the tests at run time without sanitizers, since the tools are not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fake_fd = -1;

static int is_device(const char* path) {
  const char* d = getenv("ZK_SG_DEVICE");
  return d && path && strcmp(path, d) == 0;
}

static int open_device(void) {
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  fake_fd = real("/dev/null", O_RDWR);
  return fake_fd;
}

#define FORWARD_OPEN(name)                                                            \
  int name(const char* path, int flags, ...) {                                       \
    if (is_device(path)) return open_device();                                       \
    va_list a;                                                                       \
    va_start(a, flags);                                                              \
    int mode = va_arg(a, int);                                                       \
    va_end(a);                                                                       \
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(path, flags, mode);                                                  \
  }
FORWARD_OPEN(open)
FORWARD_OPEN(open64)

int __open_2(const char* path, int flags) {
  if (is_device(path)) return open_device();
  int (*real)(const char*, int) = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
  return real(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (is_device(path)) return open_device();
  int (*real)(const char*, int) = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open64_2");
  return real(path, flags);
}

static int full_write(int fd, const void* p, size_t n) {
  const char* c = (const char*)p;
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return -1;
    c += w;
    n -= (size_t)w;
  }
  return 0;
}

static int full_read(int fd, void* p, size_t n) {
  char* c = (char*)p;
  while (n) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return -1;
    c += r;
    n -= (size_t)r;
  }
  return 0;
}

static int exchange(sg_io_hdr_t* h) {
  const char* fd_text = getenv("ZK_SG_FD");
  int fd = fd_text ? atoi(fd_text) : -1;
  if (fd < 0 || h->iovec_count) return -EINVAL;
  uint8_t cdb[16] = {0};
  uint8_t len = h->cmd_len > 16 ? 16 : h->cmd_len;
  memcpy(cdb, h->cmdp, len);
  int32_t direction = h->dxfer_direction;
  uint32_t transfer = h->dxfer_len;
  if (full_write(fd, &len, 1) || full_write(fd, cdb, 16) || full_write(fd, &direction, 4) ||
      full_write(fd, &transfer, 4))
    return -EIO;
  if (direction == SG_DXFER_TO_DEV && transfer && full_write(fd, h->dxferp, transfer)) return -EIO;

  uint8_t status, host_status, sense_len, sense[32];
  uint32_t residual, data_len;
  if (full_read(fd, &status, 1) || full_read(fd, &host_status, 1) || full_read(fd, &sense_len, 1) ||
      full_read(fd, sense, 32) || full_read(fd, &residual, 4) || full_read(fd, &data_len, 4))
    return -EIO;
  uint8_t* data = malloc(data_len ? data_len : 1);
  if (!data || full_read(fd, data, data_len)) {
    free(data);
    return -EIO;
  }
  if (direction == SG_DXFER_FROM_DEV && h->dxferp) {
    uint32_t n = data_len < transfer ? data_len : transfer;
    memcpy(h->dxferp, data, n);
  }
  free(data);
  if (sense_len > 32) sense_len = 32;
  uint8_t sb = sense_len < h->mx_sb_len ? sense_len : h->mx_sb_len;
  if (sb && h->sbp) memcpy(h->sbp, sense, sb);
  h->status = status;
  h->masked_status = (status >> 1) & 0x7F;
  h->msg_status = 0;
  h->host_status = host_status;
  h->driver_status = sb ? 0x08 : 0; /* sense present */
  h->sb_len_wr = sb;
  h->resid = (int)residual;
  h->duration = 0;
  h->info = (status || host_status) ? SG_INFO_CHECK : 0;
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list a;
  va_start(a, request);
  void* arg = va_arg(a, void*);
  va_end(a);
  if (fd >= 0 && fd == fake_fd) {
    if (request == SG_GET_VERSION_NUM) {
      *(int*)arg = 30536;
      return 0;
    }
    if (request == SG_IO) {
      int rc = exchange((sg_io_hdr_t*)arg);
      if (rc) {
        errno = -rc;
        return -1;
      }
      return 0;
    }
    return 0;
  }
  int (*real)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return real(fd, request, arg);
}
