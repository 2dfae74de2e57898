#pragma once
// An observer of one ServiceClient's JSON-RPC calls: what a monitoring side counts and times.

#include <chrono>
#include <string_view>

namespace mirt::client {

class RpcObserver {
 public:
  enum class Outcome {
    kOk,
    kError,   // the service answered with an error
    kFailed,  // no usable answer: transport, time-out, authentication, decoding
  };
  virtual ~RpcObserver() = default;
  // Runs on the calling thread as the call ends, before its result or failure is handed back;
  // called from many threads at once, so it must be cheap.
  virtual void rpc_finished(std::string_view method, Outcome outcome,
                            std::chrono::nanoseconds took) noexcept = 0;
};

}  // namespace mirt::client
