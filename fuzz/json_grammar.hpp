#pragma once
// Whether bytes are one JSON text (RFC 8259), decided by a small recursive
// descent of its own: a reference for the agent's JSON reader that shares
// nothing with the JSON library's lexer, so a quirk of that lexer (it takes a
// NUL byte for the end of the text) shows up as a difference.
//
// Where RFC 8259 leaves a choice to the reader, this one makes the library's:
// a UTF-8 byte-order mark may open the text, strings must be well-formed
// UTF-8, a \u escape of a surrogate must be a high one followed by the
// escape of a low one, and a number must fit a double.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

class JsonGrammar {
 public:
  // True when `text` is one JSON value, with white space around it, whose
  // containers nest at most `max_depth` deep.
  static bool accepts(std::string_view text, std::size_t max_depth) {
    JsonGrammar g(text, max_depth);
    if (g.rest().substr(0, 3) == "\xEF\xBB\xBF") g.i_ += 3;
    g.ws();
    if (!g.value(0)) return false;
    g.ws();
    return g.i_ == text.size();
  }

 private:
  JsonGrammar(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  std::string_view rest() const { return t_.substr(i_); }
  int peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
  }

  bool value(std::size_t depth) {
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (rest().substr(0, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++i_;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      if (!string()) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(depth)) return false;
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++i_;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool digits() {
    std::size_t start = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    std::size_t start = i_;
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    std::string token(t_.substr(start, i_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // Four hexadecimal digits after "\u"; -1 when they are not.
  long hex4() {
    if (rest().size() < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      int c = peek();
      ++i_;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One UTF-8 sequence of two to four bytes (RFC 3629's table), from its
  // first byte on.
  bool utf8_sequence() {
    int b0 = peek();
    int n;
    int lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    ++i_;
    for (int k = 0; k < n; ++k) {
      int b = peek();
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return false;
      ++i_;
    }
    return true;
  }

  bool string() {
    if (!eat('"')) return false;
    for (;;) {
      int c = peek();
      if (c < 0x20) return false;  // the end of the text, or a control byte (NUL too)
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      c = peek();
      ++i_;
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          long unit = hex4();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return false;
            long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
};

}  // namespace fuzz
