#include "common/client/messagebus_seam.h"

#include <stdexcept>

#include "common/sync/mutex.h"

namespace mirt::client {
namespace {

// The process-wide factory; made on first use, so that static initialisers may install one.
struct FactorySlot {
  mirt::Mutex mutex;
  MessagebusFactory factory GUARDED_BY(mutex);
};
FactorySlot& slot() {
  static FactorySlot installed;
  return installed;
}

// Until a messagebus client is installed, the bus refuses to connect.
class UnavailableMessagebus : public MessagebusConnection {
 public:
  void connect() override { throw std::runtime_error("No messagebus client in this program"); }
  void disconnect() override {}
  void restart() override {}
  bool connected() const override { return false; }
  void stop(double) override {}
};

}  // namespace

void set_messagebus_factory(MessagebusFactory factory) {
  FactorySlot& installed = slot();
  mirt::MutexLock lock(installed.mutex);
  installed.factory = std::move(factory);
}

std::unique_ptr<MessagebusConnection> make_messagebus(ServiceClient& client,
                                                      MessagebusFactory factory) {
  if (!factory) {
    FactorySlot& installed = slot();
    mirt::MutexLock lock(installed.mutex);
    factory = installed.factory;
  }
  std::unique_ptr<MessagebusConnection> messagebus = factory ? factory(client) : nullptr;
  if (!messagebus) messagebus = std::make_unique<UnavailableMessagebus>();
  return messagebus;
}

}  // namespace mirt::client
