#pragma once

#include <string>

namespace mirt::daemon {

// Scope of the PID file: on entry it makes sure no other instance runs and writes the process
// id; on leaving, however that happens, it removes the file.
class PidFile {
 public:
  explicit PidFile(std::string path);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  std::string path_;
};

}  // namespace mirt::daemon
