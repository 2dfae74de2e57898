#include "common/utils/thread.h"

#include <pthread.h>

namespace mirt {

void Thread::set_current_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace mirt
