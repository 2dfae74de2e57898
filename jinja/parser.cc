/*
 * Turns the tokens of a template into a tree of statement nodes. subparse walks text, `{{ }}` and
 * `{% %}`; for a tag it calls parse_statement, whose tag parsers read the tag's expressions and
 * come back through parse_statements for the body, so nested tags are nested calls. A tag parser
 * starts on the tag's name and stops before the closing `%}`, which subparse consumes. The parsers
 * share the token cursor, the stack of open macros, and running counts of calls and `loop` names
 * that parse_for compares around a body.
 */
#include "jinja/parser.h"

#include "jinja/parser_state.h"

namespace mirt::jinja {

// Only a name token can match, so text or a string that spells `endif` does not end a body.
bool Parser::at_end_tag(std::initializer_list<const char*> ends) const {
  if (cur().type != Tok::kName) return false;
  for (const char* e : ends)
    if (cur().value == e) return true;
  return false;
}

// Stops with the cursor on the end tag's name, its `{%` already consumed, so the caller can see
// which tag ended the body. With no ends given it is the top level and runs to the end of the
// input.
Body Parser::subparse(std::initializer_list<const char*> ends) {
  Depth depth(*this);
  Body body;
  while (true) {
    const Token& t = cur();
    if (t.type == Tok::kData) {
      body.push_back(std::make_unique<TextStmt>(t.line, t.value));
      next();
    } else if (t.type == Tok::kVariableBegin) {
      next();
      // The length limit of check_chain counts afresh for each tag, so a long template does not
      // use it up.
      chain_ = 0;
      int line = cur().line;
      auto e = parse_tuple(false, true, {}, false);
      expect(Tok::kVariableEnd, "end of print statement");
      body.push_back(make_output(line, std::move(e)));
    } else if (t.type == Tok::kBlockBegin) {
      next();
      // Must come before parse_statement, which would reject `else` or `endif` as an unknown tag.
      if (ends.size() && at_end_tag(ends)) return body;
      chain_ = 0;
      parse_statement(body);
      expect(Tok::kBlockEnd, "end of statement block");
    } else if (t.type == Tok::kEof) {
      if (ends.size()) {
        std::string msg = "Unexpected end of template. Jinja was looking for the following tags: ";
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

// Finishes the opening tag, with an optional colon as in `{% if x: %}`, then reads the body.
// drop_needle consumes the name of the end tag; callers with several possible ends pass false and
// look at the name themselves.
Body Parser::parse_statements(std::initializer_list<const char*> ends, bool drop_needle) {
  skip_op(":");
  expect(Tok::kBlockEnd, "end of statement block");
  Body body = subparse(ends);
  if (cur().type == Tok::kEof) fail("unexpected end of template");
  if (drop_needle) next();
  return body;
}

// Appends to the body instead of returning a node because `print` can add several: `{% print a, b
// %}` gives two output statements.
void Parser::parse_statement(Body& out) {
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
  // The first expression is still parsed, so a syntax error in it is reported. The rest of the tag
  // is skipped, and the message goes into a node instead of to fail, so parsing continues after
  // the tag.
  if (name == "extends" || name == "include" || name == "import" || name == "from") {
    next();
    if (name == "extends") program_->has_extends = true;
    parse_expression(true);
    while (cur().type != Tok::kBlockEnd && cur().type != Tok::kEof) next();
    out.push_back(std::make_unique<FailStmt>(line, "no loader for this environment specified"));
    return;
  }
  std::string msg = "Encountered unknown tag '" + name + "'.";
  fail(msg, line);
}

StmtPtr Parser::parse_for() {
  auto node = std::make_unique<ForStmt>(next().line);
  node->loop_id = bind("loop");
  Soft soft(*this, false);
  // `in` as an extra end allows a trailing comma in the target: `for a, in xs`.
  node->target = parse_assign_target(true, false, {"in"}, false);
  // Looks into nested tuples, so `for a, (b, loop) in xs` is rejected too. A std::function is used
  // because the lambda calls itself.
  std::function<bool(const Target&)> names_loop = [&](const Target& t) {
    if (t.is_tuple) return std::any_of(t.items.begin(), t.items.end(), names_loop);
    return t.attr.empty() && t.name == "loop";
  };
  if (names_loop(node->target)) fail("Can't assign to special loop variable in for-loop target");
  expect_name("in");
  // Conditional expressions are off here so that a following `if` is read as the loop's filter.
  node->iter = parse_tuple(false, false, {"recursive"}, false);
  if (skip_name("if")) node->filter = parse_expression(true);
  node->recursive = skip_name("recursive");
  // Taken after the iterable and the filter, so mentions there do not count. body_calls is set
  // before the else part is parsed and leaves it out, while uses_loop is set later and includes
  // it. A `loop` that belongs to a nested for also counts, so uses_loop can be true without need.
  const int loop_names_before = loop_names_, calls_before = calls_;
  node->body = parse_statements({"endfor", "else"}, false);
  node->body_calls = calls_ != calls_before;
  if (next().value != "endfor") node->otherwise = parse_statements({"endfor"}, true);
  node->uses_loop = node->recursive || loop_names_ != loop_names_before;
  const Target& t = node->target;
  node->pair_target = t.is_tuple && t.items.size() == 2;
  // Holds for two different plain names, as in `for k, v in ...`. `for a, a` fails on the equal
  // ids, and `for k, (a, b)` is a pair but not a fresh one.
  node->fresh_pair = node->pair_target && t.items[0].attr.empty() && !t.items[0].is_tuple &&
                     t.items[1].attr.empty() && !t.items[1].is_tuple &&
                     t.items[0].id != t.items[1].id;
  if (auto* call = dynamic_cast<const Call*>(node->iter.get())) {
    auto* ga = dynamic_cast<const Getattr*>(call->callee.get());
    const Args& a = call->args;
    // Recognises `d.items()`, `d.keys()` and `d.values()` without arguments on a pure object;
    // another method leaves view at 0. view_of points into the iterable this node owns, so iter
    // must not be replaced afterwards.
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

StmtPtr Parser::parse_if() {
  auto node = std::make_unique<IfStmt>(next().line);
  Soft soft(*this, true);
  while (true) {
    auto test = parse_tuple(false, false, {}, false);
    auto body = parse_statements({"elif", "else", "endif"}, false);
    node->branches.emplace_back(std::move(test), std::move(body));
    // Consumes the name that ended the body. After `elif` the cursor is on a condition, just as it
    // was after `if`, so the loop repeats unchanged.
    const Token& t = next();
    if (t.value == "elif") continue;
    if (t.value == "else") node->otherwise = parse_statements({"endif"}, true);
    break;
  }
  return node;
}

// An `=` decides between the two forms: `{% set x = 1, 2 %}` stores a tuple, while `{% set x |
// upper %}...{% endset %}` takes a body with an optional filter chain. The target may also be
// `ns.x`.
StmtPtr Parser::parse_set() {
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

// The defaults belong to the last parameters: `(a, b=1, c=2)` has three params and two defaults,
// so defaults[0] goes with b. Refusing a plain parameter after a default keeps that alignment.
void Parser::parse_signature(MacroDef& def) {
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

// Gives the three implicit names their ids for every macro and call block, used or not; the uses
// flags are set separately, by parse_primary.
void Parser::finish_macro(MacroDef& def) {
  def.varargs_id = bind("varargs");
  def.kwargs_id = bind("kwargs");
  def.caller_id = bind("caller");
}

StmtPtr Parser::parse_macro() {
  auto node = std::make_unique<MacroStmt>(next().line);
  const Token& n = expect(Tok::kName, "name");
  node->def.name = n.value;
  node->def.line = node->line;
  node->id = bind(n.value);
  Soft soft(*this, false);
  parse_signature(node->def);
  // The macro is on the stack only while its body is parsed, so `caller` in a parameter default
  // does not mark it. The pointer is valid because the node is on the heap, and it must be popped
  // before the node is handed on.
  macros_.push_back(&node->def);
  node->def.body = parse_statements({"endmacro"}, true);
  macros_.pop_back();
  finish_macro(node->def);
  return node;
}

// The block's body becomes a macro named `caller`, with parameters if the tag has them: `{%
// call(x) f() %}`.
StmtPtr Parser::parse_call_block() {
  ++calls_;
  auto node = std::make_unique<CallBlockStmt>(next().line);
  Soft soft(*this, false);
  node->caller.name = "caller";
  node->caller.line = node->line;
  if (is_op("(")) parse_signature(node->caller);
  auto call = parse_expression(true);
  // The outermost node must be the call itself; `{% call f()|upper %}` is a filter and fails. The
  // check also makes the static cast below valid.
  if (!dynamic_cast<Call*>(call.get())) fail("expected call", node->line);
  node->call.reset(static_cast<Call*>(call.release()));
  macros_.push_back(&node->caller);
  node->caller.body = parse_statements({"endcall"}, true);
  macros_.pop_back();
  finish_macro(node->caller);
  return node;
}

StmtPtr Parser::parse_with() {
  auto node = std::make_unique<WithStmt>(next().line);
  while (cur().type != Tok::kBlockEnd) {
    if (!node->targets.empty()) expect_op(",");
    node->targets.push_back(parse_assign_target(true, false, {}, false));
    expect_op("=");
    // A single expression, not a tuple, because the comma separates the pairs in `a = 1, b = 2`.
    // targets[i] belongs to values[i].
    node->values.push_back(parse_expression(true));
  }
  Soft soft(*this, false);
  node->body = parse_statements({"endwith"}, true);
  return node;
}

StmtPtr Parser::parse_filter_block() {
  auto node = std::make_unique<FilterBlockStmt>(next().line);
  Soft soft(*this, false);
  node->filter = parse_filter_chain(true);
  node->body = parse_statements({"endfilter"}, true);
  return node;
}

StmtPtr Parser::parse_block() {
  auto node = std::make_unique<BlockStmt>(next().line);
  node->name = expect(Tok::kName, "name").value;
  // The set covers the whole template, so nested blocks may not repeat a name either.
  if (!block_names_.insert(node->name).second)
    fail("block '" + node->name + "' defined twice", node->line);
  node->scoped = skip_name("scoped");
  skip_name("required");
  // In `a-b` the name ends before the hyphen; this gives a clearer message than a missing end of
  // block would.
  if (is_op("-"))
    fail(
        "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, "
        "use an underscore instead.");
  Soft soft(*this, false);
  node->body = parse_statements({"endblock"}, true);
  // The name may be repeated after `endblock`. A different one is left in place, and subparse then
  // fails where it expects `%}`.
  if (cur().type == Tok::kName && cur().value == node->name) next();
  return node;
}

StmtPtr Parser::parse_autoescape() {
  auto node = std::make_unique<AutoescapeStmt>(next().line);
  node->value = parse_expression(true);
  node->body = parse_statements({"endautoescape"}, true);
  return node;
}

// `ns.x` is recognised by looking one token ahead and only when with_namespace is set; a filled
// attr marks such a target. Other targets are parsed as ordinary expressions and then converted by
// to_target.
Target Parser::parse_assign_target(bool with_tuple, bool name_only,
                                   std::initializer_list<const char*> extra_end,
                                   bool with_namespace) {
  Target t;
  t.line = cur().line;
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

// Accepts names and tuples of them, nested to any shape, and binds each name. A bracketed `[a, b]`
// is a list node with tuple unset, so it is refused.
void Parser::to_target(const Expr& e, Target& t) {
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

std::unique_ptr<Program> parse(std::string_view source) { return Parser(tokenize(source)).run(); }

}  // namespace mirt::jinja
