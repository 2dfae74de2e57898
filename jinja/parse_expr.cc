// The template parser's expressions: operators by precedence, literals, calls, filters, tests.
#include "jinja/parser_state.h"

namespace mirt::jinja {

// Tells whether a tuple ends here instead of holding another item. parse_tuple asks after each
// comma, which is what makes a trailing comma legal. The extra names are words that close a tuple
// in one context only, such as `in` after a for target.
bool Parser::is_tuple_end(std::initializer_list<const char*> extra) const {
  if (cur().type == Tok::kVariableEnd || cur().type == Tok::kBlockEnd || cur().type == Tok::kEof)
    return true;
  if (is_op(")")) return true;
  return at_end_tag(extra);
}

// Reads one expression or a comma-separated tuple; the comma makes the tuple, not the parentheses.
// `(1)` gives the bare constant, `(1,)` a tuple of one, and `()` an empty tuple, which only
// explicit_parens allows. With simplified, the items are primaries, so in `for x in xs` the word
// `in` is left for the caller and not read as a comparison.
ExprPtr Parser::parse_tuple(bool simplified, bool with_condexpr,
                            std::initializer_list<const char*> extra, bool explicit_parens) {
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
    // The token here is a comma, so a tuple node carries the line of its last comma.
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

// Entry point for a full expression. Without with_condexpr a following `if` stays unread, which
// the for tag needs: in `for x in xs if x` it starts the loop's filter.
ExprPtr Parser::parse_expression(bool with_condexpr) {
  Depth depth(*this);
  return with_condexpr ? parse_condexpr() : parse_or();
}

// The value comes before its condition in the source, so it is parsed first and moved into the
// node later. The else part recurses, so `a if x else b if y else c` groups as `a if x else (b if
// y else c)`. Without an else, otherwise stays null.
ExprPtr Parser::parse_condexpr() {
  int line = cur().line;
  auto expr1 = parse_or();
  while (skip_name("if")) {
    // The scope covers the test and the else part; the expression before `if` has already been
    // parsed outside it.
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

// Lowest of the binary levels. Each level parses its operands with the next tighter one and folds
// to the left, so `a or b or c` becomes `(a or b) or c`, and `a or b and c` becomes `a or (b and
// c)`.
ExprPtr Parser::parse_or() {
  auto left = parse_and();
  while (is_name("or")) {
    int line = next().line;
    left = std::make_unique<Binary>(line, BinOp::kOr, std::move(left), parse_and());
    check_chain();
  }
  return left;
}

ExprPtr Parser::parse_and() {
  auto left = parse_not();
  while (is_name("and")) {
    int line = next().line;
    left = std::make_unique<Binary>(line, BinOp::kAnd, std::move(left), parse_not());
    check_chain();
  }
  return left;
}

// Sits above the comparisons, so `not a == b` negates the whole comparison. It recurses to accept
// `not not a`.
ExprPtr Parser::parse_not() {
  if (is_name("not")) {
    Depth depth(*this);
    int line = next().line;
    return std::make_unique<Unary>(line, UnaryOp::kNot, parse_not());
  }
  return parse_compare();
}

// Gathers a chain into one node: `1 < x < 5` has first = 1 and rest = (<, x), (<, 5). Without an
// operator the operand is returned unwrapped.
ExprPtr Parser::parse_compare() {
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
      // Steps over `not`; the shared next() below then takes `in`, as it takes the one-token
      // operators. The look-ahead is needed because `not` alone is no comparison.
      next();
      op = CmpOp::kNotIn;
    } else {
      break;
    }
    next();
    // The node is made at the first operator. From then on expr is empty and cmp holds the result.
    if (!cmp) {
      cmp = std::make_unique<Compare>(line);
      cmp->first = std::move(expr);
    }
    cmp->rest.emplace_back(op, parse_math1());
    check_chain();
  }
  if (cmp) {
    // Set for one comparison with a pure right operand; `a < b < c` never qualifies.
    cmp->single = cmp->rest.size() == 1 && cmp->rest[0].second->is_pure();
    return cmp;
  }
  return expr;
}

// The operator loops add a tree level per operator without nesting parser calls, so tree depth
// needs a limit of its own. subparse resets chain_ at each `{{` and `{%`, so the count covers all
// operators, subscripts, calls and filters since then, not a single run of them.
void Parser::check_chain() {
  if (++chain_ > kMaxNesting * 5) fail("expression too long");
}

// The operands come from parse_concat, so `~` binds tighter than `+` and `-`: `a + b ~ c` is `a +
// (b ~ c)`.
ExprPtr Parser::parse_math1() {
  auto left = parse_concat();
  while (is_op("+") || is_op("-")) {
    BinOp op = is_op("+") ? BinOp::kAdd : BinOp::kSub;
    int line = next().line;
    left = std::make_unique<Binary>(line, op, std::move(left), parse_concat());
    check_chain();
  }
  return left;
}

ExprPtr Parser::parse_concat() {
  auto left = parse_math2();
  while (is_op("~")) {
    int line = next().line;
    left = std::make_unique<Binary>(line, BinOp::kConcat, std::move(left), parse_math2());
    check_chain();
  }
  return left;
}

ExprPtr Parser::parse_math2() {
  auto left = parse_pow();
  while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
    // The loop condition lets in four operators, so the last case can only be `%`.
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

// Folds to the left like the other levels: `2 ** 3 ** 2` is `(2 ** 3) ** 2`, 64 and not 512. A
// sign belongs to the operand, so `-2 ** 2` is `(-2) ** 2`.
ExprPtr Parser::parse_pow() {
  auto left = parse_unary(true);
  while (is_op("**")) {
    int line = next().line;
    left = std::make_unique<Binary>(line, BinOp::kPow, std::move(left), parse_unary(true));
    check_chain();
  }
  return left;
}

// Filters and tests are held back while parsing behind a sign: the recursive calls pass false and
// the outermost call applies them to the signed value. `-x|abs` is therefore `(-x)|abs`, while
// `-a.b` negates `a.b`, because the inner call has already taken the postfix.
ExprPtr Parser::parse_unary(bool with_filter) {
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

ExprPtr Parser::parse_primary() {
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
          // Marks every macro and call block whose body is being parsed, not just the innermost,
          // so a `caller` inside a nested macro also marks the enclosing one.
          for (MacroDef* m : macros_) {
            if (t.value == "varargs") m->uses_varargs = true;
            if (t.value == "kwargs") m->uses_kwargs = true;
            if (t.value == "caller") m->uses_caller = true;
          }
        }
        // parse_for compares this count before and after the body to learn whether `loop` is
        // mentioned.
        if (t.value == "loop") ++loop_names_;
        const int id = intern(t.value);
        // The node is given the address of its entry in bound, so that entry must stay in place
        // while the node uses it.
        node = std::make_unique<Name>(line, id, t.value, &program_->bound[static_cast<size_t>(id)]);
      }
      next();
      return node;
    }
    case Tok::kString: {
      // Adjacent literals join into one constant: `'a' 'b'` is `'ab'`.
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
        // The true for explicit_parens admits `()`. A single expression in parentheses leaves no
        // node of its own in the tree.
        auto node = parse_tuple(false, true, {}, true);
        expect_op(")");
        return node;
      }
      if (t.value == "[") return parse_list();
      if (t.value == "{") return parse_dict();
      // An operator that cannot start an operand gets the same error as any other unexpected
      // token.
      [[fallthrough]];
    default:
      fail("unexpected '" + describe(t) + "'");
  }
}

ExprPtr Parser::parse_list() {
  auto node = std::make_unique<ListExpr>(next().line, false);
  while (!is_op("]")) {
    if (!node->items.empty()) expect_op(",");
    // Tested again after the comma, so `[1, 2,]` is accepted; parse_dict does the same.
    if (is_op("]")) break;
    node->items.push_back(parse_expression(true));
  }
  expect_op("]");
  return node;
}

// Keys are full expressions, so `{a: 1}` uses the variable a as key, not the text. Pairs are kept
// in source order and repeated keys are not checked here.
ExprPtr Parser::parse_dict() {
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

// Wraps from the inside out: `a.b(1)[0]` is an item of a call of an attribute. Filters and `is`
// are left to parse_filter_expr, since they must wait for a leading sign.
ExprPtr Parser::parse_postfix(ExprPtr node) {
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

ExprPtr Parser::parse_filter_expr(ExprPtr node) {
  while (true) {
    if (is_op("|")) {
      node = parse_filter(std::move(node));
    } else if (is_name("is")) {
      node = parse_test(std::move(node));
    } else if (is_op("(")) {
      // make_filter and parse_test consume their own argument list, so a parenthesis found here
      // calls the result of the filter or test.
      node = parse_call(std::move(node));
    } else {
      return node;
    }
    check_chain();
  }
}

ExprPtr Parser::parse_subscript(ExprPtr node) {
  const Token& t = next();
  int line = t.line;
  if (t.value == ".") {
    const Token& a = next();
    if (a.type == Tok::kName) return std::make_unique<Getattr>(line, std::move(node), a.value);
    if (a.type != Tok::kInteger) fail("expected name or number", a.line);
    // `a.0` builds the same node as `a[0]`.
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
  // One part is the key itself; `a[1, 2]` gets the tuple (1, 2) as key.
  if (args.size() == 1) {
    key = std::move(args[0]);
  } else {
    auto tuple = std::make_unique<ListExpr>(line, true);
    tuple->items = std::move(args);
    key = std::move(tuple);
  }
  return std::make_unique<Getitem>(line, std::move(node), std::move(key));
}

// Reads one part between the brackets. Without a colon the plain expression is returned and the
// prepared slice node is dropped. Omitted bounds stay null: `[1:]` sets only start, and `[::2]`
// only step.
ExprPtr Parser::parse_subscribed() {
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

// Enforces the argument order: positional ones come first, `*` appears once and before `**`, and
// nothing follows `**`. Thus `f(1, *a, k=2, **b)` passes and `f(k=1, 2)` fails, with the line of
// the opening parenthesis. A trailing comma is allowed.
void Parser::parse_call_args(Args& args) {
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
      // Two tokens are needed to tell a keyword from a positional name: `f(a=1)` against `f(a)`.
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
  args.pure = args.compute_pure();
}

ExprPtr Parser::parse_call(ExprPtr node) {
  // Lets parse_for see whether a loop body contains calls. Filter and test arguments go straight
  // to parse_call_args and are not counted.
  ++calls_;
  auto call = std::make_unique<Call>(cur().line);
  call->callee = std::move(node);
  parse_call_args(call->args);
  return call;
}

std::string Parser::dotted_name() {
  std::string name = expect(Tok::kName, "name").value;
  while (is_op(".")) {
    next();
    name += "." + expect(Tok::kName, "name").value;
  }
  return name;
}

// An empty list counts as constant, so a filter without arguments also gets a fixed set. `*` and
// `**` rule it out, because what they expand to is not known here.
bool Parser::constant_args(const Args& a) {
  if (a.star || a.star_star) return false;
  for (const auto& e : a.positional)
    if (!e->is_const()) return false;
  for (const auto& kw : a.named)
    if (!kw.value->is_const()) return false;
  return true;
}

// Builds the arguments once at parse time. Call it only after constant_args returned true: the
// casts to Const rely on that check.
void Parser::fix_args(Args& a) {
  a.fixed = std::make_unique<CallArgs>();
  for (const auto& e : a.positional) a.fixed->args.push_back(static_cast<const Const&>(*e).value);
  for (const auto& kw : a.named)
    a.fixed->kwargs.emplace_back(kw.name, static_cast<const Const&>(*kw.value).value);
}

// Expects the cursor on the filter's name, past the `|`. The subject is null for filters in a
// chain. When soft_ is set an unknown name is kept with a null fn, so later code must test fn
// before relying on it.
std::unique_ptr<FilterExpr> Parser::make_filter(ExprPtr subject) {
  int line = cur().line;
  auto f = std::make_unique<FilterExpr>(line);
  f->subject = std::move(subject);
  f->name = dotted_name();
  f->fn = find_filter(f->name);
  if (!f->fn && !soft_) fail("No filter named '" + f->name + "'.", line);
  if (is_op("(")) parse_call_args(f->args);
  if (constant_args(f->args)) {
    fix_args(f->args);
    // Only a text function with constant arguments and a subject gets a memo site, numbered from a
    // counter shared by the whole program.
    if (f->subject && f->fn && is_text_function(f->name)) f->memo = program_->memo_sites++;
  }
  if (f->name == "join" && f->fn) {
    const auto* m = dynamic_cast<const FilterExpr*>(f->subject.get());
    // Recognises `xs|map('string')|join(',')`. Filters nest from the left, so the map is the
    // subject of the join. The map's own subject must exist, because make_output reaches through
    // it.
    f->joins_strings = m && m->name == "map" && m->fn && m->subject && m->args.fixed &&
                       m->args.fixed->kwargs.empty() && m->args.fixed->args.size() == 1 &&
                       m->args.fixed->args[0].is_string() &&
                       m->args.fixed->args[0].as_string() == "string";
  }
  return f;
}

StmtPtr Parser::make_output(int line, ExprPtr e) {
  if (auto* g = dynamic_cast<const Getattr*>(e.get()); g && g->obj_name && g->key.is_string())
    return std::make_unique<AttrOutputStmt>(line, std::move(e));
  auto* f = dynamic_cast<const FilterExpr*>(e.get());
  const CallArgs* a = f ? f->args.fixed.get() : nullptr;
  if (f && f->name == "join" && f->fn && f->subject && !f->next && a && a->kwargs.empty() &&
      (a->args.empty() || (a->args.size() == 1 && a->args[0].is_string()))) {
    // With joins_strings the map step is skipped and joined points at `xs` itself. It borrows from
    // the tree under e; the statement takes over e, and moving the owning pointer leaves the nodes
    // where they are.
    const Expr* joined = f->joins_strings
                             ? static_cast<const FilterExpr&>(*f->subject).subject.get()
                             : f->subject.get();
    std::string_view sep = a->args.empty() ? std::string_view() : a->args[0].as_string();
    return std::make_unique<JoinOutputStmt>(line, std::move(e), joined, sep);
  }
  return std::make_unique<OutputStmt>(line, std::move(e));
}

ExprPtr Parser::parse_filter(ExprPtr node) {
  while (is_op("|")) {
    next();
    node = make_filter(std::move(node));
    check_chain();
  }
  return node;
}

// Builds a filter chain that has no subject, for set and filter blocks. Unlike parse_filter, which
// nests, it links the filters through next in source order: `upper|trim` has upper as head.
// start_inline says the cursor is already on the first name, as after the `filter` tag.
std::unique_ptr<FilterExpr> Parser::parse_filter_chain(bool start_inline) {
  if (!start_inline) expect_op("|");
  auto head = make_filter(nullptr);
  FilterExpr* tail = head.get();
  while (is_op("|")) {
    next();
    tail->next = make_filter(nullptr);
    tail = tail->next.get();
  }
  return head;
}

ExprPtr Parser::parse_test(ExprPtr node) {
  int line = next().line;
  bool negated = skip_name("not");
  auto t = std::make_unique<TestExpr>(line);
  t->subject = std::move(node);
  t->name = dotted_name();
  t->fn = find_test(t->name);
  if (!t->fn && !soft_) fail("No test named '" + t->name + "'.", line);
  // An argument may come without parentheses, as in `x is divisibleby 3`. It is one primary with
  // its postfixes, so `a.b` is taken whole but an operator after it is not. `else`, `or` and `and`
  // are excluded because they continue the outer expression, as in `a if x is defined else b`.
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
  // These three inspect the finished node, so they come after the name, function and arguments are
  // set.
  t->quick = quick_test(*t);
  t->types = quick_types(*t);
  t->same_bool = quick_same_bool(*t);
  // `x is not none` becomes a `not` around the plain test, so the test node itself never records
  // the negation.
  if (negated) return std::make_unique<Unary>(line, UnaryOp::kNot, std::move(t));
  return t;
}

}  // namespace mirt::jinja
