// A real boot loader: GRUB network-boots under QEMU (software emulation, OVMF firmware) from the
// daemon's TFTP tree, served by QEMU's user-mode network. GRUB loads the depot menu the daemon
// rendered, chains to the client's own file (by system UUID, else by MAC address), and the daemon
// reports the read and deletes the client's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/system/peer_process_test_support.h"
#include "common/utils/execute.h"
#include "tests/e2e/boot_rig.h"

namespace mirt::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kOvmf = "/usr/share/ovmf/OVMF.fd";
constexpr const char* kGrubEfiModules = "/usr/lib/grub/x86_64-efi";
// GRUB's netboot image looks for its grub.cfg in the directory it was made for: the one the
// daemon writes the depot menu (GRUB_CFG) and the clients' files into.
constexpr const char* kGrubSubdir = "mirt/cfg";
// What a QEMU run may take at most; the test gives up waiting for the boot well before.
constexpr int kQemuHardLimitSeconds = 90;

// What GRUB prints when it boots the default entry of the demo product's configuration.
constexpr const char* kBootingDemoProduct = "Booting `Demo network installation'";
// An entry of the depot menu.
constexpr const char* kDepotMenuEntry = "Boot from local disk";

// A machine that boots from the network, and what the depot has for it.
struct Machine {
  const char* client;
  const char* uuid;  // the machine's SMBIOS system UUID
  const char* mac;
  std::vector<std::string> files;  // the client's boot configuration files, the one read first
};

// QEMU under `timeout`, with the firmware's serial console in a file. Stopped in the destructor;
// should this process die first, `timeout` is told (and passes it on to QEMU).
system::testing::PeerProcess start_qemu(const std::vector<std::string>& qemu_args,
                                        const std::string& output_file) {
  std::vector<std::string> args = {"/usr/bin/timeout", std::to_string(kQemuHardLimitSeconds),
                                   kQemu};
  args.insert(args.end(), qemu_args.begin(), qemu_args.end());
  return system::testing::PeerProcess(std::move(args), {.output_file = output_file});
}

class GrubBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kQemu, X_OK) != 0) {
      GTEST_SKIP() << kQemu << " is missing (Debian package qemu-system-x86)";
    }
    ASSERT_TRUE(fs::exists(kOvmf)) << "OVMF firmware missing (Debian package ovmf)";
    rig_ = std::make_unique<BootRig>();
    // GRUB's EFI netboot image and its modules, beside the files the daemon writes.
    auto made =
        mirt::utils::run_process({"grub-mknetdir", "--net-directory=" + rig_->tftp_root(),
                                  std::string("--subdir=") + kGrubSubdir, "-d", kGrubEfiModules},
                                 {.timeout = 60.0});
    ASSERT_EQ(made.returncode, 0) << made.output();
    ASSERT_TRUE(fs::exists(rig_->tftp_root() + "/" + core_efi()));
    ASSERT_TRUE(rig_->start()) << rig_->daemon().err();
    // The host setup writes the depot menu, the start-up task the pending clients' files.
    ASSERT_TRUE(BootRig::eventually([&] {
      return log().find("Finished setting initial boot configurations") != std::string::npos;
    })) << log();
    ASSERT_TRUE(fs::exists(rig_->pxe_dir() + "/grub.cfg"));
  }

  static std::string core_efi() { return std::string(kGrubSubdir) + "/x86_64-efi/core.efi"; }
  std::string log() const { return slurp_file(rig_->log_file()); }
  std::string pxe_file(const std::string& name) const { return rig_->pxe_dir() + "/" + name; }

  // Boots the machine until GRUB boots the client's entry; the daemon sees the read, reports it
  // once and deletes the client's files.
  void boot(const Machine& machine) {
    for (const auto& file : machine.files) ASSERT_TRUE(fs::exists(pxe_file(file))) << file;
    rig_->standin().clear_calls();
    const std::string console_file = rig_->path("/var/log/qemu-serial.log");
    const std::string output_file = rig_->path("/var/log/qemu-output.log");
    auto started = std::chrono::steady_clock::now();
    auto qemu = start_qemu(
        {"-nodefaults", "-machine", "q35,accel=tcg", "-m", "256", "-display", "none", "-serial",
         "file:" + console_file, "-bios", kOvmf, "-netdev",
         // Restricted: QEMU's own DHCP and TFTP answer, nothing the guest sends leaves.
         "user,id=n0,restrict=on,tftp=" + rig_->tftp_root() + ",bootfile=" + core_efi(), "-device",
         // No option ROM: the firmware's own network boot is quicker than iPXE's.
         std::string("virtio-net-pci,netdev=n0,romfile=,mac=") + machine.mac, "-uuid", machine.uuid,
         "-no-reboot"},
        output_file);
    auto console = [&] { return slurp_file(console_file); };
    // GRUB shows the depot menu only when it found no file of the client.
    BootRig::eventually(
        [&] {
          std::string text = console();
          return qemu.ended() || text.find(kBootingDemoProduct) != std::string::npos ||
                 text.find(kDepotMenuEntry) != std::string::npos;
        },
        75s);
    auto boot_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string text = console();
    ASSERT_NE(text.find(kBootingDemoProduct), std::string::npos)
        << (text.find(kDepotMenuEntry) != std::string::npos
                ? "GRUB found no file of the client and showed the depot menu\n"
                : "")
        << "QEMU output:\n"
        << slurp_file(output_file) << "\nserial console:\n"
        << text << "\ndaemon log:\n"
        << log();
    std::cout << "GRUB booted the entry of " << machine.client << " " << boot_time.count()
              << " ms after QEMU started\n";

    ASSERT_TRUE(BootRig::eventually([&] {
      for (const auto& file : machine.files) {
        if (fs::exists(pxe_file(file))) return false;
      }
      return !rig_->calls_of("productOnClient_updateObjects").empty();
    })) << log();
    EXPECT_NE(log().find("Config file '" + pxe_file(machine.files.front()) + "' was accessed"),
              std::string::npos)
        << log();
    // Whatever GRUB does next, it reads no other file of the client.
    std::this_thread::sleep_for(200ms);
    auto updates = rig_->calls_of("productOnClient_updateObjects");
    ASSERT_EQ(updates.size(), 1u);
    std::string params = updates[0]["params"].dump();
    EXPECT_NE(params.find(machine.client), std::string::npos) << params;
    EXPECT_NE(params.find("pxe boot configuration read"), std::string::npos) << params;
    EXPECT_EQ(rig_->ask("status").find(machine.client), std::string::npos);
  }

  std::unique_ptr<BootRig> rig_;
};

TEST_F(GrubBootTest, DepotMenuChainsToTheClientsFileBySystemUuid) {
  ASSERT_NO_FATAL_FAILURE(
      boot({"pc1.demo.test",
            "4c4c4544-0042-3510-8052-b4c04f4e3032",
            "00:11:22:aa:bb:cc",
            {"4c4c4544-0042-3510-8052-b4c04f4e3032.cfg", "00-11-22-aa-bb-cc.cfg"}}));
  // The other pending client's file is left alone.
  EXPECT_TRUE(fs::exists(pxe_file("00-11-22-aa-bb-dd.cfg")));
}

// GRUB's configfile succeeds for a missing file too: the depot menu must try the MAC file
// whatever became of the UUID one.
TEST_F(GrubBootTest, DepotMenuChainsToTheClientsFileByMacWhenItsUuidHasNone) {
  // The service knows no UUID of this client.
  boot({"pc2.demo.test",
        "5e3a9f2c-6b1d-4e0a-9c47-00112233aadd",
        "00:11:22:aa:bb:dd",
        {"00-11-22-aa-bb-dd.cfg"}});
}

}  // namespace
}  // namespace mirt::e2e
