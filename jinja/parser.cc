/*
 * Turns template text into a Program tree by recursive descent. The source is split into tokens
 * first, then a Parser walks them once, looking at most one token ahead. subparse gathers the
 * statements of a body and hands each tag to its parse function, which calls back into subparse
 * for nested bodies; expressions descend through one function per precedence level, from
 * conditional down to primary. On the way, names become numeric ids, filters and tests are looked
 * up, and nodes get flags about their shape. Any error leaves as a TemplateSyntaxError, so no
 * partial tree is returned.
 */
#include "jinja/parser.h"

#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "jinja/error.h"
#include "jinja/lexer.h"

namespace mirt::jinja {

namespace {

// Bounds the recursion counted by Depth; check_chain allows five times as much for chains built in
// a loop.
constexpr int kMaxNesting = 200;

// Wording of a token for error messages. Names and operators fall to the default case and show
// their own text, while literals show just their kind.
std::string describe(const Token& t) {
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

// State of one parse. The token vector is left unchanged after construction, so references
// returned by cur, look and next stay valid while pos_ moves on. The vector must hold at least one
// token, since cur reads toks_[pos_] unchecked.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // Good for one call, as it gives program_ away. The Program must exist before subparse starts
  // because intern writes into its tables. With no end tags given, the body runs to the end of the
  // template.
  std::unique_ptr<Program> run() {
    program_ = std::make_unique<Program>();
    program_->body = subparse({});
    return std::move(program_);
  }

 private:
  // Counts one level of recursion for as long as it is in scope. Functions that can recurse hold
  // one, so that deeply nested input ends in a syntax error instead of exhausting the stack.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.fail("template nesting too deep");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };
  // Sets soft_ for a scope and puts the former value back, also when scopes nest. While soft_ is
  // true, an unknown filter or test name is accepted and its node keeps a null fn; otherwise the
  // name is a syntax error.
  struct Soft {
    Soft(Parser& p, bool soft) : p_(p), saved_(p.soft_) { p_.soft_ = soft; }
    ~Soft() { p_.soft_ = saved_; }
    Parser& p_;
    bool saved_;
  };

  // A negative line means the line of the current token. Callers that have already read past the
  // culprit pass the line they saved.
  [[noreturn]] void fail(const std::string& msg, int line = -1) {
    throw TemplateSyntaxError(msg, line < 0 ? cur().line : line);
  }

  const Token& cur() const { return toks_[pos_]; }
  // At the last token there is nothing further to see, so this returns that same token.
  const Token& look() const { return toks_[std::min(pos_ + 1, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[pos_];
    // The last token is not passed: next keeps returning it, so reading on at the end stays within
    // the vector. Loops that skip tokens must therefore test for kEof themselves.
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

  // Gives each distinct name a dense id, the index of its entry in both names and bound, so the
  // two must grow together. Names a, b, a get the ids 0, 1, 0.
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

  // ---- statements ----

  bool at_end_tag(std::initializer_list<const char*> ends) const {
    if (cur().type != Tok::kName) return false;
    for (const char* e : ends)
      if (cur().value == e) return true;
    return false;
  }

  // Parses until one of the tags in ends. It returns with the block begin consumed and the current
  // token on the tag's name, so the caller can see which tag it was. With empty ends just kEof
  // stops it, and a stray `endif` goes to parse_statement, where it is an unknown tag.
  Body subparse(std::initializer_list<const char*> ends) {
    Depth depth(*this);
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::kData) {
        body.push_back(std::make_unique<TextStmt>(t.line, t.value));
        next();
      } else if (t.type == Tok::kVariableBegin) {
        next();
        // The chain budget starts afresh for each print statement and each block tag, so a long
        // template is not limited as a whole.
        chain_ = 0;
        int line = cur().line;
        auto e = parse_tuple(false, true, {}, false);
        expect(Tok::kVariableEnd, "end of print statement");
        body.push_back(make_output(line, std::move(e)));
      } else if (t.type == Tok::kBlockBegin) {
        next();
        if (ends.size() && at_end_tag(ends)) return body;
        chain_ = 0;
        parse_statement(body);
        expect(Tok::kBlockEnd, "end of statement block");
      } else if (t.type == Tok::kEof) {
        // Reaching the end is an error while a body is open; the message lists each tag that would
        // have closed it.
        if (ends.size()) {
          std::string msg =
              "Unexpected end of template. Jinja was looking for the following tags: ";
          bool first = true;
          for (const char* e : ends) {
            msg += first ? "'" : " or '";
            msg += e;
            msg += "'";
            first = false;
          }
          fail(msg + ".");
        }
        return body;
      } else {
        fail("unexpected '" + describe(t) + "'");
      }
    }
  }

  // Reads the rest of an opening tag, with an optional colon as in `{% if x: %}`, and then the
  // body. drop_needle consumes the name of the end tag; without it the caller reads that name to
  // choose between, say, `else` and `endfor`. The closing block end is left in both cases.
  Body parse_statements(std::initializer_list<const char*> ends, bool drop_needle) {
    skip_op(":");
    expect(Tok::kBlockEnd, "end of statement block");
    Body body = subparse(ends);
    if (cur().type == Tok::kEof) fail("unexpected end of template");
    if (drop_needle) next();
    return body;
  }

  // Appends to out instead of returning a node because `print` can yield several statements, one
  // for each expression between its commas.
  void parse_statement(Body& out) {
    const Token& t = cur();
    if (t.type != Tok::kName) fail("tag name expected");
    const std::string name = t.value;
    int line = t.line;
    if (name == "for") return out.push_back(parse_for());
    if (name == "if") return out.push_back(parse_if());
    if (name == "set") return out.push_back(parse_set());
    if (name == "macro") return out.push_back(parse_macro());
    if (name == "call") return out.push_back(parse_call_block());
    if (name == "with") return out.push_back(parse_with());
    if (name == "filter") return out.push_back(parse_filter_block());
    if (name == "block") return out.push_back(parse_block());
    if (name == "autoescape") return out.push_back(parse_autoescape());
    if (name == "print") {
      next();
      bool first = true;
      while (cur().type != Tok::kBlockEnd) {
        if (!first) expect_op(",");
        first = false;
        int l = cur().line;
        out.push_back(std::make_unique<OutputStmt>(l, parse_expression(true)));
      }
      return;
    }
    if (name == "extends" || name == "include" || name == "import" || name == "from") {
      next();
      if (name == "extends") program_->has_extends = true;
      // The first expression is still checked for syntax, and the rest of the tag, such as `import
      // a as b`, is skipped. The FailStmt carries the error in the tree, so the template itself
      // still parses.
      parse_expression(true);
      while (cur().type != Tok::kBlockEnd && cur().type != Tok::kEof) next();
      out.push_back(std::make_unique<FailStmt>(line, "no loader for this environment specified"));
      return;
    }
    std::string msg = "Encountered unknown tag '" + name + "'.";
    fail(msg, line);
  }

  // Parses `for target in iter if filter recursive`, the body and an optional `else`, then records
  // what the body does and what shapes the target and the iterable have.
  StmtPtr parse_for() {
    auto node = std::make_unique<ForStmt>(next().line);
    node->loop_id = bind("loop");
    Soft soft(*this, false);
    // The target is read as primaries, not full expressions; otherwise `x in xs` would be taken
    // for a comparison. Listing `in` as an end allows a trailing comma, as in `for a, in xs`.
    node->target = parse_assign_target(true, false, {"in"}, false);
    // Looks into nested tuples as well, so `for a, (b, loop) in xs` is refused too.
    std::function<bool(const Target&)> names_loop = [&](const Target& t) {
      if (t.is_tuple) return std::any_of(t.items.begin(), t.items.end(), names_loop);
      return t.attr.empty() && t.name == "loop";
    };
    if (names_loop(node->target)) fail("Can't assign to special loop variable in for-loop target");
    expect_name("in");
    // Conditional expressions are off here so that an `if` after the iterable is left to start the
    // loop filter.
    node->iter = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) node->filter = parse_expression(true);
    node->recursive = skip_name("recursive");
    // Taken after the header, so a `loop` or a call in the iterable or the filter does not count
    // for the body. The counters only grow, and a change means something was read in between.
    const int loop_names_before = loop_names_, calls_before = calls_;
    node->body = parse_statements({"endfor", "else"}, false);
    // Compared before the `else` part is parsed, so calls there do not count. uses_loop is set
    // after it and does include it. A `loop` read in an inner loop also marks the outer one.
    node->body_calls = calls_ != calls_before;
    // Consumes the tag name that parse_statements left. Anything but `endfor` can only be `else`,
    // whose body then runs to `endfor`.
    if (next().value != "endfor") node->otherwise = parse_statements({"endfor"}, true);
    node->uses_loop = node->recursive || loop_names_ != loop_names_before;
    const Target& t = node->target;
    node->pair_target = t.is_tuple && t.items.size() == 2;
    // Two plain names with different ids: true for `k, v`, false for `k, k`, for `(a, b), c` and
    // for any target that is not a pair.
    node->fresh_pair = node->pair_target && t.items[0].attr.empty() && !t.items[0].is_tuple &&
                       t.items[1].attr.empty() && !t.items[1].is_tuple &&
                       t.items[0].id != t.items[1].id;
    // Recognises `d.keys()`, `d.values()` and `d.items()` without arguments on a pure object.
    // view_of points into the tree owned by iter, so iter must stay in place as long as view_of is
    // used.
    if (auto* call = dynamic_cast<const Call*>(node->iter.get())) {
      auto* ga = dynamic_cast<const Getattr*>(call->callee.get());
      const Args& a = call->args;
      if (ga && ga->obj->is_pure() && a.positional.empty() && a.named.empty() && !a.star &&
          !a.star_star) {
        node->view = ga->name == "keys"     ? ForStmt::kKeys
                     : ga->name == "values" ? ForStmt::kValues
                     : ga->name == "items"  ? ForStmt::kItems
                                            : 0;
        if (node->view) node->view_of = ga;
      }
    }
    return node;
  }

  // Each turn parses one test with its body and then consumes the tag that ended it: `elif` goes
  // round again, `else` reads one last body up to `endif`, and `endif` just stops. Unknown filters
  // and tests are tolerated in the tests and in the bodies, unless a nested statement turns that
  // off.
  StmtPtr parse_if() {
    auto node = std::make_unique<IfStmt>(next().line);
    Soft soft(*this, true);
    while (true) {
      auto test = parse_tuple(false, false, {}, false);
      auto body = parse_statements({"elif", "else", "endif"}, false);
      node->branches.emplace_back(std::move(test), std::move(body));
      const Token& t = next();
      if (t.value == "elif") continue;
      if (t.value == "else") node->otherwise = parse_statements({"endif"}, true);
      break;
    }
    return node;
  }

  // With `=` the value is an expression, and `set x = 1, 2` stores a tuple. Without it the body up
  // to `endset` is the value, optionally sent through filters as in `{% set x | upper %}`.
  StmtPtr parse_set() {
    auto node = std::make_unique<SetStmt>(next().line);
    node->target = parse_assign_target(true, false, {}, true);
    if (skip_op("=")) {
      node->value = parse_tuple(false, true, {}, false);
      return node;
    }
    node->block = true;
    Soft soft(*this, false);
    if (is_op("|")) node->filter = parse_filter_chain(false);
    node->body = parse_statements({"endset"}, true);
    return node;
  }

  // Once one parameter has a default, all later ones need one, so defaults line up with the end of
  // params. For `(a, b=1, c=2)` there are three params and two defaults, and defaults[0] belongs
  // to b. A trailing comma is an error, since a name must follow it.
  void parse_signature(MacroDef& def) {
    expect_op("(");
    while (!is_op(")")) {
      if (!def.params.empty()) expect_op(",");
      const Token& n = expect(Tok::kName, "name");
      for (const auto& p : def.params)
        if (p.second == n.value) fail("duplicate argument '" + n.value + "' in macro definition");
      def.params.emplace_back(bind(n.value), n.value);
      if (skip_op("=")) {
        def.defaults.push_back(parse_expression(true));
      } else if (!def.defaults.empty()) {
        fail("non-default argument follows default argument");
      }
    }
    expect_op(")");
  }

  // Binds the implicit names of a macro body. This can come after the body is parsed because Name
  // nodes point to their bound flag and do not copy it.
  void finish_macro(MacroDef& def) {
    def.varargs_id = bind("varargs");
    def.kwargs_id = bind("kwargs");
    def.caller_id = bind("caller");
  }

  StmtPtr parse_macro() {
    auto node = std::make_unique<MacroStmt>(next().line);
    const Token& n = expect(Tok::kName, "name");
    node->def.name = n.value;
    node->def.line = node->line;
    node->id = bind(n.value);
    Soft soft(*this, false);
    parse_signature(node->def);
    // Registered for the body alone, so a `caller` in a default value does not mark this macro.
    // The raw pointer holds because def lives in the heap-allocated node.
    macros_.push_back(&node->def);
    node->def.body = parse_statements({"endmacro"}, true);
    macros_.pop_back();
    finish_macro(node->def);
    return node;
  }

  StmtPtr parse_call_block() {
    ++calls_;
    auto node = std::make_unique<CallBlockStmt>(next().line);
    Soft soft(*this, false);
    node->caller.name = "caller";
    node->caller.line = node->line;
    if (is_op("(")) parse_signature(node->caller);
    // The call is parsed before this block joins macros_, so a `caller` among its arguments counts
    // for the macros around the block and not for the block itself.
    auto call = parse_expression(true);
    // The outermost node has to be the call: `f(x)` passes, while `f(x)|upper` is a FilterExpr and
    // fails. The check also makes the static_cast below valid.
    if (!dynamic_cast<Call*>(call.get())) fail("expected call", node->line);
    node->call.reset(static_cast<Call*>(call.release()));
    macros_.push_back(&node->caller);
    node->caller.body = parse_statements({"endcall"}, true);
    macros_.pop_back();
    finish_macro(node->caller);
    return node;
  }

  // targets and values pair up by index. The values are parsed before Soft is set, so they follow
  // the soft_ setting of the surrounding statement; the body does not.
  StmtPtr parse_with() {
    auto node = std::make_unique<WithStmt>(next().line);
    while (cur().type != Tok::kBlockEnd) {
      if (!node->targets.empty()) expect_op(",");
      node->targets.push_back(parse_assign_target(true, false, {}, false));
      expect_op("=");
      node->values.push_back(parse_expression(true));
    }
    Soft soft(*this, false);
    node->body = parse_statements({"endwith"}, true);
    return node;
  }

  StmtPtr parse_filter_block() {
    auto node = std::make_unique<FilterBlockStmt>(next().line);
    Soft soft(*this, false);
    node->filter = parse_filter_chain(true);
    node->body = parse_statements({"endfilter"}, true);
    return node;
  }

  StmtPtr parse_block() {
    auto node = std::make_unique<BlockStmt>(next().line);
    node->name = expect(Tok::kName, "name").value;
    // Names are unique over the whole template, nested blocks included, since the set is not
    // scoped.
    if (!block_names_.insert(node->name).second)
      fail("block '" + node->name + "' defined twice", node->line);
    node->scoped = skip_name("scoped");
    // The word is accepted and leaves no trace in the node.
    skip_name("required");
    // A name like `my-block` arrives as `my` followed by the operator `-`, which is caught here to
    // give a clearer message than the generic one for a missing block end.
    if (is_op("-"))
      fail(
          "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, "
          "use an underscore instead.");
    Soft soft(*this, false);
    node->body = parse_statements({"endblock"}, true);
    // `{% endblock title %}` may repeat the name. A different name is not consumed and fails when
    // subparse expects the block end.
    if (cur().type == Tok::kName && cur().value == node->name) next();
    return node;
  }

  StmtPtr parse_autoescape() {
    auto node = std::make_unique<AutoescapeStmt>(next().line);
    node->value = parse_expression(true);
    node->body = parse_statements({"endautoescape"}, true);
    return node;
  }

  Target parse_assign_target(bool with_tuple, bool name_only,
                             std::initializer_list<const char*> extra_end, bool with_namespace) {
    Target t;
    t.line = cur().line;
    // `ns.x` has to be spotted before parsing, since a primary would stop after `ns` and leave the
    // dot. The id and the bound mark go to `ns`, and `x` is kept as attr.
    if (name_only || (with_namespace && cur().type == Tok::kName && look().type == Tok::kOperator &&
                      look().value == ".")) {
      const Token& n = expect(Tok::kName, "name");
      t.name = n.value;
      t.id = bind(n.value);
      if (!name_only) {
        next();
        t.attr = expect(Tok::kName, "name").value;
      }
      return t;
    }
    auto expr = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    to_target(*expr, t);
    return t;
  }

  // Converts a parsed expression to a target, binding every name it meets. Tuples are followed
  // recursively, so `(a, b), c` gives a tuple within a tuple. A list literal such as `[a, b]` is
  // refused because its tuple flag is false.
  void to_target(const Expr& e, Target& t) {
    t.line = e.line;
    if (auto* n = dynamic_cast<const Name*>(&e)) {
      if (n->name == "true" || n->name == "false" || n->name == "none" || n->name == "True" ||
          n->name == "False" || n->name == "None")
        fail("can't assign to 'const'", e.line);
      t.name = n->name;
      t.id = bind(n->name);
      return;
    }
    if (auto* l = dynamic_cast<const ListExpr*>(&e); l && l->tuple) {
      t.is_tuple = true;
      for (const auto& item : l->items) {
        Target sub;
        to_target(*item, sub);
        t.items.push_back(std::move(sub));
      }
      return;
    }
    fail("can't assign to this expression", e.line);
  }

  // ---- expressions ----

  bool is_tuple_end(std::initializer_list<const char*> extra) const {
    if (cur().type == Tok::kVariableEnd || cur().type == Tok::kBlockEnd || cur().type == Tok::kEof)
      return true;
    if (is_op(")")) return true;
    return at_end_tag(extra);
  }

  // Commas decide the result: `1` comes back as the bare expression, `1, 2` and `1,` as tuples of
  // two items and one. An empty tuple needs explicit_parens, so `()` is valid but `{{ }}` is an
  // error. The end check after each comma is what permits the trailing one.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<const char*> extra,
                      bool explicit_parens) {
    int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      if (is_tuple_end(extra)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
      line = cur().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parens) fail("Expected an expression, got '" + describe(cur()) + "'");
    }
    auto node = std::make_unique<ListExpr>(line, true);
    node->items = std::move(args);
    return node;
  }

  ExprPtr parse_expression(bool with_condexpr) {
    Depth depth(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // An `else` part recurses, so `a if t else b if u else c` groups to the right. Without `else`,
  // otherwise is left unset, and a further `if` wraps the whole expression so far as its then
  // part.
  ExprPtr parse_condexpr() {
    int line = cur().line;
    auto expr1 = parse_or();
    while (skip_name("if")) {
      // expr1 has already been parsed under the outer setting, so an unknown filter is tolerated
      // in the test and the else part but not in the value before `if`.
      Soft soft(*this, true);
      auto node = std::make_unique<CondExpr>(line);
      node->test = parse_or();
      if (skip_name("else")) node->otherwise = parse_condexpr();
      node->then = std::move(expr1);
      expr1 = std::move(node);
      line = cur().line;
    }
    return expr1;
  }

  // Loops instead of recursing, so `a or b or c` becomes `(a or b) or c`. The tree still gets one
  // level deeper each turn, which check_chain limits. The other binary levels work the same way.
  ExprPtr parse_or() {
    auto left = parse_and();
    while (is_name("or")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::kOr, std::move(left), parse_and());
      check_chain();
    }
    return left;
  }

  ExprPtr parse_and() {
    auto left = parse_not();
    while (is_name("and")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::kAnd, std::move(left), parse_not());
      check_chain();
    }
    return left;
  }

  ExprPtr parse_not() {
    if (is_name("not")) {
      Depth depth(*this);
      int line = next().line;
      return std::make_unique<Unary>(line, UnaryOp::kNot, parse_not());
    }
    return parse_compare();
  }

  // Keeps a chained comparison in one node: `1 < x < 5` has first 1 and rest (<, x), (<, 5).
  // Without any operator the operand is returned as it is.
  ExprPtr parse_compare() {
    int line = cur().line;
    auto expr = parse_math1();
    std::unique_ptr<Compare> cmp;
    while (true) {
      CmpOp op;
      if (is_op("==")) {
        op = CmpOp::kEq;
      } else if (is_op("!=")) {
        op = CmpOp::kNe;
      } else if (is_op("<")) {
        op = CmpOp::kLt;
      } else if (is_op("<=")) {
        op = CmpOp::kLe;
      } else if (is_op(">")) {
        op = CmpOp::kGt;
      } else if (is_op(">=")) {
        op = CmpOp::kGe;
      } else if (is_name("in")) {
        op = CmpOp::kIn;
      } else if (is_name("not") && look().type == Tok::kName && look().value == "in") {
        // Skips `not`; the next() shared by all operators then skips `in`.
        next();
        op = CmpOp::kNotIn;
      } else {
        break;
      }
      next();
      if (!cmp) {
        cmp = std::make_unique<Compare>(line);
        cmp->first = std::move(expr);
      }
      cmp->rest.emplace_back(op, parse_math1());
      check_chain();
    }
    if (cmp) {
      cmp->single = cmp->rest.size() == 1 && cmp->rest[0].second->is_pure();
      return cmp;
    }
    return expr;
  }

  // Long operator chains build deep trees without recursion; bound them too.
  void check_chain() {
    // The limit is 200 * 5 = 1000 links, and the next one fails. Operators, subscripts, calls and
    // filters all draw on the same count.
    if (++chain_ > kMaxNesting * 5) fail("expression too long");
  }

  ExprPtr parse_math1() {
    auto left = parse_concat();
    while (is_op("+") || is_op("-")) {
      BinOp op = is_op("+") ? BinOp::kAdd : BinOp::kSub;
      int line = next().line;
      left = std::make_unique<Binary>(line, op, std::move(left), parse_concat());
      check_chain();
    }
    return left;
  }

  // `~` binds tighter than `+` and looser than `*`: `a ~ b + c` is `(a ~ b) + c`.
  ExprPtr parse_concat() {
    auto left = parse_math2();
    while (is_op("~")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::kConcat, std::move(left), parse_math2());
      check_chain();
    }
    return left;
  }

  ExprPtr parse_math2() {
    auto left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      BinOp op = is_op("*")    ? BinOp::kMul
                 : is_op("/")  ? BinOp::kDiv
                 : is_op("//") ? BinOp::kFloorDiv
                               : BinOp::kMod;
      int line = next().line;
      left = std::make_unique<Binary>(line, op, std::move(left), parse_pow());
      check_chain();
    }
    return left;
  }

  // Groups from the left, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`, which is 64. A sign belongs to the
  // operand: `-2 ** 2` is `(-2) ** 2`.
  ExprPtr parse_pow() {
    auto left = parse_unary(true);
    while (is_op("**")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::kPow, std::move(left), parse_unary(true));
      check_chain();
    }
    return left;
  }

  // The operand of a sign is parsed without filters, which are then applied to the signed value:
  // `-1|abs` is `(-1)|abs`. Postfix operators bind tighter than the sign, so `-x.y` negates `x.y`.
  ExprPtr parse_unary(bool with_filter) {
    Depth depth(*this);
    int line = cur().line;
    ExprPtr node;
    if (is_op("-")) {
      next();
      node = std::make_unique<Unary>(line, UnaryOp::kNeg, parse_unary(false));
    } else if (is_op("+")) {
      next();
      node = std::make_unique<Unary>(line, UnaryOp::kPos, parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    Depth depth(*this);
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::kName: {
        ExprPtr node;
        if (t.value == "true" || t.value == "True") {
          node = std::make_unique<Const>(line, Value(true));
        } else if (t.value == "false" || t.value == "False") {
          node = std::make_unique<Const>(line, Value(false));
        } else if (t.value == "none" || t.value == "None") {
          node = std::make_unique<Const>(line, Value(nullptr));
        } else {
          if (t.value == "varargs" || t.value == "kwargs" || t.value == "caller") {
            // Marks every open macro and call block, not just the innermost, so a `caller` read
            // inside a nested call block also counts for the macro around it.
            for (MacroDef* m : macros_) {
              if (t.value == "varargs") m->uses_varargs = true;
              if (t.value == "kwargs") m->uses_kwargs = true;
              if (t.value == "caller") m->uses_caller = true;
            }
          }
          // Feeds uses_loop in parse_for.
          if (t.value == "loop") ++loop_names_;
          // The node keeps the address of the bound flag, so an assignment further down the
          // template still shows in a Name made earlier. This relies on the elements of bound
          // keeping their address when intern appends to it.
          const int id = intern(t.value);
          node =
              std::make_unique<Name>(line, id, t.value, &program_->bound[static_cast<size_t>(id)]);
        }
        next();
        return node;
      }
      case Tok::kString: {
        // Adjacent literals are joined into one constant: `'a' 'b'` is `'ab'`.
        std::string s = next().value;
        while (cur().type == Tok::kString) s += next().value;
        return std::make_unique<Const>(line, Value(std::move(s)));
      }
      case Tok::kInteger: {
        if (t.int_overflow) fail("integer literal too large");
        return std::make_unique<Const>(line, Value(next().int_value));
      }
      case Tok::kFloat:
        return std::make_unique<Const>(line, Value(next().float_value));
      case Tok::kOperator:
        if (t.value == "(") {
          next();
          auto node = parse_tuple(false, true, {}, true);
          expect_op(")");
          return node;
        }
        if (t.value == "[") return parse_list();
        if (t.value == "{") return parse_dict();
        [[fallthrough]];
      default:
        fail("unexpected '" + describe(t) + "'");
    }
  }

  // The second check for `]` allows a trailing comma, as in `[1, 2,]`; parse_dict does the same
  // with `}`.
  ExprPtr parse_list() {
    auto node = std::make_unique<ListExpr>(next().line, false);
    while (!is_op("]")) {
      if (!node->items.empty()) expect_op(",");
      if (is_op("]")) break;
      node->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return node;
  }

  ExprPtr parse_dict() {
    auto node = std::make_unique<DictExpr>(next().line);
    while (!is_op("}")) {
      if (!node->items.empty()) expect_op(",");
      if (is_op("}")) break;
      auto key = parse_expression(true);
      expect_op(":");
      auto value = parse_expression(true);
      node->items.emplace_back(std::move(key), std::move(value));
    }
    expect_op("}");
    return node;
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
      check_chain();
    }
  }

  // A dot after a filter name is taken by dotted_name, so `x|first.y` looks up a filter called
  // `first.y`. An extra pair of parentheses calls the result, as in `x|f(1)(2)`.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        node = parse_filter(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
      check_chain();
    }
  }

  // `a.b` becomes a Getattr and `a.0` a Getitem with the integer key 0. In brackets one entry is
  // the key itself, while several, as in `a[1, 2]`, form a tuple key.
  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    int line = t.line;
    if (t.value == ".") {
      const Token& a = next();
      if (a.type == Tok::kName) return std::make_unique<Getattr>(line, std::move(node), a.value);
      if (a.type != Tok::kInteger) fail("expected name or number", a.line);
      return std::make_unique<Getitem>(line, std::move(node),
                                       std::make_unique<Const>(line, Value(a.int_value)));
    }
    std::vector<ExprPtr> args;
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    ExprPtr key;
    if (args.size() == 1) {
      key = std::move(args[0]);
    } else {
      auto tuple = std::make_unique<ListExpr>(line, true);
      tuple->items = std::move(args);
      key = std::move(tuple);
    }
    return std::make_unique<Getitem>(line, std::move(node), std::move(key));
  }

  // Gives a SliceExpr once a colon is seen, otherwise the plain expression. Parts left out stay
  // unset: in `[::2]` the first colon is consumed, the second shows there is no stop, and step
  // becomes 2.
  ExprPtr parse_subscribed() {
    int line = cur().line;
    auto slice = std::make_unique<SliceExpr>(line);
    if (is_op(":")) {
      next();
    } else {
      auto e = parse_expression(true);
      if (!is_op(":")) return e;
      next();
      slice->start = std::move(e);
    }
    if (!is_op(":") && !is_op("]") && !is_op(",")) slice->stop = parse_expression(true);
    if (is_op(":")) {
      next();
      if (!is_op("]") && !is_op(",")) slice->step = parse_expression(true);
    }
    return slice;
  }

  // Keeps the order of a Python call: positional arguments first, then named ones and one `*`, and
  // `**` last. `f(a, *b, c=1, **d)` passes and `f(*b, a)` fails. Peeking for `=` tells a named
  // argument from an expression that starts with a name.
  void parse_call_args(Args& args) {
    int line = cur().line;
    expect_op("(");
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        ensure(!args.star && !args.star_star);
        next();
        args.star = parse_expression(true);
      } else if (is_op("**")) {
        ensure(!args.star_star);
        next();
        args.star_star = parse_expression(true);
      } else if (cur().type == Tok::kName && look().type == Tok::kOperator && look().value == "=") {
        ensure(!args.star_star);
        std::string key = next().value;
        next();
        args.named.push_back({key, parse_expression(true)});
      } else {
        ensure(!args.star && !args.star_star && args.named.empty());
        args.positional.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
    // Has to wait until all arguments are stored, since the result is kept and not updated later.
    args.pure = args.compute_pure();
  }

  ExprPtr parse_call(ExprPtr node) {
    ++calls_;
    auto call = std::make_unique<Call>(cur().line);
    call->callee = std::move(node);
    parse_call_args(call->args);
    return call;
  }

  std::string dotted_name() {
    std::string name = expect(Tok::kName, "name").value;
    while (is_op(".")) {
      next();
      name += "." + expect(Tok::kName, "name").value;
    }
    return name;
  }

  // Also true for an empty list, so a filter or test without arguments gets a fixed, empty
  // CallArgs.
  static bool constant_args(const Args& a) {
    if (a.star || a.star_star) return false;
    for (const auto& e : a.positional)
      if (!e->is_const()) return false;
    for (const auto& kw : a.named)
      if (!kw.value->is_const()) return false;
    return true;
  }

  // Copies the constant values into one ready CallArgs. Call it only after constant_args returned
  // true, because the casts to Const are unchecked.
  static void fix_args(Args& a) {
    a.fixed = std::make_unique<CallArgs>();
    for (const auto& e : a.positional) a.fixed->args.push_back(static_cast<const Const&>(*e).value);
    for (const auto& kw : a.named)
      a.fixed->kwargs.emplace_back(kw.name, static_cast<const Const&>(*kw.value).value);
  }

  // Parses one filter after its `|`. subject is null in a filter chain, where the input is not an
  // expression. With soft_ set, fn may stay null, so later checks test it.
  std::unique_ptr<FilterExpr> make_filter(ExprPtr subject) {
    int line = cur().line;
    auto f = std::make_unique<FilterExpr>(line);
    f->subject = std::move(subject);
    f->name = dotted_name();
    f->fn = find_filter(f->name);
    if (!f->fn && !soft_) fail("No filter named '" + f->name + "'.", line);
    if (is_op("(")) parse_call_args(f->args);
    if (constant_args(f->args)) {
      fix_args(f->args);
      // Numbers the sites 0, 1, 2 and so on, leaving memo_sites as their count. Only a known text
      // function with a subject and constant arguments gets one.
      if (f->subject && f->fn && is_text_function(f->name)) f->memo = program_->memo_sites++;
    }
    if (f->name == "join" && f->fn) {
      const auto* m = dynamic_cast<const FilterExpr*>(f->subject.get());
      // True for `x|map('string')|join`, where map has exactly one argument, the constant
      // 'string'. make_output then joins the subject of map directly.
      f->joins_strings = m && m->name == "map" && m->fn && m->subject && m->args.fixed &&
                         m->args.fixed->kwargs.empty() && m->args.fixed->args.size() == 1 &&
                         m->args.fixed->args[0].is_string() &&
                         m->args.fixed->args[0].as_string() == "string";
    }
    return f;
  }

  // The output statement for e, of a kind made for its shape.
  static StmtPtr make_output(int line, ExprPtr e) {
    if (auto* g = dynamic_cast<const Getattr*>(e.get()); g && g->obj_name && g->key.is_string())
      return std::make_unique<AttrOutputStmt>(line, std::move(e));
    auto* f = dynamic_cast<const FilterExpr*>(e.get());
    const CallArgs* a = f ? f->args.fixed.get() : nullptr;
    if (f && f->name == "join" && f->fn && f->subject && !f->next && a && a->kwargs.empty() &&
        (a->args.empty() || (a->args.size() == 1 && a->args[0].is_string()))) {
      // joined and sep refer into the tree that e owns. Moving e hands over the pointer without
      // relocating the nodes, so both remain valid while the statement keeps the tree.
      const Expr* joined = f->joins_strings
                               ? static_cast<const FilterExpr&>(*f->subject).subject.get()
                               : f->subject.get();
      std::string_view sep = a->args.empty() ? std::string_view() : a->args[0].as_string();
      return std::make_unique<JoinOutputStmt>(line, std::move(e), joined, sep);
    }
    return std::make_unique<OutputStmt>(line, std::move(e));
  }

  ExprPtr parse_filter(ExprPtr node) {
    while (is_op("|")) {
      next();
      node = make_filter(std::move(node));
      check_chain();
    }
    return node;
  }

  // `name(args)|other|...` as in filter blocks; each filter feeds the next.
  std::unique_ptr<FilterExpr> parse_filter_chain(bool start_inline) {
    if (!start_inline) expect_op("|");
    auto head = make_filter(nullptr);
    // Filters are linked through next in source order, so head is the first to apply. In
    // parse_filter, by contrast, each filter holds the previous one as its subject.
    FilterExpr* tail = head.get();
    while (is_op("|")) {
      next();
      tail->next = make_filter(nullptr);
      tail = tail->next.get();
    }
    return head;
  }

  // Parses `is name` or `is not name` with an optional argument. Without parentheses the argument
  // is one primary with its postfix operators, so `x is divisibleby n + 1` reads as `(x is
  // divisibleby n) + 1`.
  ExprPtr parse_test(ExprPtr node) {
    int line = next().line;
    bool negated = skip_name("not");
    auto t = std::make_unique<TestExpr>(line);
    t->subject = std::move(node);
    t->name = dotted_name();
    t->fn = find_test(t->name);
    if (!t->fn && !soft_) fail("No test named '" + t->name + "'.", line);
    if (is_op("(")) {
      parse_call_args(t->args);
    } else if ((cur().type == Tok::kName || cur().type == Tok::kString ||
                cur().type == Tok::kInteger || cur().type == Tok::kFloat || is_op("(") ||
                is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      auto arg = parse_primary();
      t->args.positional.push_back(parse_postfix(std::move(arg)));
      t->args.pure = t->args.compute_pure();
    }
    if (constant_args(t->args)) fix_args(t->args);
    // Worked out last, as these inspect the finished node with its arguments. They describe the
    // test itself; `is not` is a separate Unary around it.
    t->quick = quick_test(*t);
    t->types = quick_types(*t);
    t->same_bool = quick_same_bool(*t);
    if (negated) return std::make_unique<Unary>(line, UnaryOp::kNot, std::move(t));
    return t;
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  int chain_ = 0;
  int loop_names_ = 0;  // `loop` read so far: loops whose body never reads it need no loop object
  int calls_ = 0;       // calls so far: a loop whose body calls nothing cannot change its list
  bool soft_ = false;
  std::unique_ptr<Program> program_;
  std::unordered_map<std::string, int> ids_;
  // The macros and call blocks whose bodies are being parsed, outermost first; the pointers are
  // not owned.
  std::vector<MacroDef*> macros_;
  std::unordered_set<std::string> block_names_;
};

}  // namespace

// The Parser is a temporary used for this one run. The Program is handed to the caller, or
// TemplateSyntaxError is thrown when the parser rejects the source.
std::unique_ptr<Program> parse(std::string_view source) { return Parser(tokenize(source)).run(); }

}  // namespace mirt::jinja
