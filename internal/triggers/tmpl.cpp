#include "internal/triggers/tmpl.h"

#include <fmt/format.h>

#include <ctime>
#include <functional>

namespace velk::triggers {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

namespace tmpl_detail {

// One operand: ".", "$", "$name", each followed by field names (".A.b").
struct Expr {
  enum Base { kDot, kVar } base = kDot;
  std::string var;                  // "$" or "$name" when base is kVar
  std::vector<std::string> fields;  // names after the base
  std::string text;                 // as written, for errors
};

}  // namespace tmpl_detail

using tmpl_detail::Expr;

struct Template::Node {
  enum Kind { kText, kPrint, kIf, kRange } kind = kText;
  std::string text;        // kText
  tmpl_detail::Expr expr;  // kPrint, kIf, kRange
  int line = 1, col = 0;
  std::string key_var, elem_var;  // kRange: "$i", "$t"; one variable fills elem_var alone
  std::vector<std::shared_ptr<Node>> body, other;
};

namespace {

using NodeList = std::vector<std::shared_ptr<Template::Node>>;

[[noreturn]] void parseError(const std::string& name, int line, const std::string& what) {
  throw Error(fmt::format("template: {}:{}: {}", name, line, what));
}

// The words of an action: names, variables, ":=" and "," apart.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (isSpace(s[i])) {
      i++;
      continue;
    }
    if (s[i] == ',') {
      out.push_back(",");
      i++;
      continue;
    }
    if (s.compare(i, 2, ":=") == 0) {
      out.push_back(":=");
      i += 2;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !isSpace(s[j]) && s[j] != ',' && s.compare(j, 2, ":=") != 0) j++;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct Parser {
  std::string name;
  std::string src;
  size_t pos = 0;
  int line = 1;

  // A field chain ".A.b" after pos within w.
  bool fieldsOf(const std::string& w, size_t at, std::vector<std::string>& out) {
    while (at < w.size()) {
      if (w[at] != '.') return false;
      size_t j = at + 1;
      while (j < w.size() && identChar(w[j])) j++;
      if (j == at + 1) return false;
      out.push_back(w.substr(at + 1, j - at - 1));
      at = j;
    }
    return true;
  }

  Expr operand(const std::string& w, const std::vector<std::string>& vars) {
    Expr e;
    e.text = w;
    if (w == ".") return e;
    if (w[0] == '.') {
      if (!fieldsOf(w, 0, e.fields)) parseError(name, line, fmt::format("bad character in {}", w));
      return e;
    }
    if (w[0] == '$') {
      size_t j = 1;
      while (j < w.size() && identChar(w[j])) j++;
      e.base = Expr::kVar;
      e.var = w.substr(0, j);
      bool known = e.var == "$";
      for (const auto& v : vars) known = known || v == e.var;
      if (!known) parseError(name, line, fmt::format("undefined variable \"{}\"", e.var));
      if (!fieldsOf(w, j, e.fields)) parseError(name, line, fmt::format("bad character in {}", w));
      return e;
    }
    if (identChar(w[0])) parseError(name, line, fmt::format("function \"{}\" not defined", w));
    parseError(name, line, fmt::format("unexpected \"{}\" in command", w));
  }

  // Parses up to one of the stop words ("end", "else") or the end of the text; returns the word
  // that stopped it ("" at the end of the text).
  std::string list(NodeList& out, std::vector<std::string>& vars, bool nested) {
    bool trim_next = false;
    while (true) {
      size_t open = src.find("{{", pos);
      std::string text =
          src.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      bool trim_left = open != std::string::npos && open + 3 < src.size() && src[open + 2] == '-' &&
                       isSpace(src[open + 3]);
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k])) k++;
        text.erase(0, k);
      }
      if (trim_left) {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      }
      for (size_t k = pos; k < (open == std::string::npos ? src.size() : open); k++) {
        if (src[k] == '\n') line++;
      }
      if (!text.empty()) {
        auto n = std::make_shared<Template::Node>();
        n->kind = Template::Node::kText;
        n->text = std::move(text);
        out.push_back(n);
      }
      if (open == std::string::npos) {
        pos = src.size();
        if (nested) parseError(name, line, "unexpected EOF");
        return "";
      }
      size_t start = open + (trim_left ? 4 : 2);
      int action_line = line;
      // A comment may hold "}}"; it ends at "*/".
      size_t body_start = start;
      while (body_start < src.size() && isSpace(src[body_start]) && trim_left) body_start++;
      size_t close;
      std::string body;
      if (src.compare(body_start, 2, "/*") == 0) {
        size_t end_c = src.find("*/", body_start + 2);
        if (end_c == std::string::npos) parseError(name, line, "unclosed comment");
        close = src.find("}}", end_c + 2);
        if (close == std::string::npos) parseError(name, line, "unclosed action");
        std::string rest = src.substr(end_c + 2, close - end_c - 2);
        size_t k = 0;
        while (k < rest.size() && isSpace(rest[k])) k++;
        if (rest.substr(k) != "" && rest.substr(k) != "-") {
          parseError(name, line, "comment ends before closing delimiter");
        }
        trim_next = rest.size() >= 2 && rest.back() == '-' && isSpace(rest[rest.size() - 2]);
        body = "";
      } else {
        close = src.find("}}", start);
        if (close == std::string::npos) parseError(name, line, "unclosed action");
        body = src.substr(start, close - start);
        trim_next = body.size() >= 2 && body.back() == '-' && isSpace(body[body.size() - 2]);
        if (trim_next) body.pop_back();
      }
      for (size_t k = open; k < close; k++) {
        if (src[k] == '\n') line++;
      }
      pos = close + 2;
      if (body_start < src.size() && src.compare(body_start, 2, "/*") == 0) continue;
      auto w = words(body);
      if (w.empty()) parseError(name, action_line, "missing value for command");
      if (w[0] == "end" || w[0] == "else") {
        if (w.size() > 1)
          parseError(name, action_line, fmt::format("unexpected {} in {}", w[1], w[0]));
        if (!nested) parseError(name, action_line, fmt::format("unexpected {{{{{}}}}}", w[0]));
        return w[0];
      }
      auto n = std::make_shared<Template::Node>();
      n->line = action_line;
      n->col = static_cast<int>(
          start - (src.rfind('\n', open) == std::string::npos ? 0 : src.rfind('\n', open) + 1));
      if (w[0] == "if") {
        if (w.size() != 2) parseError(name, action_line, "if: one value expected");
        n->kind = Template::Node::kIf;
        n->expr = operand(w[1], vars);
        std::string stop = list(n->body, vars, true);
        if (stop == "else" && list(n->other, vars, true) != "end") {
          parseError(name, line, "expected end; found else");
        }
      } else if (w[0] == "range") {
        n->kind = Template::Node::kRange;
        size_t k = 1;
        std::vector<std::string> declared;
        if (w.size() >= 4 && w[2] == ":=") {
          declared = {w[1]};
          k = 3;
        } else if (w.size() >= 6 && w[2] == "," && w[4] == ":=") {
          declared = {w[1], w[3]};
          k = 5;
        }
        for (const auto& v : declared) {
          if (v.size() < 2 || v[0] != '$') parseError(name, action_line, "bad range variable");
        }
        if (k + 1 != w.size()) parseError(name, action_line, "range: one value expected");
        n->expr = operand(w[k], vars);
        if (declared.size() == 1) n->elem_var = declared[0];
        if (declared.size() == 2) n->key_var = declared[0], n->elem_var = declared[1];
        size_t depth = vars.size();
        vars.insert(vars.end(), declared.begin(), declared.end());
        std::string stop = list(n->body, vars, true);
        if (stop == "else" && list(n->other, vars, true) != "end") {
          parseError(name, line, "expected end; found else");
        }
        vars.resize(depth);
      } else {
        if (w.size() != 1)
          parseError(name, action_line, fmt::format("function \"{}\" not defined", w[0]));
        n->kind = Template::Node::kPrint;
        n->expr = operand(w[0], vars);
      }
      out.push_back(n);
    }
  }
};

// A value met while running a template.
struct Value {
  enum Kind { kNone, kStr, kList, kMap, kTime, kInt, kPayload } kind = kNone;
  std::string s{};
  const std::vector<std::string>* list = nullptr;
  const std::map<std::string, std::string>* map = nullptr;
  TimePoint t{};
  int64_t i = 0;
  const WakeupPayload* p = nullptr;
};

const char* typeName(const Value& v) {
  switch (v.kind) {
    case Value::kStr:
      return "string";
    case Value::kList:
      return "[]string";
    case Value::kMap:
      return "map[string]string";
    case Value::kTime:
      return "time.Time";
    case Value::kInt:
      return "int";
    case Value::kPayload:
      return "agentbackend.WakeupPayload";
    default:
      return "interface {}";
  }
}

// Go's time.Time String form, in UTC.
std::string goTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000, secs--;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

std::string printed(const Value& v, bool missing_zero) {
  switch (v.kind) {
    case Value::kStr:
      return v.s;
    case Value::kInt:
      return std::to_string(v.i);
    case Value::kTime:
      return goTime(v.t);
    case Value::kList: {
      std::string out = "[";
      for (size_t k = 0; k < v.list->size(); k++) out += (k ? " " : "") + (*v.list)[k];
      return out + "]";
    }
    case Value::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, x] : *v.map) {
        out += (first ? "" : " ") + k + ":" + x;
        first = false;
      }
      return out + "]";
    }
    case Value::kPayload: {
      const WakeupPayload& p = *v.p;
      auto list = [](const std::vector<std::string>& l) {
        std::string o = "[";
        for (size_t k = 0; k < l.size(); k++) o += (k ? " " : "") + l[k];
        return o + "]";
      };
      std::string meta = printed(Value{.kind = Value::kMap, .map = &p.Meta}, missing_zero);
      return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", p.IdempotencyKey,
                         p.EventClass, p.Title, p.Body, p.ActionHint, p.DeepLink, list(p.Tags),
                         meta, p.TargetDID, p.SessionID, p.TaskID, p.PeerDID, goTime(p.SentAt));
    }
    default:
      return missing_zero ? "" : "<no value>";
  }
}

bool truth(const Value& v) {
  switch (v.kind) {
    case Value::kStr:
      return !v.s.empty();
    case Value::kList:
      return !v.list->empty();
    case Value::kMap:
      return !v.map->empty();
    case Value::kInt:
      return v.i != 0;
    case Value::kTime:
    case Value::kPayload:
      return true;
    default:
      return false;
  }
}

struct Runner {
  const std::string& name;
  bool missing_zero;
  bool quote;
  const WakeupPayload& root;
  std::vector<std::pair<std::string, Value>> vars{};
  std::string out{};

  [[noreturn]] void fail(const Template::Node& n, const std::string& what) {
    throw Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name, n.line, n.col,
                            name, n.expr.text, what));
  }

  Value field(const Template::Node& n, const Value& v, const std::string& f) {
    if (v.kind == Value::kPayload) {
      const WakeupPayload& p = *v.p;
      auto str = [](const std::string& s) { return Value{.kind = Value::kStr, .s = s}; };
      if (f == "IdempotencyKey") return str(p.IdempotencyKey);
      if (f == "EventClass") return str(p.EventClass);
      if (f == "Title") return str(p.Title);
      if (f == "Body") return str(p.Body);
      if (f == "ActionHint") return str(p.ActionHint);
      if (f == "DeepLink") return str(p.DeepLink);
      if (f == "TargetDID") return str(p.TargetDID);
      if (f == "SessionID") return str(p.SessionID);
      if (f == "TaskID") return str(p.TaskID);
      if (f == "PeerDID") return str(p.PeerDID);
      if (f == "Tags") return Value{.kind = Value::kList, .list = &p.Tags};
      if (f == "Meta") return Value{.kind = Value::kMap, .map = &p.Meta};
      if (f == "SentAt") return Value{.kind = Value::kTime, .t = p.SentAt};
      fail(n, fmt::format("can't evaluate field {} in type {}", f, typeName(v)));
    }
    if (v.kind == Value::kMap) {
      auto it = v.map->find(f);
      if (it == v.map->end()) {
        return missing_zero ? Value{.kind = Value::kStr} : Value{};
      }
      return Value{.kind = Value::kStr, .s = it->second};
    }
    if (v.kind == Value::kNone) fail(n, fmt::format("nil pointer evaluating interface {{}}.{}", f));
    fail(n, fmt::format("can't evaluate field {} in type {}", f, typeName(v)));
  }

  Value eval(const Template::Node& n, const Value& dot) {
    Value v = dot;
    if (n.expr.base == Expr::kVar) {
      if (n.expr.var == "$") {
        v = Value{.kind = Value::kPayload, .p = &root};
      } else {
        for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
          if (it->first == n.expr.var) {
            v = it->second;
            break;
          }
        }
      }
    }
    for (const auto& f : n.expr.fields) v = field(n, v, f);
    return v;
  }

  void walk(const NodeList& list, const Value& dot) {
    for (const auto& n : list) {
      switch (n->kind) {
        case Template::Node::kText:
          out += n->text;
          break;
        case Template::Node::kPrint: {
          std::string s = printed(eval(*n, dot), missing_zero);
          out += quote ? ShellQuote(s) : s;
          break;
        }
        case Template::Node::kIf:
          walk(truth(eval(*n, dot)) ? n->body : n->other, dot);
          break;
        case Template::Node::kRange:
          range(*n, eval(*n, dot), dot);
          break;
      }
    }
  }

  void range(const Template::Node& n, const Value& v, const Value& dot) {
    size_t depth = vars.size();
    auto one = [&](Value key, Value elem) {
      vars.resize(depth);
      if (!n.key_var.empty()) vars.emplace_back(n.key_var, key);
      if (!n.elem_var.empty()) vars.emplace_back(n.elem_var, elem);
      walk(n.body, elem);
    };
    bool any = false;
    if (v.kind == Value::kList) {
      for (size_t k = 0; k < v.list->size(); k++) {
        any = true;
        one(Value{.kind = Value::kInt, .i = static_cast<int64_t>(k)},
            Value{.kind = Value::kStr, .s = (*v.list)[k]});
      }
    } else if (v.kind == Value::kMap) {
      for (const auto& [k, x] : *v.map) {
        any = true;
        one(Value{.kind = Value::kStr, .s = k}, Value{.kind = Value::kStr, .s = x});
      }
    } else if (v.kind != Value::kNone) {
      fail(n, fmt::format("range can't iterate over {}", printed(v, missing_zero)));
    }
    vars.resize(depth);
    if (!any) walk(n.other, dot);
  }
};

}  // namespace

std::shared_ptr<const Template> Template::Parse(const std::string& name, const std::string& text,
                                                bool missing_zero) {
  auto t = std::make_shared<Template>();
  t->name_ = name;
  t->missing_zero_ = missing_zero;
  Parser p{.name = name, .src = text};
  std::vector<std::string> vars;
  p.list(t->root_, vars, false);
  return t;
}

std::string Template::Execute(const WakeupPayload& p, bool quote) const {
  Runner r{.name = name_, .missing_zero = missing_zero_, .quote = quote, .root = p};
  r.walk(root_, Value{.kind = Value::kPayload, .p = &p});
  return std::move(r.out);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace velk::triggers
