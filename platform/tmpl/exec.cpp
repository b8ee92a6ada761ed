// Execution of parsed templates over dynamic values: the walk of the tree, the evaluation of
// pipelines and calls, and the builtin functions.
#include "platform/tmpl/exec.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/tmpl/escape.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/parse.h"
#include "platform/tmpl/print.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/record.h"

namespace tavmira::platform::tmpl {

using value::Kind;
using value::TypeKind;

namespace detail {

namespace {

// A value during execution; `invalid` is Go's "no value" (a missing key, an absent dot),
// which prints as "<no value>" and passes nil to functions.
struct Val {
  Value v;
  // A null Value with this flag off is a different state: EvalField fails on a null receiver, but
  // gives no value again for an invalid one. Where the flag is set here, `v` is null too, so code
  // that reads only `v` passes nil on.
  bool invalid = false;
  // Read in one place, the error at the end of EvalField, which then names the type as interface
  // {} and not by its actual type.
  bool iface =
      false;  // reached through a dynamic slot (a map or list element), as Go's interface {}
  static Val None() { return Val{Value(), true}; }
};

// Unwinds the walk from whatever depth it has reached. ExecuteTree catches it and returns msg
// unchanged, so msg must be complete when thrown. It does not derive from std::exception, so the
// handlers around fn.Call let it pass.
struct ExecError {
  std::string msg;
};

// Walk returns this to its caller: a List stops at the first result that is not None, If and With
// hand it on, and the range loop consumes it.
enum class Ctl { None, Break, Continue };

// Decides if, with, not, and, or. Typed content is judged by its text before the switch on kind,
// so an empty one is false even if its kind would reach the default, which is true. Records and
// callables get that default however empty they are.
bool Truth(const Val& x) {
  if (x.invalid) return false;
  const Value& v = x.v;
  const std::string* t = nullptr;
  if (ContentOf(v, &t) != Content::Plain) return !t->empty();
  switch (v.kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return v.AsBool();
    case Kind::Int:
      return v.AsInt() != 0;
    case Kind::Uint:
      return v.AsUint() != 0;
    case Kind::Float:
      return v.AsFloat() != 0;
    case Kind::Text:
      return !v.AsText().empty();
    case Kind::Bytes:
      return !v.AsBytes().empty();
    case Kind::List:
      return !v.AsList().empty();
    case Kind::Map:
      return !v.AsMap().empty();
    default:
      return true;
  }
}

// The classes that Eq and Lt compare by. Null and no value share Invalid, which makes them equal
// to each other, and plain and typed text share String.
enum class BK { Invalid, Bool, Int, Uint, Float, String, Other };
BK BasicKind(const Val& x) {
  if (x.invalid || x.v.IsNull()) return BK::Invalid;
  if (IsTextLike(x.v)) return BK::String;
  switch (x.v.kind()) {
    case Kind::Bool:
      return BK::Bool;
    case Kind::Int:
      return BK::Int;
    case Kind::Uint:
      return BK::Uint;
    case Kind::Float:
      return BK::Float;
    default:
      return BK::Other;
  }
}
// Needs a text-like value, so callers test IsTextLike or BK::String first; otherwise there may be
// no string behind `t`. The result is a reference, so copy it when `x` is a temporary.
const std::string& TextOfVal(const Val& x) {
  const std::string* t = nullptr;
  if (x.v.kind() == Kind::Text) return x.v.AsText();
  ContentOf(x.v, &t);
  return *t;
}

// The state of one execution. It holds references to the trees, functions, bounds and output, so
// those must outlive it. Errors leave by exception without undoing depth_, vars_ or tmpl_, so a
// State is not to be used again after a throw.
class State {
 public:
  State(const TreeMap& trees, const FuncMap& funcs, int maxDepth, std::string& out,
        const Bounds& bounds)
      : trees_(trees), funcs_(funcs), maxDepth_(maxDepth), out_(out), bounds_(bounds) {}

  // "$" sits at the bottom of the stack, below each later mark, so no Pop in the tree removes it.
  void Run(const Tree* t, const Val& dot) {
    tmpl_ = t;
    vars_.clear();
    vars_.push_back({"$", dot});
    Walk(dot, t->root.get());
  }

  // The position comes from the last At call, not from the caller. Evaluating an argument moves
  // it, so code that has evaluated arguments calls At again before it reports an error of its own.
  [[noreturn]] void Errorf(const std::string& msg) {
    std::string name = tmpl_ ? tmpl_->name : "";
    if (!node_) throw ExecError{fmt::format("template: {}: {}", name, msg)};
    std::string ctx = node_->String();
    // The byte length decides whether to shorten, but the cut is made after at most 20 runes, so a
    // multi-byte character is never split. A text of 30 ASCII characters keeps its first 20 and
    // gains "...".
    if (ctx.size() > 20) {
      size_t i = 0;
      for (int n = 0; n < 20 && i < ctx.size(); n++) {
        int w;
        DecodeRune(ctx, i, w);
        i += w;
      }
      ctx = ctx.substr(0, i) + "...";
    }
    throw ExecError{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}",
                                tmpl_ ? tmpl_->parseName : "", node_->line, node_->col, Quote(name),
                                ctx, msg)};
  }

 private:
  const TreeMap& trees_;
  const FuncMap& funcs_;
  int maxDepth_;
  std::string& out_;
  const Bounds& bounds_;
  unsigned steps_ = 0;  // since stop was last asked
  const Tree* tmpl_ = nullptr;
  // The node that Errorf names; null until the first At.
  const Node* node_ = nullptr;
  int depth_ = 0;
  // A stack, innermost variable last. Blocks take a Mark on entry and Pop back to it, and a name
  // may occur more than once.
  std::vector<std::pair<std::string, Val>> vars_;

  void At(const Node* n) { node_ = n; }

  // ---- variables
  size_t Mark() const { return vars_.size(); }
  // `m` must come from a Mark taken earlier on this same stack, so that the resize only shrinks
  // it.
  void Pop(size_t m) { vars_.resize(m); }
  void Push(const std::string& name, Val v) { vars_.push_back({name, std::move(v)}); }
  // Searches from the innermost variable outwards and changes the entry in place. An assignment
  // inside an if or range body therefore outlives that body's Pop, while a variable declared there
  // does not.
  void SetVar(const std::string& name, Val v) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) {
        vars_[i].second = std::move(v);
        return;
      }
    Errorf("undefined variable: " + name);
  }
  // `n` counts from the top: 1 is the last variable pushed, 2 the one below. WalkRange may use it
  // only while its loop variables are on top of the stack.
  void SetTopVar(size_t n, Val v) { vars_[vars_.size() - n].second = std::move(v); }
  Val VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) return vars_[i].second;
    Errorf("undefined variable: " + name);
  }

  // ---- bounds: counted as the output grows, so that a page past the limit is never built
  void Wrote() {
    // A limit of 0 means no limit. The check follows the append, so each write to out_ must be
    // followed by Wrote, and out_ may pass the limit by the one piece just added before the throw.
    if (bounds_.maxOutput && out_.size() > bounds_.maxOutput)
      throw ExecError{fmt::format("template: {}: output exceeds the limit of {} bytes",
                                  tmpl_ ? tmpl_->name : "", bounds_.maxOutput)};
  }
  void Step() {
    // Asks stop once per 256 nodes walked, to keep the callback cheap: a walk of 600 nodes asks at
    // the 256th and the 512th. A non-empty answer is the reason to end the execution.
    if (!bounds_.stop || ++steps_ < 256) return;
    steps_ = 0;
    if (std::string why = bounds_.stop(); !why.empty())
      throw ExecError{fmt::format("template: {}: {}", tmpl_ ? tmpl_->name : "", why)};
  }

  // ---- walking
  Ctl Walk(const Val& dot, const Node* n) {
    Step();
    switch (n->type) {
      case NodeType::Action: {
        Val v = EvalPipeline(dot, n->pipe.get());
        // An action that declares or assigns prints nothing. A variable it declares stays on the
        // stack until the enclosing if, with, range or template call drops it.
        if (n->pipe->decl.empty()) Print(n, v);
        return Ctl::None;
      }
      case NodeType::Break:
        return Ctl::Break;
      case NodeType::Continue:
        return Ctl::Continue;
      case NodeType::If:
      case NodeType::With: {
        // Marked before the pipeline runs, so that a variable declared in the condition is visible
        // in both branches and gone afterwards.
        size_t m = Mark();
        Val v = EvalPipeline(dot, n->pipe.get());
        Ctl c = Ctl::None;
        // With makes the tested value the new dot, but only for its main branch; the else branch
        // keeps the outer dot.
        if (Truth(v))
          c = Walk(n->type == NodeType::With ? v : dot, n->list.get());
        else if (n->elseList)
          c = Walk(dot, n->elseList.get());
        Pop(m);
        return c;
      }
      case NodeType::List:
        for (const auto& k : n->kids) {
          Ctl c = Walk(dot, k.get());
          // Leaves the rest of the list unwalked and passes the signal up. This is how a break or
          // continue nested in ifs reaches its range.
          if (c != Ctl::None) return c;
        }
        return Ctl::None;
      case NodeType::Range:
        WalkRange(dot, n);
        return Ctl::None;
      case NodeType::Template:
        WalkTemplate(dot, n);
        return Ctl::None;
      case NodeType::Text:
        out_ += n->text;
        Wrote();
        return Ctl::None;
      default:
        At(n);
        Errorf("unknown node: " + n->String());
    }
  }

  void Print(const Node* n, const Val& v) {
    At(n);
    // No value and null are handled before PrintValue, so both print the same text.
    if (v.invalid || v.v.IsNull()) {
      out_ += "<no value>";
      Wrote();
      return;
    }
    if (v.v.kind() == Kind::Callable)
      Errorf(fmt::format("can't print {} of type {}", n->String(), TypeName(v.v)));
    PrintValue(out_, v.v);
    Wrote();
  }

  void WalkRange(const Val& dot, const Node* r) {
    At(r);
    // Two marks are needed. `outer` lies below the loop variables and removes them at the end;
    // `mark` lies above them, so the Pop after each pass drops what the body declared but leaves
    // them on top for SetTopVar.
    size_t outer = Mark();
    Val val = EvalPipeline(dot, r->pipe.get());
    size_t mark = Mark();
    const Node* p = r->pipe.get();
    bool done = false;
    // Runs the body for one element and returns false to stop the loop. Continue needs no case of
    // its own, since it has already cut the body's list short.
    auto one = [&](const Val& index, const Val& elem) -> bool {
      if (!p->decl.empty()) {
        // Assignment goes by name, because the variables may lie anywhere in the stack. With one
        // variable it receives the element; with two, the first receives the index or key.
        if (p->isAssign) {
          if (p->decl.size() > 1)
            SetVar(p->decl[0]->idents[0], index);
          else
            SetVar(p->decl[0]->idents[0], elem);
        } else {
          // EvalPipeline pushed the loop variables in order, each holding the whole collection,
          // and every pass overwrites them. For `$i, $x` the top is `$x` and the one below is
          // `$i`, so the second pass over a list of "a" and "b" sets them to 1 and "b".
          SetTopVar(1, elem);
        }
      }
      if (p->decl.size() > 1) {
        if (p->isAssign)
          SetVar(p->decl[1]->idents[0], elem);
        else
          SetTopVar(2, index);
      }
      Ctl c = Walk(elem, r->list.get());
      Pop(mark);
      return c != Ctl::Break;
    };
    if (!val.invalid) {
      const Value& v = val.v;
      switch (v.kind()) {
        case Kind::List: {
          auto list = v;  // keeps the list alive while the body runs
          const auto& l = list.AsList();
          if (l.empty()) break;
          for (size_t i = 0; i < l.size(); i++)
            if (!one(Val{Value(int64_t(i))}, Val{l[i]})) break;
          // Set even when the body broke out on the first pass, so that the else list runs only
          // for an empty, null or absent collection.
          done = true;
          break;
        }
        case Kind::Map: {
          // `entries` points into the map, and the body may reassign the variable it came from, so
          // this copy has to live as long as the loop.
          auto keep = v;
          if (keep.AsMap().empty()) break;
          auto entries = SortedEntries(keep.AsMap());
          for (const auto* e : entries)
            if (!one(Val{e->first}, Val{e->second})) break;
          done = true;
          break;
        }
        case Kind::Null:
          break;
        default: {
          std::string s;
          PrintValue(s, v);
          Errorf("range can't iterate over " + s);
        }
      }
    }
    // The loop variables are still on the stack here, holding the collection itself, and dot is
    // the outer one.
    if (!done && r->elseList) Walk(dot, r->elseList.get());
    Pop(outer);
  }

  void WalkTemplate(const Val& dot, const Node* t) {
    At(t);
    auto it = trees_.find(t->text);
    if (it == trees_.end() || !it->second->root)
      Errorf(fmt::format("template {} not defined", Quote(t->text)));
    // Stops templates that call themselves without end. With a limit of 2, calls at depth 0 and 1
    // go through and a third nested one fails.
    if (depth_ >= maxDepth_) Errorf(fmt::format("exceeded maximum template depth ({})", maxDepth_));
    // Has to run before vars_ is moved away, since the argument may use the caller's variables.
    // Without an argument the called template gets no value as its dot.
    Val d = t->pipe ? EvalPipeline(dot, t->pipe.get()) : Val::None();
    // The called template starts with a fresh stack in which "$" is its own dot. It can neither
    // read nor assign the caller's variables, which come back when it returns.
    auto saveVars = std::move(vars_);
    const Tree* saveT = tmpl_;
    vars_.clear();
    vars_.push_back({"$", d});
    tmpl_ = it->second.get();
    depth_++;
    Walk(d, tmpl_->root.get());
    depth_--;
    tmpl_ = saveT;
    vars_ = std::move(saveVars);
  }

  // ---- evaluation
  Val EvalPipeline(const Val& dot, const Node* pipe) {
    if (!pipe) return Val::None();
    At(pipe);
    Val value = Val::None();
    bool have = false;
    for (const auto& cmd : pipe->kids) {
      // `value` is both the final argument and the target. The command reads the old value through
      // the pointer and returns before the assignment replaces it. `have` keeps the first command
      // from receiving a final argument at all.
      value = EvalCommand(dot, cmd.get(), have ? &value : nullptr);
      have = true;
      // From here on null counts as no value, so a field taken from a parenthesized pipeline that
      // gave null yields no value, not the nil pointer error.
      if (!value.invalid && value.v.IsNull()) value = Val::None();
      value.iface = false;
    }
    // Runs after the last command, so the pipeline cannot see the variable it declares: in `$x :=
    // $x`, the right side finds the outer `$x`.
    for (const auto& var : pipe->decl) {
      if (pipe->isAssign)
        SetVar(var->idents[0], value);
      else
        Push(var->idents[0], value);
    }
    return value;
  }

  // args[0] is the command's own head, so real arguments start at 1. EvalArg passes an empty list
  // and no final argument, so args[0] is not read in that case.
  void NotAFunction(const std::vector<NodePtr>& args, const Val* final) {
    if (args.size() > 1 || final)
      Errorf("can't give argument to non-function " + args[0]->String());
  }

  Val EvalCommand(const Val& dot, const Node* cmd, const Val* final) {
    const Node* first = cmd->kids[0].get();
    // The kinds handled here may accept arguments or set their own error position. What remains
    // are constants and dot, which refuse arguments before they are evaluated.
    switch (first->type) {
      case NodeType::Field:
        return EvalFieldNode(dot, first, cmd->kids, final);
      case NodeType::Chain:
        return EvalChainNode(dot, first, cmd->kids, final);
      case NodeType::Identifier:
        return EvalFunction(dot, first, cmd, cmd->kids, final);
      case NodeType::Pipe:
        NotAFunction(cmd->kids, final);
        return EvalPipeline(dot, first);
      case NodeType::Variable:
        return EvalVariableNode(dot, first, cmd->kids, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd->kids, final);
    switch (first->type) {
      case NodeType::Bool:
        return Val{Value(first->boolean)};
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        Errorf("nil is not a command");
      case NodeType::Number:
        return IdealConstant(first);
      case NodeType::String:
        return Val{Value(first->text)};
      default:
        Errorf(fmt::format("can't evaluate command {}", Quote(first->String())));
    }
  }

  // Gives a number its type when no parameter type decides it. Spelling matters: "1e3" is a float
  // although its value is whole, and "1000" is an int.
  Val IdealConstant(const Node* c) {
    At(c);
    const std::string& t = c->text;
    // In "0x1e" the e is a digit, so the number must stay the integer 30; only a p exponent makes
    // a hex number a float. Rune constants are exempt too, since the quoted character itself may
    // be '.' or 'e'.
    bool hexInt = t.size() > 2 && t[0] == '0' && (t[1] | 0x20) == 'x' &&
                  t.find_first_of("pP") == std::string::npos;
    bool runeInt = !t.empty() && t[0] == '\'';
    if (c->isFloat && !hexInt && !runeInt && t.find_first_of(".eEpP") != std::string::npos)
      return Val{Value(c->f64)};
    if (c->isInt) return Val{Value(c->i64)};
    // Reached by a number that fits uint64 but not int64, such as 9223372036854775808. Without a
    // parameter type integers become int, so it is refused, not turned into a float.
    if (c->isUint) Errorf(t + " overflows int");
    return Val{Value(c->f64)};
  }

  Val EvalFieldNode(const Val& dot, const Node* f, const std::vector<NodePtr>& args,
                    const Val* final) {
    // Dot is passed twice: once as the context for evaluating arguments, once as the receiver of
    // the first field.
    At(f);
    return EvalFieldChain(dot, dot, f, f->idents, 0, args, final);
  }

  Val EvalChainNode(const Val& dot, const Node* chain, const std::vector<NodePtr>& args,
                    const Val* final) {
    At(chain);
    // Checked here because EvalArg accepts nil and would return a plain null.
    if (chain->sub->type == NodeType::Nil)
      Errorf("indirection through explicit nil in " + chain->String());
    Val pipe = EvalArg(dot, chain->sub.get(), nullptr);
    return EvalFieldChain(dot, pipe, chain, chain->idents, 0, args, final);
  }

  Val EvalVariableNode(const Val& dot, const Node* v, const std::vector<NodePtr>& args,
                       const Val* final) {
    At(v);
    // idents[0] is the variable's name and the fields follow it, hence the start at 1 in the chain
    // below.
    Val value = VarValue(v->idents[0]);
    if (v->idents.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, v, v->idents, 1, args, final);
  }

  Val EvalFieldChain(const Val& dot, Val receiver, const Node* node,
                     const std::vector<std::string>& ident, size_t from,
                     const std::vector<NodePtr>& args, const Val* final) {
    static const std::vector<NodePtr> none;
    size_t n = ident.size();
    // Only the last name receives the arguments. For `$x.a.b 1` the idents are `$x`, `a`, `b`: `a`
    // is looked up without arguments, then `b` is looked up in its result with the 1.
    for (size_t i = from; i + 1 < n; i++)
      receiver = EvalField(dot, ident[i], node, none, nullptr, receiver);
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  Val EvalField(const Val& dot, const std::string& name, const Node* node,
                const std::vector<NodePtr>& args, const Val* final, const Val& receiver) {
    // Absence spreads quietly: if `.a` is a missing map key, `.a.b` is no value as well. If `.a`
    // is present but null, the Null case below raises an error.
    if (receiver.invalid) return Val::None();
    const Value& r = receiver.v;
    bool hasArgs = args.size() > 1 || final;
    switch (r.kind()) {
      case Kind::Record: {
        // Typed content does not expose its fields; it leaves the switch and gets the can't
        // evaluate error.
        if (ContentOf(r) != Content::Plain) break;
        const auto& rec = r.AsRecord();
        // A record without a descriptor, or with fewer fields than its descriptor lists, is
        // treated as lacking the field.
        int at = rec.desc ? rec.desc->Find(name) : -1;
        if (at < 0 || size_t(at) >= rec.fields.size()) break;
        const Value& fv = rec.fields[at];
        // A callable field is invoked as soon as it is named, so the template sees its result. A
        // callable found in a map is returned uncalled and has to go through `call`.
        if (fv.kind() == Kind::Callable)
          return EvalCall(dot, fv.AsCallable(), node, name, args, final);
        if (hasArgs) Errorf(name + " has arguments but cannot be invoked as function");
        const value::TypeDesc* ft = rec.desc->fields[at].type;
        return Val{fv, false, !ft || ft->kind == TypeKind::Any};
      }
      case Kind::Map: {
        if (hasArgs) Errorf(name + " is not a method but has arguments");
        // Compares text keys one by one, so a key of another kind never matches a field name. A
        // missing key is no value, not an error.
        for (const auto& [k, e] : r.AsMap())
          if (k.kind() == Kind::Text && k.AsText() == name) return Val{e, false, true};
        return Val::None();
      }
      case Kind::Null:
        Errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
      default:
        break;
    }
    Errorf(fmt::format("can't evaluate field {} in type {}", name,
                       receiver.iface ? "interface {}" : TypeName(r)));
  }

  // `type` is the parameter's declared type, or null if unknown. It affects number literals only;
  // other values are passed on without a check or conversion.
  Val EvalArg(const Val& dot, const Node* n, const value::TypeDesc* type) {
    At(n);
    // An empty list stands for "no arguments", as it fails the `args.size() > 1` tests just as a
    // lone head does.
    static const std::vector<NodePtr> none;
    switch (n->type) {
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        // A literal nil is a null Value, not no value, so the invalid flag stays off.
        return Val{Value()};
      case NodeType::Field: {
        std::vector<NodePtr> one;  // Go passes the field itself as the only "argument"
        return EvalFieldChain(dot, dot, n, n->idents, 0, none, nullptr);
      }
      case NodeType::Variable:
        return EvalVariableNode(dot, n, none, nullptr);
      case NodeType::Pipe:
        return EvalPipeline(dot, n);
      case NodeType::Identifier:
        return EvalFunction(dot, n, n, none, nullptr);
      case NodeType::Chain:
        return EvalChainNode(dot, n, none, nullptr);
      case NodeType::Bool:
        return Val{Value(n->boolean)};
      case NodeType::String:
        return Val{Value(n->text)};
      case NodeType::Number: {
        // The parameter decides the literal's type: 1 given to a Float64 parameter becomes the
        // float 1, and 1.5 given to an Int parameter is an error. Other parameter types fall
        // through to IdealConstant.
        if (type) {
          switch (type->kind) {
            case TypeKind::Float32:
            case TypeKind::Float64:
              if (!n->isFloat) Errorf("expected float; found " + n->text);
              return Val{Value(n->f64)};
            case TypeKind::Int:
            case TypeKind::Int8:
            case TypeKind::Int16:
            case TypeKind::Int32:
            case TypeKind::Int64:
              if (!n->isInt) Errorf("expected integer; found " + n->text);
              return Val{Value(n->i64)};
            case TypeKind::Uint:
            case TypeKind::Uint8:
            case TypeKind::Uint16:
            case TypeKind::Uint32:
            case TypeKind::Uint64:
              if (!n->isUint) Errorf("expected unsigned integer; found " + n->text);
              return Val{Value(n->u64)};
            default:
              break;
          }
        }
        return IdealConstant(n);
      }
      default:
        Errorf("can't handle " + n->String() + " for arg");
    }
  }

  // ---- calls
  Val EvalFunction(const Val& dot, const Node* id, const Node* cmd,
                   const std::vector<NodePtr>& args, const Val* final) {
    At(id);
    const std::string& name = id->text;
    // Nodes with an escaper index skip the lookup by name, so a function in funcs_ cannot replace
    // them.
    if (id->escaper >= 0) {
      std::vector<Value> argv;
      for (size_t i = 1; i < args.size(); i++)
        argv.push_back(EvalArg(dot, args[i].get(), nullptr).v);
      if (final) argv.push_back(final->v);
      return Val{Value(CallEscaper(id->escaper, argv))};
    }
    // funcs_ comes before the builtins, so an entry there replaces a builtin of the same name.
    // Replacing `and` or `or` this way also loses their short circuit, because EvalCall evaluates
    // every argument first. A null entry falls through to the builtin.
    if (auto it = funcs_.find(name); it != funcs_.end() && it->second)
      return EvalCall(dot, *it->second, cmd, name, args, final);
    return Builtin(dot, name, cmd, args, final);
  }

  // Evaluates left to right and puts the piped value last: `.x | printf "%d"` gives "%d", then
  // `.x`.
  std::vector<Val> Args(const Val& dot, const std::vector<NodePtr>& args, const Val* final) {
    std::vector<Val> out;
    for (size_t i = 1; i < args.size(); i++) out.push_back(EvalArg(dot, args[i].get(), nullptr));
    if (final) out.push_back(*final);
    return out;
  }

  void CountArgs(const std::string& name, size_t got, size_t want, bool atLeast) {
    if (atLeast ? got < want : got != want)
      Errorf(fmt::format("wrong number of args for {}: want {}{} got {}", name,
                         atLeast ? "at least " : "", want, got));
  }

  Val EvalCall(const Val& dot, const Callable& fn, const Node* node, const std::string& name,
               const std::vector<NodePtr>& args, const Val* final) {
    size_t numIn = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
    // Includes the variadic slot. A function with one plain and one variadic parameter has fixed =
    // 2 and needs at least 1 argument.
    size_t fixed = fn.params.size();
    if (fn.variadic)
      CountArgs(name, numIn, fixed ? fixed - 1 : 0, true);
    else
      CountArgs(name, numIn, fixed, false);
    if (fn.results.size() > 1)
      Errorf(fmt::format("can't call method/function {} with {} results", Quote(name),
                         fn.results.size() + 1));
    std::vector<Value> argv;
    for (size_t i = 1; i < args.size(); i++) {
      size_t k = i - 1;
      const value::TypeDesc* t = nullptr;
      // For those two parameters, argument 0 takes params[0], while argument 1 and later ones take
      // the element type of params[1]. The type stays null where the descriptor gives none, and
      // literals then get their default type.
      if (k < fixed && !(fn.variadic && k + 1 == fixed))
        t = fn.params[k];
      else if (fn.variadic && fixed && fn.params[fixed - 1])
        t = fn.params[fixed - 1]->elem;
      argv.push_back(EvalArg(dot, args[i].get(), t).v);
    }
    if (final) argv.push_back(final->invalid ? Value() : final->v);
    pub::Result<std::vector<Value>> r;
    try {
      r = fn.Call(argv);
    } catch (const std::exception& e) {
      // Evaluating the arguments moved the error position, so it is set back to the call. A thrown
      // exception and a failed Result give the same message.
      At(node);
      Errorf(fmt::format("error calling {}: {}", name, e.what()));
    }
    if (!r) {
      At(node);
      Errorf(fmt::format("error calling {}: {}", name, r.error().String()));
    }
    if (r->empty()) return Val::None();
    return Val{(*r)[0]};
  }

  // Being noreturn, it can end a switch case or a branch in Builtin without a break or return
  // after it.
  [[noreturn]] void CallError(const Node* node, const std::string& name, const std::string& msg) {
    At(node);
    Errorf(fmt::format("error calling {}: {}", name, msg));
  }

  static Value Arg(const Val& v) { return v.invalid ? Value() : v.v; }

  // Text of the arguments as the escaping builtins see them.
  static std::string EvalArgs(const std::vector<Val>& a) {
    // A lone plain text is returned unchanged without going through Sprint. In the other cases
    // null and absent arguments are replaced by the text "<no value>" first, so that they are not
    // printed as nil.
    if (a.size() == 1 && !a[0].invalid && a[0].v.kind() == Kind::Text) return a[0].v.AsText();
    std::vector<Value> vs;
    for (const auto& x : a) vs.push_back(x.invalid || x.v.IsNull() ? Value("<no value>") : x.v);
    return Sprint(vs);
  }

  Val Builtin(const Val& dot, const std::string& name, const Node* cmd,
              const std::vector<NodePtr>& args, const Val* final) {
    // A builtin at the head of a chain ({{printf.T}}) comes with no argument nodes at all.
    size_t numIn = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
    // Arguments are evaluated one at a time and the first that settles the answer is returned as
    // it is, not as a bool: `and 0 .x` gives 0 without evaluating `.x`. The piped value was
    // computed beforehand and counts as the last argument.
    if (name == "and" || name == "or") {
      CountArgs(name, numIn, 1, true);
      bool isOr = name == "or";
      Val v;
      for (size_t i = 1; i < args.size(); i++) {
        v = EvalArg(dot, args[i].get(), nullptr);
        if (Truth(v) == isOr) return v;
      }
      if (final) v = *final;
      return v;
    }
    if (name == "not") {
      CountArgs(name, numIn, 1, false);
      return Val{Value(!Truth(Args(dot, args, final)[0]))};
    }
    if (name == "len") {
      CountArgs(name, numIn, 1, false);
      Val a = Args(dot, args, final)[0];
      const Value& v = a.v;
      // Counts bytes, not characters, for plain and typed text alike.
      if (IsTextLike(v) && !a.invalid) return Val{Value(int64_t(TextOfVal(a).size()))};
      switch (a.invalid ? Kind::Null : v.kind()) {
        case Kind::Bytes:
          return Val{Value(int64_t(v.AsBytes().size()))};
        case Kind::List:
          return Val{Value(int64_t(v.AsList().size()))};
        case Kind::Map:
          return Val{Value(int64_t(v.AsMap().size()))};
        case Kind::Null:
          CallError(cmd, name, "len of nil pointer");
        default:
          CallError(cmd, name, "len of type " + TypeName(v));
      }
    }
    if (name == "index") {
      CountArgs(name, numIn, 1, true);
      auto a = Args(dot, args, final);
      Val item = a[0];
      if (item.invalid || item.v.IsNull()) CallError(cmd, name, "index of untyped nil");
      // Each further argument indexes the result of the one before, so `index x 1 2` is x[1][2].
      // With no index the item itself is returned.
      for (size_t i = 1; i < a.size(); i++) {
        const Value& v = item.v;
        if (item.invalid || v.IsNull()) CallError(cmd, name, "index of nil pointer");
        if (v.kind() == Kind::List || v.kind() == Kind::Bytes || IsTextLike(v)) {
          size_t len = v.kind() == Kind::List    ? v.AsList().size()
                       : v.kind() == Kind::Bytes ? v.AsBytes().size()
                                                 : TextOfVal(item).size();
          int64_t x = IndexArg(cmd, name, a[i], len);
          // IndexArg also accepts x == len, which slice needs as an end. For a list of 3 elements,
          // index 3 passes there and is stopped here.
          if (size_t(x) >= len) CallError(cmd, name, fmt::format("index out of range: {}", x));
          // `v` refers to item.v, so the element goes into a new Val before item is overwritten.
          // Bytes and text give a number, not a character: index 1 of "abc" is 98. The unsigned
          // char cast keeps bytes from 0x80 up from turning into huge values.
          if (v.kind() == Kind::List)
            item = Val{v.AsList()[x]};
          else if (v.kind() == Kind::Bytes)
            item = Val{Value(uint64_t(v.AsBytes()[x]))};
          else
            item = Val{Value(uint64_t((unsigned char)TextOfVal(item)[x]))};
        } else if (v.kind() == Kind::Map) {
          Value key = Arg(a[i]);
          // maps keyed by text (all that JSON and records give) take text keys only
          bool textKeys = std::all_of(v.AsMap().begin(), v.AsMap().end(),
                                      [](const auto& e) { return e.first.kind() == Kind::Text; });
          // textKeys is also true for an empty map, so a number used as a key is an error there
          // too.
          if (textKeys && !IsTextLike(key))
            CallError(cmd, name, "value has type " + TypeName(key) + "; should be string");
          // Typed content is turned into plain text, so that it can equal a text key in the
          // comparison below.
          if (IsTextLike(key) && key.kind() != Kind::Text) key = Value(TextOfVal(Val{key}));
          // A missing key gives null, not an error, but a further index into that null fails at
          // the top of the loop.
          Val found{Value()};
          for (const auto& [k, e] : v.AsMap())
            if (k == key) {
              found = Val{e};
              break;
            }
          item = found;
        } else if (v.kind() == Kind::Record && ContentOf(v) == Content::Plain &&
                   IsTextLike(Arg(a[i]))) {
          // records index by field name, as maps by key
          const auto& rec = v.AsRecord();
          int at = rec.desc ? rec.desc->Find(TextOfVal(a[i])) : -1;
          if (at < 0)
            CallError(cmd, name, "no field " + TextOfVal(a[i]) + " in type " + TypeName(v));
          item = Val{rec.fields[at]};
        } else {
          CallError(cmd, name, "can't index item of type " + TypeName(v));
        }
      }
      return item;
    }
    if (name == "slice") {
      CountArgs(name, numIn, 1, true);
      auto a = Args(dot, args, final);
      Val item = a[0];
      if (item.invalid || item.v.IsNull()) CallError(cmd, name, "slice of untyped nil");
      // This limit also protects idx below, which has room for three indexes.
      if (a.size() - 1 > 3)
        CallError(cmd, name, fmt::format("too many slice indexes: {}", a.size() - 1));
      const Value& v = item.v;
      size_t len;
      bool text = IsTextLike(v);
      if (text) {
        if (a.size() - 1 == 3) CallError(cmd, name, "cannot 3-index slice a string");
        len = TextOfVal(item).size();
      } else if (v.kind() == Kind::List) {
        len = v.AsList().size();
      } else if (v.kind() == Kind::Bytes) {
        len = v.AsBytes().size();
      } else {
        CallError(cmd, name, "can't slice item of type " + TypeName(v));
      }
      // Missing indexes keep these defaults. For length 5, `slice x 2` gives 2, 5, 5 and `slice x
      // 1 3` gives 1, 3, 5, which selects elements 1 and 2.
      int64_t idx[3] = {0, int64_t(len), int64_t(len)};
      for (size_t i = 1; i < a.size(); i++) {
        idx[i - 1] = IndexArg(cmd, name, a[i], len);
        if (size_t(idx[i - 1]) > len)
          CallError(cmd, name, fmt::format("index out of range: {}", idx[i - 1]));
      }
      if (idx[0] > idx[1])
        CallError(cmd, name, fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
      // The third index is only checked; the result is a copy of the range from idx[0] to idx[1]
      // either way.
      if (a.size() - 1 == 3 && idx[1] > idx[2])
        CallError(cmd, name, fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
      // Offsets are bytes, so a slice may cut through a multi-byte character. Typed content comes
      // back as a plain string.
      if (text) return Val{Value(TextOfVal(item).substr(idx[0], idx[1] - idx[0]))};
      if (v.kind() == Kind::Bytes) {
        const auto& b = v.AsBytes();
        return Val{Value(value::Bytes(b.begin() + idx[0], b.begin() + idx[1]))};
      }
      const auto& l = v.AsList();
      return Val{Value(value::List(l.begin() + idx[0], l.begin() + idx[1]))};
    }
    if (name == "print" || name == "println" || name == "printf") {
      if (name == "printf") CountArgs(name, numIn, 1, true);
      auto a = Args(dot, args, final);
      std::vector<Value> vs;
      for (const auto& x : a) vs.push_back(Arg(x));
      if (name == "print") return Val{Value(Sprint(vs))};
      if (name == "println") return Val{Value(Sprintln(vs))};
      if (!IsTextLike(vs[0])) {
        // The format may have come through the pipe, in which case there is no argument node to
        // point at and the error names the command.
        At(args.size() > 1 ? args[1].get() : cmd);
        Errorf("wrong type for value; expected string; got " + TypeName(vs[0]));
      }
      // A copy, because TextOfVal returns a reference and the Val passed to it ends with this
      // statement.
      std::string f = TextOfVal(Val{vs[0]});
      return Val{Value(detail::Sprintf(f, std::span<const Value>(vs).subspan(1)))};
    }
    if (name == "html") return Val{Value(HTMLEscapeString(EvalArgs(Args(dot, args, final))))};
    if (name == "js") return Val{Value(JSEscapeString(EvalArgs(Args(dot, args, final))))};
    if (name == "urlquery") return Val{Value(QueryEscape(EvalArgs(Args(dot, args, final))))};
    if (name == "call") {
      CountArgs(name, numIn, 1, true);
      // The arguments are evaluated without the function's parameter types, so a literal 1 arrives
      // as an int even where EvalCall would have made it a float.
      auto a = Args(dot, args, final);
      if (a[0].invalid || a[0].v.IsNull()) CallError(cmd, name, "call of nil");
      if (a[0].v.kind() != Kind::Callable)
        CallError(cmd, name, "non-function of type " + TypeName(a[0].v));
      const Callable& fn = a[0].v.AsCallable();
      size_t fixed = fn.params.size();
      size_t got = a.size() - 1;
      // Written as got + 1 < fixed so that nothing is subtracted from an unsigned zero. When it
      // holds for a variadic function, fixed is at least 2, so fixed - 1 in the message cannot
      // wrap.
      if (fn.variadic ? got + 1 < fixed : got != fixed)
        CallError(cmd, name,
                  fmt::format("wrong number of args: got {} want {}{}", got,
                              fn.variadic ? "at least " : "", fn.variadic ? fixed - 1 : fixed));
      std::vector<Value> argv;
      for (size_t i = 1; i < a.size(); i++) argv.push_back(Arg(a[i]));
      pub::Result<std::vector<Value>> r;
      try {
        r = fn.Call(argv);
      } catch (const std::exception& e) {
        CallError(cmd, name, e.what());
      }
      if (!r) CallError(cmd, name, r.error().String());
      if (r->empty()) return Val::None();
      return Val{(*r)[0]};
    }
    if (name == "eq") {
      CountArgs(name, numIn, 1, true);
      auto a = Args(dot, args, final);
      if (a.size() < 2) CallError(cmd, name, "missing argument for comparison");
      // True if the first argument equals at least one of the others: `eq 1 2 1` is true. It stops
      // at the first match, so `eq 1 1 "x"` is true and the mismatched "x" raises no error.
      for (size_t i = 1; i < a.size(); i++) {
        bool t = Eq(cmd, name, a[0], a[i]);
        if (t) return Val{Value(true)};
      }
      return Val{Value(false)};
    }
    if (name == "ne") {
      CountArgs(name, numIn, 2, false);
      auto a = Args(dot, args, final);
      return Val{Value(!Eq(cmd, name, a[0], a[1]))};
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      CountArgs(name, numIn, 2, false);
      auto a = Args(dot, args, final);
      // The four orderings are derived from Lt and Eq. For `gt 3 2`, less is false and Eq is
      // false, so le is false and the result is true.
      bool less = Lt(cmd, name, a[0], a[1]);
      if (name == "lt") return Val{Value(less)};
      if (name == "ge") return Val{Value(!less)};
      bool le = less || Eq(cmd, name, a[0], a[1]);
      return Val{Value(name == "le" ? le : !le)};
    }
    At(args[0].get());
    Errorf(fmt::format("{} is not a defined function", Quote(name)));
  }

  // Returns a value from 0 to len inclusive. A caller that reads an element must exclude len
  // itself.
  int64_t IndexArg(const Node* cmd, const std::string& name, const Val& idx, size_t len) {
    int64_t x;
    if (idx.invalid || idx.v.IsNull()) CallError(cmd, name, "cannot index slice/array with nil");
    // An unsigned index beyond INT64_MAX becomes -1, so that the range check below rejects it and
    // the cast cannot overflow.
    if (idx.v.kind() == Kind::Int)
      x = idx.v.AsInt();
    else if (idx.v.kind() == Kind::Uint)
      x = idx.v.AsUint() > uint64_t(INT64_MAX) ? -1 : int64_t(idx.v.AsUint());
    else
      CallError(cmd, name, "cannot index slice/array with type " + TypeName(idx.v));
    if (x < 0 || size_t(x) > len) CallError(cmd, name, fmt::format("index out of range: {}", x));
    return x;
  }

  bool Eq(const Node* cmd, const std::string& name, const Val& a, const Val& b) {
    BK k1 = BasicKind(a), k2 = BasicKind(b);
    if (k1 != k2) {
      // The sign is tested before the cast, since -1 as uint64_t would equal the largest unsigned
      // value. Int and uint are the one mixed pair that compares; `eq 1 1.0` is an error.
      if (k1 == BK::Int && k2 == BK::Uint)
        return a.v.AsInt() >= 0 && uint64_t(a.v.AsInt()) == b.v.AsUint();
      if (k1 == BK::Uint && k2 == BK::Int)
        return b.v.AsInt() >= 0 && a.v.AsUint() == uint64_t(b.v.AsInt());
      if (k1 != BK::Invalid && k2 != BK::Invalid)
        CallError(cmd, name, "incompatible types for comparison");
      // Null or no value against something else is unequal, not an error, so templates can test
      // for nil with any type.
      return false;
    }
    switch (k1) {
      case BK::Bool:
        return a.v.AsBool() == b.v.AsBool();
      case BK::Int:
        return a.v.AsInt() == b.v.AsInt();
      case BK::Uint:
        return a.v.AsUint() == b.v.AsUint();
      case BK::Float:
        return a.v.AsFloat() == b.v.AsFloat();
      case BK::String:
        return TextOfVal(a) == TextOfVal(b);
      case BK::Invalid:
        return true;
      default:
        // Both sides are Other here. Lists and maps are refused; the kinds that remain use Value's
        // own equality.
        if (a.v.kind() == Kind::List || a.v.kind() == Kind::Map || b.v.kind() == Kind::List ||
            b.v.kind() == Kind::Map)
          CallError(cmd, name,
                    fmt::format("non-comparable types {}: {}, {}: {}", "", TypeName(a.v),
                                TypeName(b.v), ""));
        return a.v == b.v;
    }
  }

  bool Lt(const Node* cmd, const std::string& name, const Val& a, const Val& b) {
    BK k1 = BasicKind(a), k2 = BasicKind(b);
    // Unlike Eq, null has no place in an ordering and is an error, as are lists, maps and records.
    if (k1 == BK::Invalid || k1 == BK::Other || k2 == BK::Invalid || k2 == BK::Other)
      CallError(cmd, name, "invalid type for comparison");
    if (k1 != k2) {
      // A negative int is below every unsigned value and has to be settled before the cast; the
      // mirrored case below tests the sign for the same reason.
      if (k1 == BK::Int && k2 == BK::Uint)
        return a.v.AsInt() < 0 || uint64_t(a.v.AsInt()) < b.v.AsUint();
      if (k1 == BK::Uint && k2 == BK::Int)
        return b.v.AsInt() >= 0 && a.v.AsUint() < uint64_t(b.v.AsInt());
      CallError(cmd, name, "incompatible types for comparison");
    }
    switch (k1) {
      case BK::Bool:
        CallError(cmd, name, "invalid type for comparison");
      case BK::Int:
        return a.v.AsInt() < b.v.AsInt();
      case BK::Uint:
        return a.v.AsUint() < b.v.AsUint();
      case BK::Float:
        return a.v.AsFloat() < b.v.AsFloat();
      // Orders by bytes, so "Z" comes before "a".
      case BK::String:
        return TextOfVal(a) < TextOfVal(b);
      default:
        CallError(cmd, name, "invalid type for comparison");
    }
  }
};

}  // namespace

// Output is appended to `out` during the walk. On failure the text written up to that point stays
// there, so the caller must look at the status before using it.
pub::Status ExecuteTree(const TreeMap& trees, const FuncMap& funcs, int maxDepth, std::string& out,
                        std::string_view name, const Value& data, const Bounds& bounds) {
  auto it = trees.find(name);
  // Null data makes dot no value, so `.x` on it prints "<no value>" and does not fail with the nil
  // pointer error.
  Val dot{data, data.IsNull()};
  State s(trees, funcs, maxDepth, out, bounds);
  try {
    s.Run(it->second.get(), dot);
  } catch (const ExecError& e) {
    return pub::FailText(e.msg);
  } catch (const std::exception& e) {
    // Exceptions that did not pass through Errorf carry no position, so the message has just the
    // template's name.
    return pub::FailText(fmt::format("template: {}: {}", name, e.what()));
  }
  return {};
}

}  // namespace detail
}  // namespace tavmira::platform::tmpl
