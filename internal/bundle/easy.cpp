#include "internal/bundle/easy.h"

#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velk::bundle {
namespace {

[[noreturn]] void invalid(std::string_view why) {
  throw Error(fmt::format("parse JSON: invalid string: {}", why));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the document: brackets, member names and the states of objects as far as
// needed to know where the string of "deliverable"."content" stands. The text outside that
// string is copied; the string itself goes through a decoder into the sink.
class Splitter {
 public:
  Splitter(const ContentSink& sink, int max_depth)
      : sink_(sink),
        maxDepth_(max_depth),
        moved_([this](std::string_view d) { sink_.Write(d); }),
        key_([this](std::string_view d) {
          if (keyText_.size() + d.size() <= kKeyCap) {
            keyText_.append(d);
          } else {
            keyLong_ = true;
          }
        }) {}

  void Feed(std::string_view chunk) {
    for (char c : chunk) put(c);
    if (rest_.size() > kMaxEasyRest || tokens_ > kMaxEasyTokens) {
      throw Error(fmt::format(
          "parse JSON: too large besides deliverable.content (at most {} bytes and {} tokens)",
          kMaxEasyRest, kMaxEasyTokens));
    }
  }
  void Finish() { moved_.Flush(); }

  std::string rest_;
  bool movedAny_ = false;

 private:
  // Member names longer than this cannot be one of those looked for.
  static constexpr size_t kKeyCap = 32;
  enum class Obj : unsigned char { kKey, kColon, kValue, kAfter };
  struct Level {
    bool object;
    Obj state = Obj::kKey;
    bool deliverable = false;  // the object that is the top level's "deliverable"
  };
  enum class Str { kNone, kPlain, kKey, kMoved };

  void put(char c) {
    switch (str_) {
      case Str::kMoved:
        if (moved_.Put(static_cast<unsigned char>(c))) {
          rest_.push_back('"');
          str_ = Str::kNone;
        }
        return;
      case Str::kKey:
        rest_.push_back(c);
        if (key_.Put(static_cast<unsigned char>(c))) endKey();
        return;
      case Str::kPlain:
        rest_.push_back(c);
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          str_ = Str::kNone;
        }
        return;
      case Str::kNone:
        break;
    }
    rest_.push_back(c);
    switch (c) {
      case '"':
        startString();
        break;
      case '{':
      case '[':
        tokens_++;
        open(c == '{');
        break;
      case '}':
      case ']':
        if (!stack_.empty()) stack_.pop_back();
        break;
      case ':':
        tokens_++;
        if (inObject() && stack_.back().state == Obj::kColon) stack_.back().state = Obj::kValue;
        break;
      case ',':
        tokens_++;
        if (inObject()) stack_.back().state = Obj::kKey;
        break;
      default:
        if (!isSpace(c)) valueStarts();
        break;
    }
  }

  bool inObject() const { return !stack_.empty() && stack_.back().object; }

  void valueStarts() {
    if (inObject() && stack_.back().state == Obj::kValue) stack_.back().state = Obj::kAfter;
  }

  void open(bool object) {
    Level l{.object = object};
    l.deliverable = object && stack_.size() == 1 && stack_[0].object &&
                    stack_[0].state == Obj::kValue && names_[0] == "deliverable";
    valueStarts();
    if (static_cast<int>(stack_.size()) >= maxDepth_) throw Error(ErrJSONTooDeep);
    stack_.push_back(l);
    if (stack_.size() <= 2) names_[stack_.size() - 1].clear();
  }

  void startString() {
    if (inObject() && stack_.back().state == Obj::kKey) {
      str_ = Str::kKey;
      keyText_.clear();
      keyLong_ = false;
      return;
    }
    const bool content = stack_.size() == 2 && stack_[1].deliverable &&
                         stack_[1].state == Obj::kValue && names_[1] == "content";
    valueStarts();
    if (!content) {
      str_ = Str::kPlain;
      return;
    }
    // The rest keeps the quotes around nothing.
    sink_.Restart();
    movedAny_ = true;
    str_ = Str::kMoved;
  }

  void endKey() {
    key_.Flush();
    str_ = Str::kNone;
    stack_.back().state = Obj::kColon;
    if (stack_.size() <= 2) names_[stack_.size() - 1] = keyLong_ ? std::string() : keyText_;
  }

  const ContentSink& sink_;
  const int maxDepth_;
  JSONStringDecoder moved_, key_;
  std::vector<Level> stack_;
  std::string names_[2];  // the member name last read at the first and second level
  std::string keyText_;
  bool keyLong_ = false;
  Str str_ = Str::kNone;
  bool escaped_ = false;
  size_t tokens_ = 0;
};

}  // namespace

void JSONStringDecoder::Flush() {
  if (buf_.empty()) return;
  out_(buf_);
  buf_.clear();
}

void JSONStringDecoder::emitCode(unsigned cp) {
  if (cp < 0x80) {
    emit(static_cast<char>(cp));
  } else if (cp < 0x800) {
    emit(static_cast<char>(0xC0 | (cp >> 6)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    emit(static_cast<char>(0xE0 | (cp >> 12)));
    emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    emit(static_cast<char>(0xF0 | (cp >> 18)));
    emit(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Adds one hexadecimal digit to the code unit; true when it was the fourth.
bool JSONStringDecoder::hexDigit(unsigned char c) {
  unsigned d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    invalid("'\\u' must be followed by 4 hex digits");
  }
  code_ = code_ * 16 + d;
  return ++hexCount_ == 4;
}

bool JSONStringDecoder::Put(unsigned char c) {
  if (utf8Need_ > 0) {
    if (c < lo_ || c > hi_) invalid("ill-formed UTF-8 byte");
    emit(static_cast<char>(c));
    utf8Need_--;
    lo_ = 0x80;
    hi_ = 0xBF;
    return false;
  }
  switch (state_) {
    case State::kPlain:
      if (c == '"') {
        Flush();
        return true;
      }
      if (c == '\\') {
        state_ = State::kEscape;
        return false;
      }
      if (c < 0x20) invalid("control character must be escaped");
      if (c >= 0x80) {
        // The well-formed sequences: no overlong forms, no surrogates, nothing past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
          utf8Need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
          utf8Need_ = 2;
          if (c == 0xE0) lo_ = 0xA0;
          if (c == 0xED) hi_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
          utf8Need_ = 3;
          if (c == 0xF0) lo_ = 0x90;
          if (c == 0xF4) hi_ = 0x8F;
        } else {
          invalid("ill-formed UTF-8 byte");
        }
      }
      emit(static_cast<char>(c));
      return false;
    case State::kEscape: {
      static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      if (c == 'u') {
        state_ = State::kHex;
        hexCount_ = 0;
        code_ = 0;
        return false;
      }
      const size_t at = from.find(static_cast<char>(c));
      if (at == std::string_view::npos) invalid("forbidden character after backslash");
      emit(to[at]);
      state_ = State::kPlain;
      return false;
    }
    case State::kHex:
      if (!hexDigit(c)) return false;
      if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
        invalid("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
      }
      if (code_ >= 0xD800 && code_ <= 0xDBFF) {
        high_ = code_;
        state_ = State::kLowBackslash;
        return false;
      }
      emitCode(code_);
      state_ = State::kPlain;
      return false;
    case State::kLowBackslash:
    case State::kLowU:
      if (c != (state_ == State::kLowBackslash ? '\\' : 'u')) {
        invalid("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      }
      if (state_ == State::kLowU) {
        hexCount_ = 0;
        code_ = 0;
      }
      state_ = state_ == State::kLowBackslash ? State::kLowU : State::kLowHex;
      return false;
    case State::kLowHex:
      if (!hexDigit(c)) return false;
      if (code_ < 0xDC00 || code_ > 0xDFFF) {
        invalid("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      }
      emitCode(0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
      state_ = State::kPlain;
      return false;
  }
  return false;
}

bool EasyUpload::ContentFromSink() const {
  if (!ContentMoved || !Request.is_object()) return false;
  auto d = Request.find("deliverable");
  if (d == Request.end() || !d->is_object()) return false;
  auto c = d->find("content");
  return c != d->end() && c->is_string() && c->get_ref<const std::string&>().empty();
}

EasyUpload ReadEasyUpload(const ReadFunc& read, const ContentSink& sink) {
  Splitter split(sink, JSONMaxDepth());
  char buf[64 << 10];
  for (;;) {
    const size_t n = read(buf, sizeof buf);
    if (n == 0) break;
    split.Feed(std::string_view(buf, n));
  }
  split.Finish();
  EasyUpload up;
  up.ContentMoved = split.movedAny_;
  up.Request = ParseJSONBody(split.rest_);
  return up;
}

}  // namespace velk::bundle
