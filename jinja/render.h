#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jinja/ast.h"
#include "jinja/value.h"

namespace mirt::jinja {

struct RenderLimits {
  size_t max_stack = 512 * 1024;         // bytes of native stack a render may use
  size_t max_output = 256u << 20;        // bytes of rendered text
  uint64_t max_iterations = UINT64_MAX;  // loop iterations in all
  size_t max_range = 10'000'000;         // items of one range()
};

struct Scope {
  std::shared_ptr<Scope> parent;
  std::vector<std::pair<int, Value>> vars;
  void set(int id, Value v) {
    for (auto& [k, val] : vars) {
      if (k == id) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(id, std::move(v));
  }
};

// One render of a program: the scope chain, the output buffer and the limits.
class Renderer {
 public:
  Renderer(const Program& program, const Vars* vars, const Dict* dict, const RenderLimits& limits);
  ~Renderer();
  void render(std::string& out);

  Value lookup(int id, const std::string& name);
  void assign(const Target& target, const Value& value);
  void exec_body(const Body& body);
  // Runs body with output captured into a string.
  std::string capture(const Body& body);
  void guard() const {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (stack_base_ - here > limits_.max_stack) stack_exceeded();
  }
  void count_iteration();
  void check_output() const;
  Value wrap_text(std::string s) const {
    return autoescape ? Value::markup(std::move(s)) : Value(std::move(s));
  }
  const RenderLimits& limits() const { return limits_; }
  int current_line = 0;

  std::string* out = nullptr;
  std::shared_ptr<Scope> scope;
  std::shared_ptr<Scope> root;
  bool autoescape = false;
  std::shared_ptr<bool> alive;

 private:
  [[noreturn]] void stack_exceeded() const;
  Value global(int id, const std::string& name);
  const Program& program_;
  const Vars* vars_;
  const Dict* dict_;
  RenderLimits limits_;
  uintptr_t stack_base_ = 0;
  uint64_t iterations_ = 0;
  std::vector<uint8_t> global_state_;
  std::vector<Value> globals_;
};

}  // namespace mirt::jinja
