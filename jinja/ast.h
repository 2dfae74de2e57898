#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace mirt::jinja {

class Renderer;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  explicit Node(int l) : line(l) {}
  virtual ~Node() = default;
  int line;
};

struct Expr : Node {
  using Node::Node;
  virtual Value eval(Renderer& r) const = 0;
  // The value borrowed where it already lives (a scope, the context, the template), else
  // computed into scratch. Valid until the next impure evaluation or any assignment.
  virtual const Value& ref(Renderer& r, Value& scratch) const {
    scratch = eval(r);
    return scratch;
  }
  // Python truth of the value, without making the value where that can be avoided.
  virtual bool truth(Renderer& r) const;
  virtual bool is_const() const { return false; }
  // No side effects: values borrowed before it stay valid across its evaluation.
  virtual bool is_pure() const { return false; }
};

struct TextStmt;
struct Stmt : Node {
  using Node::Node;
  virtual void exec(Renderer& r) const = 0;
  // Template text, the most common statement, is written without a virtual call.
  const TextStmt* as_text = nullptr;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Kwarg {
  std::string name;
  ExprPtr value;
};

struct Args {
  std::vector<ExprPtr> positional;
  std::vector<Kwarg> named;
  ExprPtr star;       // *args
  ExprPtr star_star;  // **kwargs
  // Set by the parser once the arguments are complete.
  bool pure = true;
  // Constant arguments of a builtin filter or test, made once: builtins only read them.
  std::unique_ptr<CallArgs> fixed;
  bool compute_pure() const;
};

// Evaluates the arguments of a call, appended to out.
void eval_args(Renderer& r, const Args& given, CallArgs& out);

// Builtin filter and test signatures.
using FilterFn = Value (*)(Renderer& r, const Value& subject, const CallArgs& args);
using TestFn = bool (*)(Renderer& r, const Value& subject, const CallArgs& args);
FilterFn find_filter(std::string_view name);
// The filter's result depends only on its text subject, its arguments and the escaping mode.
bool is_text_function(std::string_view name);
TestFn find_test(std::string_view name);

struct Const : Expr {
  Const(int l, Value v) : Expr(l), value(std::move(v)) {}
  Value eval(Renderer&) const override { return value; }
  const Value& ref(Renderer&, Value&) const override { return value; }
  bool truth(Renderer&) const override { return value.truth(); }
  bool is_const() const override { return true; }
  bool is_pure() const override { return true; }
  Value value;
};

struct Name : Expr {
  Name(int l, int i, std::string n, const uint8_t* b)
      : Expr(l), id(i), name(std::move(n)), bound(b) {}
  Value eval(Renderer& r) const override;
  const Value& ref(Renderer& r, Value& scratch) const override;
  bool truth(Renderer& r) const override;
  bool is_pure() const override { return true; }
  // The value when the innermost scope holds it, the common case; else null.
  inline const Value* innermost(const Renderer& r) const;
  int id;
  std::string name;
  const uint8_t* bound;                  // some statement assigns the name: it may be in a scope
  mutable std::atomic<uint8_t> slot{0};  // where the innermost scope held the name last time
  mutable std::atomic<uint8_t> outer_slot{0};  // the same for the scope around it
};

struct ListExpr : Expr {
  ListExpr(int l, bool t) : Expr(l), tuple(t) {}
  Value eval(Renderer& r) const override;
  bool tuple;
  std::vector<ExprPtr> items;
};

struct DictExpr : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

uint8_t method_mask(std::string_view name);
// Number of a member that engine objects read without comparing names (loop fields), or 0.
int member_code(std::string_view name);

struct Getattr : Expr {
  Getattr(int l, ExprPtr o, std::string n)
      : Expr(l),
        obj(std::move(o)),
        name(std::move(n)),
        methods(method_mask(name)),
        member(static_cast<uint8_t>(member_code(name))),
        key(name.size() <= 16 ? Value(std::string_view(name)) : Value()),
        obj_name(dynamic_cast<const Name*>(obj.get())) {}
  Value eval(Renderer& r) const override;
  const Value& ref(Renderer& r, Value& scratch) const override;
  bool truth(Renderer& r) const override;
  [[gnu::noinline]] const Value& ref_slow(Renderer& r, Value& scratch) const;
  // The item that `x.name` reads from the mapping o when name is no method of it, or null.
  [[gnu::always_inline]] const Value* item_of(const Value& o) const {
    if ((methods & kDictMethod) || !key.is_string()) return nullptr;
    return o.as_dict().find_short(key, hint);
  }
  bool is_pure() const override { return obj->is_pure(); }
  ExprPtr obj;
  std::string name;
  uint8_t methods;                        // builtin types for which name is a method
  uint8_t member;                         // member_code(name)
  mutable std::atomic<uint32_t> hint{0};  // entry index of name in the last mapping read
  Value key;                              // name as a value when it is short text
  const Name* obj_name;                   // obj, when it is a name
};

struct SliceExpr : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  ExprPtr start, stop, step;
};

struct Getitem : Expr {
  Getitem(int l, ExprPtr o, ExprPtr k) : Expr(l), obj(std::move(o)), key(std::move(k)) {}
  Value eval(Renderer& r) const override;
  ExprPtr obj, key;
};

struct Call : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  ExprPtr callee;
  Args args;
};

struct FilterExpr : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  const Value& ref(Renderer& r, Value& scratch) const override;
  Value apply(Renderer& r, const Value& subject) const;
  ExprPtr subject;  // null inside filter blocks and `set ... |` captures
  std::string name;
  FilterFn fn = nullptr;
  Args args;
  std::unique_ptr<FilterExpr> next;  // chained filter of a filter block
  // Slot of the render's last result of this text filter with constant arguments, or -1:
  // loops apply such filters to the same text over and over.
  int memo = -1;
  // `x|map('string')|join(...)`: join makes the string form of each item itself, so a list x
  // is joined without the map.
  bool joins_strings = false;
};

struct TestExpr : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override { return Value(truth(r)); }
  bool truth(Renderer& r) const override;
  // The test with its argument list, out of line: the inline tests stay small.
  [[gnu::noinline]] bool run_test(Renderer& r, const Value& subject) const;
  ExprPtr subject;
  std::string name;
  TestFn fn = nullptr;
  Args args;
  uint8_t quick = 0;      // a test decided inline, without an argument list
  uint16_t types = 0;     // a quick test true for exactly the value types of these bits
  int8_t same_bool = -1;  // `sameas true` (1) or `sameas false` (0)
};
// The inline form of a test, or 0; and its verdict on a subject.
uint8_t quick_test(const TestExpr& t);
uint16_t quick_types(const TestExpr& t);
int8_t quick_same_bool(const TestExpr& t);
bool run_quick_test(const TestExpr& t, const Value& subject);

enum class UnaryOp { kNeg, kPos, kNot };
struct Unary : Expr {
  Unary(int l, UnaryOp o, ExprPtr e) : Expr(l), op(o), operand(std::move(e)) {}
  Value eval(Renderer& r) const override;
  bool truth(Renderer& r) const override;
  UnaryOp op;
  ExprPtr operand;
};

enum class BinOp { kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow, kConcat, kAnd, kOr };
struct Binary : Expr {
  Binary(int l, BinOp o, ExprPtr a, ExprPtr b)
      : Expr(l), op(o), left(std::move(a)), right(std::move(b)) {}
  Value eval(Renderer& r) const override;
  bool truth(Renderer& r) const override;
  BinOp op;
  ExprPtr left, right;
};

enum class CmpOp { kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn };
struct Compare : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override { return Value(truth(r)); }
  bool truth(Renderer& r) const override;
  ExprPtr first;
  std::vector<std::pair<CmpOp, ExprPtr>> rest;
  bool single = false;  // one comparison, whose right side has no side effects
};

struct CondExpr : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  const Value& ref(Renderer& r, Value& scratch) const override;
  ExprPtr test, then, otherwise;  // otherwise may be null
};

// Assignment targets: a name, `ns.attr`, or a tuple of targets.
struct Target {
  int id = -1;
  std::string name;
  std::string attr;  // namespace attribute when not empty
  std::vector<Target> items;
  bool is_tuple = false;
  int line = 0;
};

struct TextStmt : Stmt {
  TextStmt(int l, std::string t) : Stmt(l), size(t.size()), padded(std::move(t)) {
    padded.append(16, '\0');
    as_text = this;
  }
  void exec(Renderer& r) const override;
  size_t size;
  std::string padded;  // the text and 16 bytes more, so that it is copied in blocks of 16
};

struct Call;
struct OutputStmt : Stmt {
  OutputStmt(int l, ExprPtr e);
  void exec(Renderer& r) const override;
  [[gnu::noinline]] void exec_call(Renderer& r) const;
  ExprPtr expr;
  const Call* call = nullptr;  // `{{ f(...) }}`: a macro writes straight to the output
  bool callee_is_name = false;
  bool positional_only = false;  // the call passes positional arguments only
};

// `{{ x.key }}`, the most common output: a mapping's text is written without further calls.
struct AttrOutputStmt : OutputStmt {
  AttrOutputStmt(int l, ExprPtr e) : OutputStmt(l, std::move(e)) {}
  void exec(Renderer& r) const override;
};

// `{{ x|join(sep) }}`, also after map('string'): the items of a list go straight to the output.
struct JoinOutputStmt : OutputStmt {
  JoinOutputStmt(int l, ExprPtr e, const Expr* joined, std::string_view separator)
      : OutputStmt(l, std::move(e)), list(joined), sep(separator) {}
  void exec(Renderer& r) const override;
  const Expr* list;  // x
  std::string sep;
};

struct IfStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};

struct ForStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  void run(Renderer& r, std::vector<Value>&& items, int depth, const Value* dict = nullptr) const;
  // The iterations over items; owned is items when the loop owns the list, null when they
  // belong to held, a list the loop only reads. dict: the mapping whose keys these are, and its
  // size when the loop began.
  void iterate_items(Renderer& r, const std::vector<Value>& items, std::vector<Value>* owned,
                     const Value* held, int depth, const Value* dict, size_t dict_size) const;
  void walk_dict(Renderer& r, const Value& dict, int view) const;
  void run_otherwise(Renderer& r) const;
  Target target;
  ExprPtr iter;
  ExprPtr filter;
  Body body, otherwise;
  bool recursive = false;
  bool uses_loop = true;   // the body reads `loop`
  bool body_calls = true;  // the body calls a function or macro, which may change lists
  int loop_id = -1;
  // `x.keys()`, `x.values()`, `x.items()` with a pure x: a dict is walked in place.
  const Getattr* view_of = nullptr;
  int view = 0;              // kKeys, kValues, kItems
  bool pair_target = false;  // the target is a pair of targets
  bool fresh_pair = false;   // ... of two distinct plain names
  static constexpr int kKeys = 1, kValues = 2, kItems = 3;
};

struct SetStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  Target target;
  ExprPtr value;
  // block form
  bool block = false;
  std::unique_ptr<FilterExpr> filter;
  Body body;
};

struct MacroDef {
  std::string name;
  std::vector<std::pair<int, std::string>> params;  // name id, name
  std::vector<ExprPtr> defaults;                    // for the last params
  Body body;
  bool uses_varargs = false, uses_kwargs = false, uses_caller = false;
  int varargs_id = -1, kwargs_id = -1, caller_id = -1;
  int line = 0;
};

struct MacroStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  int id = -1;
  MacroDef def;
};

struct CallBlockStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  std::unique_ptr<Call> call;
  MacroDef caller;
};

struct WithStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  std::vector<Target> targets;
  std::vector<ExprPtr> values;
  Body body;
};

struct FilterBlockStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  std::unique_ptr<FilterExpr> filter;
  Body body;
};

struct BlockStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  std::string name;
  bool scoped = false;
  Body body;
};

struct AutoescapeStmt : Stmt {
  using Stmt::Stmt;
  void exec(Renderer& r) const override;
  ExprPtr value;
  Body body;
};

// Tags that need a template loader (extends, include, import): they fail when reached.
struct FailStmt : Stmt {
  FailStmt(int l, std::string m) : Stmt(l), message(std::move(m)) {}
  void exec(Renderer& r) const override;
  std::string message;
};

struct Program {
  Body body;
  std::vector<std::string> names;  // interned variable names, by id
  // By id: some statement assigns the name. Names keep the address of their flag, which the
  // parser may set after it made the name: a deque never moves its elements.
  std::deque<uint8_t> bound;
  bool has_extends = false;
  int memo_sites = 0;  // filters whose last result a render keeps
  // Size of the last output, reserved up front so that the output grows without copies.
  mutable std::atomic<size_t> output_hint{0};
};

}  // namespace mirt::jinja
