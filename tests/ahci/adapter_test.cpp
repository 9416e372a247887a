// The AHCI adapter's life on a booted machine: bring-up of every port with
// a drive and what the scan reports, a controller without ports, disable
// and enable, drives pulled and inserted as the layer sees them, the LED
// messages, link power management of hot-plug ports, and an ATAPI drive.
#include "ahci_fixture.h"
#include "pal/hot_plug.h"

namespace ahcitest {
namespace {

class Adapter : public AhciTest {};

zksim::DriveDesc disk(int port) {
  zksim::DriveDesc d;
  d.port = port;
  d.size = 64ull << 20;
  return d;
}

// Every port with a drive runs, with the interrupts the adapter wants;
// the scan puts each drive at the index of its port, with its handle and
// the register FIS its signature came in; ports without a drive stay out.
TEST_F(Adapter, BringsUpEveryPortWithADriveAndReportsItsDrives) {
  boot_and_scan();
  EXPECT_EQ(hba_register(AHCI_GHC), AHCI_GHC_INTERRUPTS_ON);
  u32 pi = hba_register(AHCI_PI);
  ASSERT_EQ(info()->ImplementedPortCount, static_cast<u32>(__builtin_popcount(pi)));
  for (u32 p = 0; p < AHCI_MAX_PORTS; ++p) {
    if (!(pi >> p & 1)) continue;
    SCOPED_TRACE(p);
    bool present = p < 4;  // the default machine's four drives
    EXPECT_EQ(port_register(p, AHCI_PxIE), AHCI_PxIE_ENABLED);
    EXPECT_TRUE(port_register(p, AHCI_PxCMD) & AHCI_PxCMD_FRE);
    EXPECT_EQ((port_register(p, AHCI_PxCMD) & AHCI_PxCMD_ST) != 0, present);
    OS_global_lock_guard g;
    const PALDeviceInfo_t* e = pal_device(p);
    EXPECT_EQ(e->InUse != 0, present);
    EXPECT_EQ((port(p).PortFlags & AHCI_PORT_PRESENT) != 0, present);
    if (present) {
      EXPECT_EQ(e->PALDeviceType, PAL_DEVICE_SATA);
      EXPECT_EQ(e->Path[e->ActivePath].Handle, p);
      const u8* id = port(p).Descriptor.Identity;
      EXPECT_EQ(id[0], AHCI_FIS_REG_D2H);
      EXPECT_EQ(id[5], 0);  // a disk's signature: LBA mid and high 0
      EXPECT_EQ(id[6], 0);
    } else {
      // The received-FIS area of a port without a device holds nothing a
      // signature could be taken from.
      const u8* rfis = port(p).ReceivedFis;
      for (u32 i = 0; i < AHCI_RECEIVED_FIS_BYTES; ++i) ASSERT_EQ(rfis[i], 0) << "byte " << i;
    }
  }
}

TEST_F(Adapter, AControllerWithoutPortsIsNotUsed) {
  zkhost::SimOptions o = ahci_machine();
  o.machine.drives = 0;
  o.machine.ahci_ports_implemented = 0;
  boot(o);
  EXPECT_TRUE(klog_has("Pal Init: Unable to allocate AHCI dma mem."));
  OS_global_lock_guard g;
  ASSERT_NE(info(), nullptr);
  EXPECT_EQ(info()->ImplementedPortCount, 0u);
  EXPECT_EQ(info()->DmaArea, nullptr);
}

// Disable switches the interrupts off; enable lays the ports out again as
// at start-up (the same count of ports, the same addresses), and I/O runs.
TEST_F(Adapter, DisableAndEnableLayThePortsOutAgain) {
  boot_and_scan();
  u32 ports = info()->ImplementedPortCount;
  u32 fb = port_register(2, AHCI_PxFB), clb = port_register(2, AHCI_PxCLB);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(PAL_API_DisableAdapter(0, 0), 0u);
    EXPECT_EQ(hba_register(AHCI_GHC), AHCI_GHC_INTERRUPTS_OFF);
    EXPECT_EQ(PAL_API_EnableAdapter(0, 0), 0u);
    EXPECT_EQ(hba_register(AHCI_GHC), AHCI_GHC_INTERRUPTS_ON);
    EXPECT_EQ(info()->ImplementedPortCount, ports);
    EXPECT_EQ(port_register(2, AHCI_PxFB), fb);
    EXPECT_EQ(port_register(2, AHCI_PxCLB), clb);
    Bytes data = pattern(4096, static_cast<u8>(round));
    Command w = run_command(2, cdb_rw(0x2A, 16, 8), 4096, true, data);
    EXPECT_EQ(w.status(), 0);
    release(w);
    EXPECT_EQ(medium_bytes(2, 16, 8), data);
  }
}

// A drive pulled: its outstanding request fails with "device removed", the
// layer is told, the drive is failed as removed and leaves the table. Put
// back, it is reported added at the same index with a handle of its own,
// is brought up again, and takes commands again.
TEST_F(Adapter, APulledDriveIsReportedGoneAndAnInsertedOneAdded) {
  boot_and_scan();
  const u16 plugs = drive_record(1)->hot_plugs;
  drive(1).hang();
  Command c = make(1, cdb_rw(0x28, 0, 1), 512);
  ASSERT_TRUE(send(c));
  ASSERT_TRUE(eventually([&] { return drive(1).hung(); }));
  uint64_t m = mark();
  hba().pull(1);
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(c.status(), 4);
  EXPECT_EQ(c.error(), 2);
  EXPECT_EQ(c.l->physical_count, 0u);
  release(c);
  EXPECT_TRUE(logged_since(m, "Device hot removed in port 1"));
  EXPECT_TRUE(eventually([&] {
    OS_global_lock_guard g;
    return pal_device(1)->InUse == 0;
  }));
  EXPECT_FALSE(port(1).PortFlags & AHCI_PORT_PRESENT);
  EXPECT_EQ(drive_record(1)->drive_present, 0);
  EXPECT_EQ(drive_record(1)->init_failure_reason, 20) << "failed as removed";
  // Nothing for the pulled drive reaches the port.
  Command gone = run_command(1, cdb_rw(0x28, 0, 1), 512);
  EXPECT_EQ(gone.status(), 4);
  release(gone);

  hba().insert(1);
  EXPECT_TRUE(eventually([&] { return logged_since(m, "Device hot added in port 1"); }));
  EXPECT_TRUE(eventually([&] {
    OS_global_lock_guard g;
    return pal_device(1)->InUse != 0 && drive_record(1)->hot_plugs > plugs && drive_record(1)->drive_present;
  }));
  {
    OS_global_lock_guard g;
    const PALDeviceInfo_t* e = pal_device(1);
    u64 handle = e->Path[e->ActivePath].Handle;
    EXPECT_EQ(handle & 0xFFFF, 1u);
    // A handle of its own, not the port number the scan gave.
    EXPECT_NE(handle, 1u);
    EXPECT_EQ(handle, port(1).DeviceHandle);
  }
  Command back = run_command(1, cdb_rw(0x28, 0, 1), 512);
  EXPECT_EQ(back.status(), 0);
  release(back);
  OS_global_lock_guard g;
  EXPECT_EQ(FreeAHCICommandListIndex, AHCI_COMMAND_RECORDS);
}

TEST_F(Adapter, DriveLedsGoOutAsEnclosureManagementMessages) {
  boot_and_scan();
  // Bring-up sends one message per port; the last may still be on its way.
  EXPECT_TRUE(eventually([&] { return hba().led_messages() >= static_cast<uint64_t>(info()->ImplementedPortCount); }))
      << hba().led_messages() << " messages";
  const std::pair<u32, uint16_t> cases[] = {{0x1, 0x40}, {0x2, 0x40}, {0x9, 0x40}, {0x8, 0x08}, {0x0, 0x00}};
  for (const auto& [request, led] : cases) {
    SCOPED_TRACE(request);
    u64 handle;
    {
      OS_global_lock_guard g;
      handle = pal_device(3)->Path[pal_device(3)->ActivePath].Handle;
    }
    EXPECT_EQ(PALRoot[0].PALAdapterOps.SetDriveLED(0, handle, request), 0u);
    EXPECT_TRUE(eventually([&, led = led] { return hba().led(3) == led; }));
  }
  EXPECT_EQ(hba().refused_led_messages(), 0u);
}

// Hot-plug and external ports are kept out of partial and slumber, so that
// a drive coming or going is seen; other ports are left as they were.
TEST_F(Adapter, HotPlugPortsStayOutOfLowPowerStates) {
  zkhost::SimOptions o = ahci_machine();
  o.machine.ahci.ports[1].hot_plug = true;
  o.machine.ahci.ports[1].alpe = true;
  o.machine.ahci.ports[2].external = true;
  o.machine.ahci.ports[2].alpe = true;
  o.machine.ahci.ports[3].alpe = true;
  boot_and_scan(o);
  for (u32 p : {1u, 2u}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(port_register(p, AHCI_PxCMD) & AHCI_PxCMD_ALPE);
    EXPECT_EQ(port_register(p, AHCI_PxSCTL) & AHCI_SCTL_IPM_MASK, AHCI_SCTL_IPM_NO_PARTIAL_SLUMBER);
  }
  EXPECT_TRUE(port_register(3, AHCI_PxCMD) & AHCI_PxCMD_ALPE);
  EXPECT_EQ(port_register(3, AHCI_PxSCTL) & AHCI_SCTL_IPM_MASK, 0u);
}

// An ATAPI drive refuses IDENTIFY DEVICE with its signature: the port is
// marked ATAPI and from then on every CDB goes out as a PACKET command. A
// command the drive fails is followed by REQUEST SENSE, and completes as
// failed with that sense.
TEST_F(Adapter, AnAtapiDriveTakesPacketCommandsAndReportsItsSense) {
  zksim::DriveDesc cd;
  cd.port = 4;
  cd.optical = true;
  cd.size = 2048 * 64;
  zksim::DriveDesc empty;
  empty.port = 5;
  empty.optical = true;
  boot_and_scan(zkhost::SimOptions{[&] {
    zkhost::SimOptions o = ahci_machine();
    o.machine.drive_list = {disk(0), cd, empty};
    return o;
  }()});

  for (u32 p : {4u, 5u}) {
    SCOPED_TRACE(p);
    // Discovery's INQUIRY taught the port at start-up; forgotten, as by a
    // port that has not yet sent a command, the first command learns again.
    EXPECT_TRUE(port(p).PortFlags & AHCI_PORT_ATAPI);
    {
      OS_global_lock_guard g;
      port(p).PortFlags &= static_cast<u8>(~AHCI_PORT_ATAPI);
    }
    Bytes inquiry{0x12, 0, 0, 0, 36, 0};
    Command first = run_command(p, inquiry, 36);
    EXPECT_EQ(first.status(), 4);
    EXPECT_EQ(first.key(), 0x0B);  // aborted, the signature read
    release(first);
    EXPECT_TRUE(port(p).PortFlags & AHCI_PORT_ATAPI);
    Command again = run_command(p, inquiry, 36);
    EXPECT_EQ(again.status(), 0);
    EXPECT_EQ(again.buffer.ptr[0] & 0x1F, 5);  // a CD/DVD device
    release(again);
  }

  // A read of the disc moves its bytes.
  Bytes disc = pattern(2 * 2048, 3);
  ASSERT_TRUE(sim().machine().medium_on_port(4)->write(10, 2, disc.data()).ok);
  Command read = run_command(4, Bytes{0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 2 * 2048);
  EXPECT_EQ(read.status(), 0);
  EXPECT_EQ(Bytes(read.buffer.ptr, read.buffer.ptr + 4096), disc);
  release(read);

  // Without a disc: NOT READY, MEDIUM NOT PRESENT, from the REQUEST SENSE.
  Command tur = run_command(5, Bytes{0, 0, 0, 0, 0, 0});
  EXPECT_EQ(tur.status(), 4);
  EXPECT_EQ(tur.error(), 4);
  EXPECT_EQ(tur.scsi(), 1);
  EXPECT_EQ(tur.sense()[0] & 0x7F, 0x70);
  EXPECT_EQ(tur.key(), 0x02);
  EXPECT_EQ(tur.asc(), 0x3A);
  release(tur);
  EXPECT_EQ(port(5).State.ulAhciPortFlags, 0u);
  Command inq = run_command(5, Bytes{0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(inq.status(), 0);
  release(inq);
  OS_global_lock_guard g;
  EXPECT_EQ(FreeAHCICommandListIndex, AHCI_COMMAND_RECORDS);
}

}  // namespace
}  // namespace ahcitest
