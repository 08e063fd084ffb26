// Machine-readable output: the JSON envelope that agents read instead of prose, the
// classification of error texts into stable kinds, the "Next:" block of suggested commands
// for people, and the guard that keeps an orchestrated worker writing only to its own task.
// Stateless; safe for concurrent use (writes go to standard output whole).
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

struct NextStep {
  std::string Cmd;
  std::string Hint;
};

struct UndoHint {
  bool Available = false;
  std::string Cmd;
  long long WindowSeconds = 0;
  std::string AfterWindow;
};

struct EnvelopeError {
  std::string Kind;
  std::string Code;
  std::string Msg;
  std::vector<NextStep> Next;
};

struct Envelope {
  std::optional<nlohmann::json> Data;
  std::vector<NextStep> Next;
  std::optional<UndoHint> Undo;
  std::vector<std::string> Warnings;
  std::optional<EnvelopeError> Error;
};

// The envelope as text: two-space indentation, members in the fixed order, empty members left
// out, "<", ">" and "&" written as \u003c, \u003e, \u0026; ends with a line break.
std::string EncodeEnvelope(const Envelope& e);
void EmitEnvelope(const Envelope& e);
void EmitEnvelopeError(std::string_view kind, std::string_view code, std::string_view msg,
                       const std::vector<NextStep>& next);

struct Classified {
  std::string Kind;
  std::string Code;
  std::string Msg;
  std::vector<NextStep> Next;
};
Classified classifyCLIError(std::string_view text);

std::vector<NextStep> filterValidSteps(const std::vector<NextStep>& steps);
// Prints the "Next:" block; nothing when no valid step is left.
void printNextTo(std::FILE* w, const std::vector<NextStep>& steps);
std::string FormatNextBlock(const std::vector<NextStep>& steps);

extern const std::vector<std::string> TaskWriteVerbs;

struct CrossTaskWriteError {
  std::string EnvTaskID;
  std::string TargetTaskID;
  std::string Verb;
  std::string Error() const;
};
std::optional<CrossTaskWriteError> EnforceTaskIDEnvGate(std::string_view verb,
                                                        std::string_view target_task_id);

// JSON text with HTML-sensitive characters escaped, as the system writes JSON.
std::string EscapeHTMLInJSON(std::string text);

}  // namespace velk::cli
