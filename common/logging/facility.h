#pragma once
// Process-wide state of the logging facility shared by its translation units.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/logging/handler.h"
#include "common/logging/logger.h"

namespace mirt::logging::detail {

struct Attachment {
  std::string logger_name;
  std::vector<std::shared_ptr<Handler>> handlers;
};
// Immutable snapshot: records being written keep the one they started with while
// configuration publishes a new one.
using HandlerTable = std::vector<Attachment>;

std::shared_ptr<const HandlerTable> handler_table();
// Copies the table, applies change and publishes the copy; changes are serialised.
void modify_handler_table(const std::function<void(HandlerTable&)>& change);

// Root first, then the named loggers in the order they were created.
std::vector<Logger*> all_loggers();
Logger& root_logger();
// Recomputes every logger's effective threshold after a level changed.
void update_effective_levels();
void clear_context_names();

// Installs the start-up default once (one stderr handler at WARNING).
void ensure_started();
// The start-up configuration itself; defined with logging_config.
void install_default_configuration();

}  // namespace mirt::logging::detail
