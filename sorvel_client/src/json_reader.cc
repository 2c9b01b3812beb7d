#include "json_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace SorvelClient {

JsonPick JsonPick::Scalar() { return JsonPick(); }

JsonPick JsonPick::Members(std::vector<std::pair<std::string, JsonPick>> members) {
  JsonPick pick;
  pick.m_kind = Kind::Members;
  pick.m_members = std::move(members);
  return pick;
}

JsonPick JsonPick::Elements(JsonPick element, size_t count) {
  JsonPick pick;
  pick.m_kind = Kind::Elements;
  pick.m_element = std::make_shared<JsonPick>(std::move(element));
  pick.m_count = count;
  return pick;
}

JsonPick JsonPick::EachElement(JsonPick element, std::function<void()> start,
                               std::function<void(Json::Value&)> take) {
  JsonPick pick;
  pick.m_kind = Kind::EachElement;
  pick.m_element = std::make_shared<JsonPick>(std::move(element));
  pick.m_start = std::move(start);
  pick.m_take = std::move(take);
  return pick;
}

const JsonPick* JsonPick::member(std::string_view name) const {
  for (const auto& [key, pick] : m_members)
    if (key == name) return &pick;
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte 0x80 or above); 0 when it
// is none: a stray continuation byte, an overlong form, a surrogate, past U+10FFFF or cut short.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  bool Document(const JsonPick& pick, Json::Value& value) {
    // A byte-order mark before the document is passed over.
    if (m_end - m_p >= 3 && m_p[0] == '\xEF' && m_p[1] == '\xBB' && m_p[2] == '\xBF') m_p += 3;
    if (!Value(&pick, &value, 0)) return false;
    SkipSpace();
    return m_p == m_end;
  }

 private:
  void SkipSpace() {
    while (m_p != m_end && IsSpace(*m_p)) ++m_p;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(m_end - m_p) < word.size() ||
        std::string_view(m_p, word.size()) != word) {
      return false;
    }
    m_p += word.size();
    return true;
  }

  // A string from its opening quotation mark; its text (escapes decoded) goes to `out` when it
  // is not null. Refused: a bad escape, a lone surrogate, an escaped zero character, bytes that
  // are no UTF-8, no closing quotation mark.
  bool String(std::string* out) {
    ++m_p;  // the opening quotation mark
    m_escaped = false;
    const char* run = m_p;  // bytes not yet copied to `out`
    for (;;) {
      if (m_p == m_end) return false;
      const char c = *m_p;
      if (c == '"') {
        if (out != nullptr) out->append(run, m_p);
        ++m_p;
        return true;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        const size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(m_p),
                                                 reinterpret_cast<const unsigned char*>(m_end));
        if (length == 0) return false;
        m_p += length;
        continue;
      }
      if (c != '\\') {
        ++m_p;
        continue;
      }
      if (out != nullptr) out->append(run, m_p);
      m_escaped = true;
      ++m_p;
      if (m_p == m_end) return false;
      const char escape = *m_p++;
      char plain = 0;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          plain = escape;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
            m_p += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if (code == 0) return false;  // no text of the records holds a zero character
          if (out != nullptr) AppendUtf8(*out, code);
          run = m_p;
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) *out += plain;
      run = m_p;
    }
  }

  bool Hex4(uint32_t& code) {
    if (m_end - m_p < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(*m_p++);
      if (digit < 0) return false;
      code = code << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  }

  // A number as the JSON library reads it: a minus or a plus, digits, a fraction and an
  // exponent, each digit run possibly empty; an integer with no plus, fraction or exponent that
  // fits 64 bits is an integer (signed when it fits), anything else a double, refused when out of
  // range upwards and zero when out of range downwards.
  bool Number(Json::Value* out) {
    const char* start = m_p;
    const bool plus = m_p != m_end && *m_p == '+';
    if (m_p != m_end && (*m_p == '-' || plus)) ++m_p;
    while (m_p != m_end && IsDigit(*m_p)) ++m_p;
    bool integral = !plus;
    if (m_p != m_end && *m_p == '.') {
      integral = false;
      ++m_p;
      while (m_p != m_end && IsDigit(*m_p)) ++m_p;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      integral = false;
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      while (m_p != m_end && IsDigit(*m_p)) ++m_p;
    }
    const std::string_view token(start, static_cast<size_t>(m_p - start));
    if (integral) {
      const bool negative = token.front() == '-';
      const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<uint64_t>::max();
      uint64_t value = 0;
      bool fits = true;
      for (char c : token.substr(negative ? 1 : 0)) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) {
          fits = false;
          break;
        }
        value = value * 10 + digit;
      }
      if (fits) {
        if (out == nullptr) return true;
        if (negative) {
          *out = Json::Value(static_cast<Json::Int64>(uint64_t{0} - value));
        } else if (value <= static_cast<uint64_t>(std::numeric_limits<Json::Int64>::max())) {
          *out = Json::Value(static_cast<Json::Int64>(value));
        } else {
          *out = Json::Value(static_cast<Json::UInt64>(value));
        }
        return true;
      }
    }
    double value = 0;
    const char* digits = token.data() + (plus ? 1 : 0);
    const std::from_chars_result parsed =
        std::from_chars(digits, token.data() + token.size(), value);
    if (parsed.ptr == digits || parsed.ptr != token.data() + token.size()) return false;
    if (parsed.ec == std::errc::result_out_of_range) {
      if (OverflowsUpwards(token)) return false;
      value = token.front() == '-' ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc()) {
      return false;
    }
    if (out != nullptr) *out = Json::Value(value);
    return true;
  }

  // Whether a decimal number out of a double's range is too large (else too small): the power of
  // ten of its first significant digit.
  static bool OverflowsUpwards(std::string_view token) {
    if (!token.empty() && (token.front() == '-' || token.front() == '+')) token.remove_prefix(1);
    const size_t exponentAt = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponentAt);
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
      std::string_view digits = token.substr(exponentAt + 1);
      const bool minus = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
      }
      for (char c : digits) {
        exponent = exponent * 10 + (c - '0');
        if (exponent > 1000000) break;  // far out of range either way
      }
      if (minus) exponent = -exponent;
    }
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const size_t firstWhole = whole.find_first_not_of('0');
    if (firstWhole != std::string_view::npos) {
      return exponent + static_cast<int64_t>(whole.size() - firstWhole) - 1 > 0;
    }
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const size_t firstFraction = fraction.find_first_not_of('0');
    if (firstFraction == std::string_view::npos) return false;
    return exponent - static_cast<int64_t>(firstFraction) - 1 > 0;
  }

  bool Scalar(Json::Value* out) {
    const char c = *m_p;
    if (c == '"') {
      const char* start = m_p;
      if (!String(nullptr)) return false;
      if (out == nullptr) return true;
      // A string without escapes is kept from the text itself; one with escapes is read again,
      // decoded.
      if (!m_escaped) {
        *out = Json::Value(start + 1, m_p - 1);
        return true;
      }
      const char* after = m_p;
      m_p = start;
      std::string text;
      String(&text);
      m_p = after;
      *out = Json::Value(text);
      return true;
    }
    if (c == '-' || c == '+' || IsDigit(c)) return Number(out);
    if (Literal("true")) {
      if (out != nullptr) *out = Json::Value(true);
      return true;
    }
    if (Literal("false")) {
      if (out != nullptr) *out = Json::Value(false);
      return true;
    }
    if (Literal("null")) {
      if (out != nullptr) *out = Json::Value();
      return true;
    }
    return false;
  }

  // A member's name and the colon after it; the name (decoded) in `name` when it is not null.
  bool MemberName(std::string* name) {
    SkipSpace();
    if (m_p == m_end || *m_p != '"' || !String(name)) return false;
    SkipSpace();
    if (m_p == m_end || *m_p != ':') return false;
    ++m_p;
    return true;
  }

  // After an element or member: a comma, the container's end, or a comma before its end (a
  // trailing comma). True when one more element or member follows (its name read for an object,
  // into `name` when not null), false with `closed` set at the end.
  bool Next(char close, bool object, std::string* name, bool& closed) {
    closed = false;
    SkipSpace();
    if (m_p == m_end) return false;
    if (*m_p == close) {
      ++m_p;
      closed = true;
      return false;
    }
    if (*m_p != ',') return false;
    ++m_p;
    SkipSpace();
    if (m_p != m_end && *m_p == close) {
      ++m_p;
      closed = true;
      return false;
    }
    if (name != nullptr) name->clear();
    return !object || MemberName(name);
  }

  // Checks a value without keeping any of it, at `depth` levels of nesting: with a stack of its
  // own, so that deep nesting costs no call stack.
  bool Skip(size_t depth) {
    std::vector<char> open;  // the closing character of each container it is in
    bool closed = false;
    for (;;) {
      SkipSpace();
      if (m_p == m_end) return false;
      const char c = *m_p;
      bool valueDone = true;
      if (c == '[' || c == '{') {
        if (depth + open.size() >= kMaxJsonDepth) return false;
        ++m_p;
        const char close = c == '[' ? ']' : '}';
        SkipSpace();
        if (m_p != m_end && *m_p == close) {
          ++m_p;
        } else {
          if (c == '{' && !MemberName(nullptr)) return false;
          open.push_back(close);
          valueDone = false;  // its first element follows
        }
      } else if (!Scalar(nullptr)) {
        return false;
      }
      if (!valueDone) continue;
      // Close what ends here, until one more element follows.
      for (;;) {
        if (open.empty()) return true;
        if (Next(open.back(), open.back() == '}', nullptr, closed)) break;
        if (!closed) return false;
        open.pop_back();
      }
    }
  }

  // A value, kept in `out` as `pick` says (null: checked only), at `depth` levels of nesting.
  bool Value(const JsonPick* pick, Json::Value* out, size_t depth) {
    SkipSpace();
    if (m_p == m_end) return false;
    if (pick == nullptr || out == nullptr) return Skip(depth);
    if (pick->kind() == JsonPick::Kind::EachElement) pick->start();
    const char c = *m_p;
    if (c != '[' && c != '{') return Scalar(out);
    const bool object = c == '{';
    *out = Json::Value(object ? Json::objectValue : Json::arrayValue);
    const bool members = pick->kind() == JsonPick::Kind::Members;
    const bool elements =
        pick->kind() == JsonPick::Kind::Elements || pick->kind() == JsonPick::Kind::EachElement;
    // A container of the other kind than the pick's keeps nothing of its inside.
    if (object ? !members : !elements) return Skip(depth);
    if (depth + 1 > kMaxJsonDepth) return false;
    ++m_p;
    const char close = object ? '}' : ']';
    SkipSpace();
    if (m_p != m_end && *m_p == close) {
      ++m_p;
      return true;
    }
    std::string name;
    if (object && !MemberName(&name)) return false;
    size_t index = 0;
    bool closed = false;
    do {
      if (object) {
        const JsonPick* kept = pick->member(name);
        Json::Value member;
        if (!Value(kept, kept != nullptr ? &member : nullptr, depth + 1)) return false;
        if (kept != nullptr) (*out)[name] = std::move(member);
      } else if (pick->kind() == JsonPick::Kind::EachElement) {
        Json::Value element;
        if (!Value(&pick->element(), &element, depth + 1)) return false;
        pick->take(element);
      } else {
        const bool keep = index < pick->count();
        Json::Value element;
        if (!Value(keep ? &pick->element() : nullptr, keep ? &element : nullptr, depth + 1)) {
          return false;
        }
        if (keep) out->append(std::move(element));
      }
      ++index;
    } while (Next(close, object, object ? &name : nullptr, closed));
    return closed;
  }

  const char* m_p;
  const char* m_end;
  bool m_escaped = false;  // the last string read held an escape
};

}  // namespace

JsonRead ReadJson(std::string_view text, const JsonPick& pick, Json::Value& value) {
  value = Json::Value();
  try {
    Json::Value read;
    // A zero byte is no JSON text anywhere, also not after the document.
    if (text.find('\0') != std::string_view::npos || !Reader(text).Document(pick, read)) {
      return JsonRead::NotJson;
    }
    value.swap(read);
    return JsonRead::Read;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  value = Json::Value();
  return JsonRead::OutOfMemory;
}

}  // namespace SorvelClient
