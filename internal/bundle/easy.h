// Reading an easy-mode bundle upload (a JSON document from which the node packs a delivery
// bundle) without holding it whole. The document may be up to the upload's 100 MiB, almost all
// of it the deliverable's text; that one string is decoded on the fly into a sink (a file on
// disk for a large upload), and the rest of the document is kept as text and parsed as usual.
// So a large upload costs memory only for what becomes the manifest, and a body of nested
// brackets is refused after the first levels past the nesting limit, before anything grows.
//
// Plain functions over a byte source; no state is kept between calls. Failures throw
// velk::Error: Error(ErrJSONTooDeep) for a text nested deeper than the limit, "parse JSON: ..."
// for anything else the JSON reader would refuse.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/bundle/pit.h"

namespace velk::bundle {

// What the document may hold besides the deliverable's text: the manifest is made of it, and
// readers of bundles take a manifest of at most 16 MiB. The count of JSON tokens (brackets,
// commas and colons) bounds the parsed tree, which costs far more memory than its text.
inline constexpr size_t kMaxEasyRest = 16 << 20;
inline constexpr size_t kMaxEasyTokens = 1 << 18;

// Where the deliverable's text goes as it is decoded. Restart drops what an earlier member of
// the same name wrote (the last member counts, as for the JSON reader); Write appends bytes.
struct ContentSink {
  std::function<void()> Restart;
  std::function<void(std::string_view)> Write;
};

struct EasyUpload {
  // The document as parsed, with the moved string emptied in place.
  nlohmann::json Request;
  // The string of "deliverable"."content" went to the sink; it stands in Request as "".
  bool ContentMoved = false;
  // The deliverable's text: what the sink got when the member in Request is the moved one,
  // else the member itself ("" when there is none).
  bool ContentFromSink() const;
};

// Reads the document from read (see ReadFunc) in pieces. The result's Request is a discarded
// value when the text outside the moved string is not JSON.
EasyUpload ReadEasyUpload(const ReadFunc& read, const ContentSink& sink);

// Decodes the inside of one JSON string literal (after its opening quote) byte by byte, as the
// JSON reader does: escapes, surrogate pairs and UTF-8 checked. Exposed for the tests.
class JSONStringDecoder {
 public:
  explicit JSONStringDecoder(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  // Takes one byte; true when it was the closing quote. Throws Error("invalid string: ...").
  bool Put(unsigned char c);
  // Hands out what is buffered.
  void Flush();

 private:
  void emit(char c) {
    buf_.push_back(c);
    if (buf_.size() >= 64 << 10) Flush();
  }
  void emitCode(unsigned cp);
  bool hexDigit(unsigned char c);

  enum class State { kPlain, kEscape, kHex, kLowBackslash, kLowU, kLowHex };
  std::function<void(std::string_view)> out_;
  std::string buf_;
  State state_ = State::kPlain;
  int hexCount_ = 0;
  unsigned code_ = 0, high_ = 0;
  int utf8Need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

}  // namespace velk::bundle
