#include "internal/cli/envelope.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/strings.h"

namespace velk::cli {
namespace {

using ojson = nlohmann::ordered_json;

ojson StepsJSON(const std::vector<NextStep>& steps) {
  ojson arr = ojson::array();
  for (const auto& s : steps) {
    ojson o;
    o["cmd"] = s.Cmd;
    if (!s.Hint.empty()) o["hint"] = s.Hint;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Width in characters (UTF-8 code points), as the column padding counts it.
size_t RuneCount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string EscapeHTMLInJSON(std::string text) { return velk::EscapeHTMLInJSON(text); }

std::string EncodeEnvelope(const Envelope& e) {
  ojson j = ojson::object();
  if (e.Data && !e.Data->is_null()) j["data"] = ojson::parse(e.Data->dump());
  if (!e.Next.empty()) j["next"] = StepsJSON(e.Next);
  if (e.Undo) {
    ojson u;
    u["available"] = e.Undo->Available;
    if (!e.Undo->Cmd.empty()) u["cmd"] = e.Undo->Cmd;
    if (e.Undo->WindowSeconds != 0) u["window_seconds"] = e.Undo->WindowSeconds;
    if (!e.Undo->AfterWindow.empty()) u["after_window"] = e.Undo->AfterWindow;
    j["undo"] = std::move(u);
  }
  if (!e.Warnings.empty()) j["warnings"] = e.Warnings;
  if (e.Error) {
    ojson er;
    er["kind"] = e.Error->Kind;
    if (!e.Error->Code.empty()) er["code"] = e.Error->Code;
    er["msg"] = e.Error->Msg;
    if (!e.Error->Next.empty()) er["next"] = StepsJSON(e.Error->Next);
    j["error"] = std::move(er);
  }
  return EscapeHTMLInJSON(j.dump(2, ' ', false, ojson::error_handler_t::replace)) + "\n";
}

void EmitEnvelope(const Envelope& e) {
  auto text = EncodeEnvelope(e);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void EmitEnvelopeError(std::string_view kind, std::string_view code, std::string_view msg,
                       const std::vector<NextStep>& next) {
  Envelope e;
  e.Error = EnvelopeError{std::string(kind), std::string(code), std::string(msg), next};
  EmitEnvelope(e);
}

Classified classifyCLIError(std::string_view text) {
  Classified c;
  std::string msg(text);
  static const std::string kHint = "\n  → try: ";
  if (auto pos = msg.find(kHint); pos != std::string::npos) {
    c.Next.push_back(
        {std::string(TrimSpace(std::string_view(msg).substr(pos + kHint.size()))), ""});
    msg.resize(pos);
  }
  auto starts = [&](std::string_view p) { return std::string_view(msg).substr(0, p.size()) == p; };
  auto has = [&](std::string_view p) { return msg.find(p) != std::string::npos; };
  if (starts("invalid task id"))
    c.Kind = "invalid-task-id";
  else if (has("not found locally — gossip may not"))
    c.Kind = "task-not-found-locally";
  else if (starts("Name") && has("is too short"))
    c.Kind = "name-too-short", c.Code = "ANS-1010";
  else if (starts("Name") && has("already registered"))
    c.Kind = "name-already-taken", c.Code = "ANS-1011";
  else if (starts("Name") && has("is reserved"))
    c.Kind = "name-reserved", c.Code = "ANS-1012";
  else if (starts("Name") && has("invalid format"))
    c.Kind = "invalid-name-format", c.Code = "ANS-1013";
  else if (starts("unknown task subcommand") || starts("unknown svc subcommand"))
    c.Kind = "unknown-subcommand";
  else if (starts("usage:"))
    c.Kind = "usage";
  else if (has("cannot reach daemon"))
    c.Kind = "daemon-unreachable";
  else if (has("unauthorized"))
    c.Kind = "unauthorized";
  else
    c.Kind = "error";
  c.Msg = std::move(msg);
  return c;
}

std::vector<NextStep> filterValidSteps(const std::vector<NextStep>& steps) {
  std::vector<NextStep> out;
  for (const auto& s : steps) {
    NextStep t{std::string(TrimSpace(s.Cmd)), std::string(TrimSpace(s.Hint))};
    if (t.Cmd == "velk" || t.Cmd.rfind("velk ", 0) == 0) out.push_back(std::move(t));
  }
  return out;
}

std::string FormatNextBlock(const std::vector<NextStep>& steps) {
  auto valid = filterValidSteps(steps);
  if (valid.empty()) return "";
  size_t width = 0;
  for (const auto& s : valid) width = std::max(width, RuneCount(s.Cmd));
  std::string out = "\nNext:\n";
  for (const auto& s : valid) {
    out += "  → " + s.Cmd;
    if (!s.Hint.empty()) out += std::string(width - RuneCount(s.Cmd), ' ') + " — " + s.Hint;
    out += "\n";
  }
  return out;
}

void printNextTo(std::FILE* w, const std::vector<NextStep>& steps) {
  auto text = FormatNextBlock(steps);
  std::fwrite(text.data(), 1, text.size(), w);
}

const std::vector<std::string> TaskWriteVerbs = {
    "work-on", "submit",  "bid",   "claim",     "approve", "accept", "reject", "dispute", "cancel",
    "abandon", "comment", "block", "heartbeat", "link",    "unlink", "review", "sync"};

std::string CrossTaskWriteError::Error() const {
  return "velk-cli refused: task " + Verb + " targets task " + TargetTaskID +
         " but this process is bound to VELK_TASK_ID=" + EnvTaskID +
         " (spawned by velk's orchestrator). Workers may only write to their own card; "
         "to coordinate with other cards, leave a note with 'velk board card comment <id> "
         "--body=...' or hand work over with 'velk board card handoff <id> --to=<did>'.";
}

std::optional<CrossTaskWriteError> EnforceTaskIDEnvGate(std::string_view verb,
                                                        std::string_view target_task_id) {
  const char* env = std::getenv("VELK_TASK_ID");
  std::string bound(TrimSpace(env ? env : ""));
  if (bound.empty()) return std::nullopt;
  if (std::find(TaskWriteVerbs.begin(), TaskWriteVerbs.end(), verb) == TaskWriteVerbs.end()) {
    return std::nullopt;
  }
  std::string target(TrimSpace(target_task_id));
  if (target.empty() || target == bound) return std::nullopt;
  return CrossTaskWriteError{bound, target, std::string(verb)};
}

}  // namespace velk::cli
