// A real boot loader: GRUB network-boots under QEMU (software emulation, OVMF firmware) from the
// daemon's TFTP tree, served by QEMU's user-mode network. GRUB loads the depot menu the daemon
// rendered, chains to the client's own file (by system UUID, else by MAC address), and the daemon
// reports the read and deletes the client's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/system/peer_process_test_support.h"
#include "common/utils/execute.h"
#include "tests/e2e/boot_rig.h"
#include "tests/e2e/http_server.h"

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

// The demo's two pending clients: one the service knows by its system UUID, one by its MAC
// address only.
const Machine kByUuid = {"pc1.demo.test",
                         "4c4c4544-0042-3510-8052-b4c04f4e3032",
                         "00:11:22:aa:bb:cc",
                         {"4c4c4544-0042-3510-8052-b4c04f4e3032.cfg", "00-11-22-aa-bb-cc.cfg"}};
const Machine kByMacOnly = {"pc2.demo.test",
                            "5e3a9f2c-6b1d-4e0a-9c47-00112233aadd",
                            "00:11:22:aa:bb:dd",
                            {"00-11-22-aa-bb-dd.cfg"}};

// Where the guest finds the HTTP server, and the program QEMU runs for each of the guest's
// connections to it: its standard input and output are the connection, which it carries to
// nginx on the loopback port given as its argument.
constexpr const char* kHttpServer = "10.0.2.100";
constexpr const char* kBridge = R"(
import os, selectors, socket, sys
server = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
events = selectors.DefaultSelector()
events.register(0, selectors.EVENT_READ)
events.register(server, selectors.EVENT_READ)
while True:
    for key, _ in events.select():
        if key.fileobj == 0:
            data = os.read(0, 65536)
            if not data:
                events.unregister(0)
                server.shutdown(socket.SHUT_WR)
            else:
                server.sendall(data)
        else:
            data = server.recv(65536)
            if not data:
                sys.exit(0)
            while data:
                data = data[os.write(1, data):]
)";

// QEMU under `timeout`, with the firmware's serial console in a file. Stopped in the destructor;
// should this process die first, `timeout` is told (and passes it on to QEMU).
std::unique_ptr<system::testing::PeerProcess> start_qemu(const std::vector<std::string>& qemu_args,
                                                         const std::string& output_file) {
  std::vector<std::string> args = {"/usr/bin/timeout", std::to_string(kQemuHardLimitSeconds),
                                   kQemu};
  args.insert(args.end(), qemu_args.begin(), qemu_args.end());
  return std::make_unique<system::testing::PeerProcess>(
      std::move(args), system::testing::PeerProcess::Options{.output_file = output_file});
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

  // A machine booting: QEMU, its serial console and its own output.
  struct Guest {
    const Machine& machine;
    std::string console_file;
    std::string output_file;
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<system::testing::PeerProcess> qemu;
    std::string console() const { return slurp_file(console_file); }
  };

  // Starts the machine's network boot: the firmware fetches `bootfile` over TFTP from QEMU's
  // user network; `netdev` adds to that network's options.
  std::unique_ptr<Guest> launch(const Machine& machine, const std::string& bootfile = core_efi(),
                                const std::string& netdev = "") {
    for (const auto& file : machine.files) EXPECT_TRUE(fs::exists(pxe_file(file))) << file;
    std::string name = machine.client;
    auto guest = std::make_unique<Guest>(Guest{machine, rig_->path("/var/log/" + name + ".serial"),
                                               rig_->path("/var/log/" + name + ".qemu"),
                                               std::chrono::steady_clock::now(), nullptr});
    guest->qemu = start_qemu(
        {"-nodefaults", "-machine", "q35,accel=tcg", "-m", "256", "-display", "none", "-serial",
         "file:" + guest->console_file, "-bios", kOvmf, "-netdev",
         // Restricted: QEMU's own DHCP and TFTP answer, nothing the guest sends leaves.
         "user,id=n0,restrict=on,tftp=" + rig_->tftp_root() + ",bootfile=" + bootfile + netdev,
         "-device",
         // No option ROM: the firmware's own network boot is quicker than iPXE's.
         std::string("virtio-net-pci,netdev=n0,romfile=,mac=") + machine.mac, "-uuid", machine.uuid,
         "-no-reboot"},
        guest->output_file);
    return guest;
  }

  // Waits until GRUB boots the client's entry.
  void wait_booted(const Guest& guest) {
    // GRUB shows the depot menu only when it found no file of the client.
    BootRig::eventually(
        [&] {
          std::string text = guest.console();
          return guest.qemu->ended() || text.find(kBootingDemoProduct) != std::string::npos ||
                 text.find(kDepotMenuEntry) != std::string::npos;
        },
        75s);
    auto boot_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - guest.started);
    const std::string text = guest.console();
    ASSERT_NE(text.find(kBootingDemoProduct), std::string::npos)
        << guest.machine.client << ": "
        << (text.find(kDepotMenuEntry) != std::string::npos
                ? "GRUB found no file of the client and showed the depot menu\n"
                : "")
        << "QEMU output:\n"
        << slurp_file(guest.output_file) << "\nserial console:\n"
        << text << "\ndaemon log:\n"
        << log();
    std::cout << "GRUB booted the entry of " << guest.machine.client << " " << boot_time.count()
              << " ms after QEMU started\n";
  }

  // The daemon saw each machine's read, reported it once and deleted the client's files.
  void expect_reported_once(const std::vector<const Machine*>& machines) {
    ASSERT_TRUE(BootRig::eventually([&] {
      for (const Machine* machine : machines) {
        for (const auto& file : machine->files) {
          if (fs::exists(pxe_file(file))) return false;
        }
      }
      return rig_->calls_of("productOnClient_updateObjects").size() >= machines.size();
    })) << log();
    // Whatever GRUB does next, it reads no other file of the client.
    std::this_thread::sleep_for(200ms);
    auto updates = rig_->calls_of("productOnClient_updateObjects");
    ASSERT_EQ(updates.size(), machines.size());
    std::string status = rig_->ask("status");
    for (const Machine* machine : machines) {
      EXPECT_NE(log().find("Config file '" + pxe_file(machine->files.front()) + "' was accessed"),
                std::string::npos)
          << log();
      int reported = 0;
      for (const auto& update : updates) {
        std::string params = update["params"].dump();
        if (params.find(machine->client) == std::string::npos) continue;
        ++reported;
        EXPECT_NE(params.find("pxe boot configuration read"), std::string::npos) << params;
      }
      EXPECT_EQ(reported, 1) << machine->client;
      EXPECT_EQ(status.find(machine->client), std::string::npos) << status;
    }
  }

  // Boots the machine until GRUB boots the client's entry; the daemon sees the read, reports it
  // once and deletes the client's files.
  void boot(const Machine& machine) {
    rig_->standin().clear_calls();
    auto guest = launch(machine);
    ASSERT_NO_FATAL_FAILURE(wait_booted(*guest));
    expect_reported_once({&machine});
  }

  std::unique_ptr<BootRig> rig_;
};

TEST_F(GrubBootTest, DepotMenuChainsToTheClientsFileBySystemUuid) {
  ASSERT_NO_FATAL_FAILURE(boot(kByUuid));
  // The other pending client's file is left alone.
  EXPECT_TRUE(fs::exists(pxe_file("00-11-22-aa-bb-dd.cfg")));
}

// GRUB's configfile succeeds for a missing file too: the depot menu must try the MAC file
// whatever became of the UUID one.
TEST_F(GrubBootTest, DepotMenuChainsToTheClientsFileByMacWhenItsUuidHasNone) { boot(kByMacOnly); }

TEST_F(GrubBootTest, TwoMachinesBootingAtOnceFromOneTreeAreEachReportedOnce) {
  rig_->standin().clear_calls();
  auto by_uuid = launch(kByUuid);
  auto by_mac = launch(kByMacOnly);
  ASSERT_NO_FATAL_FAILURE(wait_booted(*by_uuid));
  ASSERT_NO_FATAL_FAILURE(wait_booted(*by_mac));
  expect_reported_once({&kByUuid, &kByMacOnly});
}

// HTTP boot: the firmware still fetches GRUB over TFTP, but GRUB's prefix is on nginx, so the
// depot menu and the client's file come over HTTP. QEMU hands each connection to the guest
// address to a bridge to nginx's loopback port; nothing else leaves the restricted network.
TEST_F(GrubBootTest, AConfigurationFetchedOverHttpFromNginxCountsOnce) {
  if (std::string why = nginx_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // nginx's workers read the tree as www-data.
  fs::permissions(rig_->path("/"), fs::perms(0755));
  NginxServer nginx(rig_->tftp_root());
  const std::string http_core = "mirt/http/core.efi";
  fs::create_directories(rig_->tftp_root() + "/mirt/http");
  auto made =
      mirt::utils::run_process({"grub-mkimage", "-O", "x86_64-efi", "-d", kGrubEfiModules, "-o",
                                rig_->tftp_root() + "/" + http_core, "-p",
                                std::string("(http,") + kHttpServer + ")/" + kGrubSubdir, "efinet",
                                "http", "normal", "configfile", "regexp", "smbios", "echo", "test"},
                               {.timeout = 60.0});
  ASSERT_EQ(made.returncode, 0) << made.output();
  const std::string bridge = rig_->path("/http-bridge.py");
  std::ofstream(bridge) << kBridge;

  rig_->standin().clear_calls();
  auto guest = launch(kByUuid, http_core,
                      std::string(",guestfwd=tcp:") + kHttpServer + ":80-cmd:/usr/bin/python3 " +
                          bridge + " " + std::to_string(nginx.port()));
  ASSERT_NO_FATAL_FAILURE(wait_booted(*guest)) << nginx.error_log();
  expect_reported_once({&kByUuid});
  std::string served = nginx.access_log();
  EXPECT_NE(served.find("GET /mirt/cfg/grub.cfg "), std::string::npos) << served;
  EXPECT_NE(served.find("GET /" + std::string(kGrubSubdir) + "/" + kByUuid.files.front() + " "),
            std::string::npos)
      << served;
}

}  // namespace
}  // namespace mirt::e2e
