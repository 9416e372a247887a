// The SCSI midlayer: hosts, devices and commands, the SAS transport class,
// the hypervisor's multi-queue and poll-handler extensions, and host and
// device attributes.
#pragma once

#include <sys/types.h>

#include "kernel/dma.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

struct Scsi_Host;
struct scsi_target;
struct scsi_device;
struct scsi_cmnd;
struct scsi_transport_template;

// queuecommand results.
#define SCSI_MLQUEUE_HOST_BUSY 0x1055
#define SCSI_MLQUEUE_DEVICE_BUSY 0x1056

// Error-handler results.
#define SUCCESS 0x2002
#define FAILED 0x2003

// Result word: driver byte << 24 | host byte << 16 | msg byte << 8 | status.
#define DID_OK 0x00
#define DID_NO_CONNECT 0x01
#define DID_BUS_BUSY 0x02
#define DID_TIME_OUT 0x03
#define DID_BAD_TARGET 0x04
#define DID_ABORT 0x05
#define DID_PARITY 0x06
#define DID_ERROR 0x07
#define DID_RESET 0x08
#define DID_BAD_INTR 0x09
#define DID_SOFT_ERROR 0x0b
#define DID_REQUEUE 0x0d
#define DRIVER_SENSE 0x08
#define SCSI_SENSE_BUFFERSIZE 96
#define host_byte(result) (((result) >> 16) & 0xff)
#define status_byte(result) (((result) >> 1) & 0x7f)

#define TYPE_DISK 0x00
#define TYPE_TAPE 0x01
#define TYPE_PROCESSOR 0x03
#define TYPE_ROM 0x05
#define TYPE_RAID 0x0c
#define TYPE_ENCLOSURE 0x0d
#define TYPE_NO_LUN 0x7f
// Names of the peripheral device types 0-15, blank-padded to 17 characters.
#define SCSI_DEVICE_TYPE_NAMES 16
extern const char* const scsi_device_types[SCSI_DEVICE_TYPE_NAMES];

struct attribute {
  const char* name;
  unsigned mode;
};

// A host's attributes read through its class device.
struct class_device {
  struct Scsi_Host* shost;
};
struct class_device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct class_device* cdev, char* buf);
  ssize_t (*store)(struct class_device* cdev, const char* buf, size_t count);
};
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device* dev, struct device_attribute* attr, char* buf);
  ssize_t (*store)(struct device* dev, struct device_attribute* attr, const char* buf, size_t count);
};

struct scsi_host_template {
  const char* name;
  const char* proc_name;
  int (*ioctl)(struct scsi_device* dev, int cmd, void* arg);
  int (*compat_ioctl)(struct scsi_device* dev, int cmd, void* arg);
  int (*queuecommand)(struct scsi_cmnd* cmd, void (*done)(struct scsi_cmnd*));
  int (*eh_abort_handler)(struct scsi_cmnd* cmd);
  int (*eh_device_reset_handler)(struct scsi_cmnd* cmd);
  int (*eh_bus_reset_handler)(struct scsi_cmnd* cmd);
  int (*eh_host_reset_handler)(struct scsi_cmnd* cmd);
  int (*slave_alloc)(struct scsi_device* dev);
  void (*slave_destroy)(struct scsi_device* dev);
  int (*scan_finished)(struct Scsi_Host* shost, unsigned long time);
  void (*scan_start)(struct Scsi_Host* shost);
  int (*proc_info)(struct Scsi_Host* shost, char* buffer, char** start, off_t offset, int length, int inout);
  int can_queue;
  int this_id;
  unsigned short sg_tablesize;
  unsigned short max_sectors;
  short cmd_per_lun;
  struct class_device_attribute** shost_attrs;
  struct device_attribute** sdev_attrs;
};

struct Scsi_Host {
  struct scsi_host_template* hostt;
  struct scsi_transport_template* transportt;
  unsigned int host_no;
  unsigned long io_port;
  unsigned char n_io_port;
  int this_id;
  unsigned int max_channel, max_id, max_lun;
  unsigned short max_cmd_len;
  unsigned short sg_tablesize;
  unsigned short max_sectors;
  u64 max_segment_size;
  int can_queue;
  short cmd_per_lun;
  unsigned int unique_id;
  unsigned int irq;
  spinlock_t* host_lock;
  spinlock_t default_lock;
  struct class_device shost_classdev;
  struct device shost_gendev;  // parent of the host's targets
  void* plat;  // the platform's record
  alignas(16) unsigned long hostdata[1];  // the driver's private area (sized at allocation)
};

struct scsi_target {
  struct device dev;  // its parent is the host's shost_gendev
  unsigned int channel, id;
};
#define to_scsi_target(d) container_of(d, struct scsi_target, dev)
#define scsi_target(sdev) ((sdev)->starget)

struct scsi_device {
  struct Scsi_Host* host;
  struct scsi_target* starget;
  unsigned int channel, id, lun;
  char type;
  char vendor[9], model[17], rev[5];
  void* hostdata;
  int queue_depth;
  int tagged_supported;
  struct device sdev_gendev;
  void* plat;
};
#define to_scsi_device(d) container_of(d, struct scsi_device, sdev_gendev)
#define class_to_shost(cdev) ((cdev)->shost)

struct scsi_cmnd {
  struct scsi_device* device;
  unsigned char cmnd[16];
  unsigned short cmd_len;
  enum dma_data_direction sc_data_direction;
  unsigned int request_bufflen;
  void* request_buffer;  // a flat buffer, or a scatterlist array when use_sg
  unsigned short use_sg;
  int result;
  int resid;
  unsigned char sense_buffer[SCSI_SENSE_BUFFERSIZE];
  void (*scsi_done)(struct scsi_cmnd* cmd);
  unsigned char* host_scribble;
  unsigned long serial_number;
  void* plat;
};

struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize);
int scsi_add_host(struct Scsi_Host* shost, struct device* dev);
void scsi_scan_host(struct Scsi_Host* shost);
void scsi_remove_host(struct Scsi_Host* shost);
void scsi_host_put(struct Scsi_Host* shost);
int scsi_is_host_device(const struct device* dev);

// Adds the device at an address (slave_alloc, then INQUIRY): 0, also when
// a device is there already; -ENODEV when the driver or the device refuses.
int scsi_add_device(struct Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun);
// Takes the device off its host (slave_destroy); its memory lives on while
// references from scsi_device_lookup are held.
void scsi_remove_device(struct scsi_device* sdev);
// The device at an address with a reference the caller gives back with
// scsi_device_put, or null.
struct scsi_device* scsi_device_lookup(struct Scsi_Host* shost, unsigned int channel, unsigned int id,
                                       unsigned int lun);
void scsi_device_put(struct scsi_device* sdev);
void scsi_adjust_queue_depth(struct scsi_device* sdev, int tagged, int depth);
// The host's device after prev (the first with null), with a reference;
// the reference on prev is given back. Null at the end.
struct scsi_device* __scsi_iterate_devices(struct Scsi_Host* shost, struct scsi_device* prev);
#define shost_for_each_device(sdev, shost) \
  for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))

// The hypervisor's multi-queue and poll extensions.
struct vmklnx_scsiIoQueueInfo {
  u64 handle;
  u32 vector;
};
int vmklnx_scsi_get_num_ioqueue(unsigned int max);
int vmklnx_scsi_register_ioqueue(struct Scsi_Host* shost, unsigned int count, struct vmklnx_scsiIoQueueInfo* queues);
u64 vmklnx_scsi_get_cmd_ioqueue_handle(struct scsi_cmnd* cmd, struct Scsi_Host* shost);
typedef irqreturn_t (*vmklnx_poll_handler_t)(int irq, void* dev_id);
int vmklnx_scsi_register_poll_handler(struct Scsi_Host* shost, unsigned int irq, vmklnx_poll_handler_t handler,
                                      void* dev_id);
const char* vmklnx_get_vmhba_name(struct Scsi_Host* shost);

// The SAS transport class. It asks the driver for the SAS addresses of the
// initiator (when the host is added) and of every target (when a device is
// added under it); an answer below 0 leaves the address unknown.
struct sas_phy;
struct sas_rphy;
struct sas_function_template {
  int (*get_linkerrors)(struct sas_phy* phy);
  int (*get_enclosure_identifier)(struct sas_rphy* rphy, u64* identifier);
  int (*get_bay_identifier)(struct sas_rphy* rphy);
  int (*phy_reset)(struct sas_phy* phy, int hard_reset);
  int (*get_initiator_sas_identifier)(struct Scsi_Host* shost, u64* sas_address);
  int (*get_target_sas_identifier)(struct scsi_target* starget, u64* sas_address);
};
struct scsi_transport_template {
  struct sas_function_template* functions;
};
struct scsi_transport_template* sas_attach_transport(struct sas_function_template* functions);
void sas_release_transport(struct scsi_transport_template* t);
