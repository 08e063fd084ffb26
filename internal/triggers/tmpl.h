// The small template language of exec commands and wake-up prompts, read and run the way Go's
// text/template reads and runs the same text, for the constructs these templates use: literal
// text; actions between "{{" and "}}" with the trim markers "{{- " and " -}}"; comments
// "{{/* */}}"; fields of the wake-up payload (".Title", ".Meta.key"), "." and "$"; the variables
// of "range"; "if" / "else" / "end"; "range" over a list or map with none, one or two
// variables, and its "else". Lists print as "[a b]", maps as "map[k:v]", times as Go prints a
// time.Time.
//
// A Template is immutable after Parse and safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/triggers/connector.h"

namespace velk::triggers {

class Template {
 public:
  // Throws velk::Error "template: NAME:LINE: ..." on text that does not parse. missing_zero:
  // a key missing from Meta prints as "" instead of "<no value>".
  static std::shared_ptr<const Template> Parse(const std::string& name, const std::string& text,
                                               bool missing_zero);
  // Runs the template over the payload. With quote, every value an action prints becomes one
  // POSIX single-quoted shell word; literal text is copied as it is. Throws velk::Error
  // "template: NAME:LINE:COL: executing ..." when an action names what the payload lacks.
  std::string Execute(const WakeupPayload& p, bool quote) const;

  struct Node;

 private:
  std::string name_;
  bool missing_zero_ = false;
  std::vector<std::shared_ptr<Node>> root_;
};

// One shell word in single quotes: a quote inside closes the word, is escaped and reopens it.
std::string ShellQuote(const std::string& s);

}  // namespace velk::triggers
