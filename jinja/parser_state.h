#pragma once

// The template parser's state, shared by its two halves: parser.cc reads statements, and
// parse_expr.cc reads the expressions inside them. Private to the engine; parse() (parser.h) is
// the entry. One Parser reads one token list on one thread and is then dropped; the Program it
// built is what it hands back.

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jinja/ast.h"
#include "jinja/error.h"
#include "jinja/lexer.h"

namespace mirt::jinja {

inline constexpr int kMaxNesting = 200;

inline std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::kData:
      return "template data";
    case Tok::kVariableBegin:
      return "begin of print statement";
    case Tok::kVariableEnd:
      return "end of print statement";
    case Tok::kBlockBegin:
      return "begin of statement block";
    case Tok::kBlockEnd:
      return "end of statement block";
    case Tok::kEof:
      return "end of template";
    case Tok::kString:
      return "string";
    case Tok::kInteger:
      return "integer";
    case Tok::kFloat:
      return "float";
    default:
      return t.value;
  }
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  std::unique_ptr<Program> run() {
    program_ = std::make_unique<Program>();
    program_->body = subparse({});
    return std::move(program_);
  }

 private:
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.fail("template nesting too deep");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };
  struct Soft {
    Soft(Parser& p, bool soft) : p_(p), saved_(p.soft_) { p_.soft_ = soft; }
    ~Soft() { p_.soft_ = saved_; }
    Parser& p_;
    bool saved_;
  };

  [[noreturn]] void fail(const std::string& msg, int line = -1) {
    throw TemplateSyntaxError(msg, line < 0 ? cur().line : line);
  }

  const Token& cur() const { return toks_[pos_]; }
  const Token& look() const { return toks_[std::min(pos_ + 1, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool is_op(const char* op) const { return cur().type == Tok::kOperator && cur().value == op; }
  bool is_name(const char* n) const { return cur().type == Tok::kName && cur().value == n; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  void expect_op(const char* op) {
    if (!is_op(op)) fail(std::string("expected token '") + op + "', got '" + describe(cur()) + "'");
    next();
  }
  const Token& expect(Tok type, const char* what) {
    if (cur().type != type)
      fail(std::string("expected token '") + what + "', got '" + describe(cur()) + "'");
    return next();
  }
  void expect_name(const char* n) {
    if (!is_name(n))
      fail(std::string("expected token 'name:") + n + "', got '" + describe(cur()) + "'");
    next();
  }

  int intern(const std::string& name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    int id = static_cast<int>(program_->names.size());
    program_->names.push_back(name);
    program_->bound.push_back(0);
    ids_.emplace(name, id);
    return id;
  }
  // A name that some statement assigns; names no statement assigns are read from the context.
  int bind(const std::string& name) {
    int id = intern(name);
    program_->bound[static_cast<size_t>(id)] = 1;
    return id;
  }

  // Statements (parser.cc).
  bool at_end_tag(std::initializer_list<const char*> ends) const;
  Body subparse(std::initializer_list<const char*> ends);
  Body parse_statements(std::initializer_list<const char*> ends, bool drop_needle);
  void parse_statement(Body& out);
  StmtPtr parse_for();
  StmtPtr parse_if();
  StmtPtr parse_set();
  void parse_signature(MacroDef& def);
  void finish_macro(MacroDef& def);
  StmtPtr parse_macro();
  StmtPtr parse_call_block();
  StmtPtr parse_with();
  StmtPtr parse_filter_block();
  StmtPtr parse_block();
  StmtPtr parse_autoescape();
  Target parse_assign_target(bool with_tuple, bool name_only,
                             std::initializer_list<const char*> extra_end, bool with_namespace);
  void to_target(const Expr& e, Target& t);

  // Expressions (parse_expr.cc).
  bool is_tuple_end(std::initializer_list<const char*> extra) const;
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<const char*> extra,
                      bool explicit_parens);
  ExprPtr parse_expression(bool with_condexpr);
  ExprPtr parse_condexpr();
  ExprPtr parse_or();
  ExprPtr parse_and();
  ExprPtr parse_not();
  ExprPtr parse_compare();
  // Long operator chains build deep trees without recursion; bound them too.
  void check_chain();
  ExprPtr parse_math1();
  ExprPtr parse_concat();
  ExprPtr parse_math2();
  ExprPtr parse_pow();
  ExprPtr parse_unary(bool with_filter);
  ExprPtr parse_primary();
  ExprPtr parse_list();
  ExprPtr parse_dict();
  ExprPtr parse_postfix(ExprPtr node);
  ExprPtr parse_filter_expr(ExprPtr node);
  ExprPtr parse_subscript(ExprPtr node);
  ExprPtr parse_subscribed();
  void parse_call_args(Args& args);
  ExprPtr parse_call(ExprPtr node);
  std::string dotted_name();
  static bool constant_args(const Args& a);
  static void fix_args(Args& a);
  std::unique_ptr<FilterExpr> make_filter(ExprPtr subject);
  // The output statement for e, of a kind made for its shape.
  static StmtPtr make_output(int line, ExprPtr e);
  ExprPtr parse_filter(ExprPtr node);
  // `name(args)|other|...` as in filter blocks; each filter feeds the next.
  std::unique_ptr<FilterExpr> parse_filter_chain(bool start_inline);
  ExprPtr parse_test(ExprPtr node);

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  int chain_ = 0;
  int loop_names_ = 0;  // `loop` read so far: loops whose body never reads it need no loop object
  int calls_ = 0;       // calls so far: a loop whose body calls nothing cannot change its list
  bool soft_ = false;
  std::unique_ptr<Program> program_;
  std::unordered_map<std::string, int> ids_;
  std::vector<MacroDef*> macros_;
  std::unordered_set<std::string> block_names_;
};

}  // namespace mirt::jinja
