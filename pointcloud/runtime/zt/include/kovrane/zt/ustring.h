// UString: text that holds either 8-bit text (UTF-8, kind 1) or wide text (UTF-16, kind 2)
// behind one polymorphic holder, converting between the kinds on UString::assignConverted. A
// holder of 32-bit text (UTF-32, UString_Str<char32_t>, kind 4) is offered too; every holder
// takes the text of the others converted.
//
// A conversion that meets invalid input (bytes that are not UTF-8, an unpaired surrogate, a code
// point above U+10FFFF) throws std::range_error("bad conversion") and leaves the text unchanged.
#pragma once

#include <cstddef>
#include <cwchar>
#include <locale>
#include <string>
#include <type_traits>

namespace zt {

// The conversion facet between UTF-8 bytes and 16-bit (UTF-16) or 32-bit (UTF-32) code units:
// largest code point U+10FFFF, no byte-order mark handling. A std::codecvt with a public
// destructor, so that a converting object (std::wstring_convert, std::wbuffer_convert) can own
// it. Invalid input gives `error`; input or output cut inside a character gives `partial`.
template <typename C>
class UString_Facet : public std::codecvt<C, char, std::mbstate_t> {
  static_assert(std::is_same_v<C, char16_t> || std::is_same_v<C, char32_t>);

 public:
  using Base = std::codecvt<C, char, std::mbstate_t>;
  using typename Base::result;
  using typename Base::state_type;

  explicit UString_Facet(size_t refs = 0) : Base(refs) {}
  ~UString_Facet() override = default;

 protected:
  result do_out(state_type& state, const C* from, const C* fromEnd, const C*& fromNext, char* to,
                char* toEnd, char*& toNext) const override;
  result do_in(state_type& state, const char* from, const char* fromEnd, const char*& fromNext,
               C* to, C* toEnd, C*& toNext) const override;
  result do_unshift(state_type&, char* to, char*, char*& toNext) const override {
    toNext = to;
    return Base::noconv;
  }
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type& state, const char* from, const char* fromEnd,
                size_t max) const override;
  int do_max_length() const noexcept override { return 4; }
};

extern template class UString_Facet<char16_t>;
extern template class UString_Facet<char32_t>;

class UString_Types {};

class UString_Str_Base : public UString_Types {
 public:
  virtual ~UString_Str_Base() = default;
  // A new empty holder of the same kind.
  virtual UString_Str_Base* newEmpty() const = 0;
  // A new holder of the same kind with the same text.
  virtual UString_Str_Base* clone() const = 0;
  // Takes the source's text, converted to this holder's kind; a null source changes nothing.
  virtual void assign(const UString_Str_Base* source) = 0;
  // 1 for 8-bit text, 2 for wide text, 4 for 32-bit text.
  virtual int getKind() const = 0;
  // Code units (bytes for 8-bit text).
  virtual size_t length() const = 0;
  // 0 when other is of another kind; else 1 when this sorts before other, 2 equal, 3 after.
  virtual int compare(const UString_Str_Base* other) const = 0;
  // A zero-terminated copy into `buffer` of `size` bytes; returns the bytes written, the zero
  // included (0 when nothing fits).
  virtual size_t copyTo(void* buffer, size_t size) const = 0;
  // Appends other's text when it is of the same kind and returns true; else returns false.
  virtual bool append(const UString_Str_Base* other) = 0;
  virtual bool isSameKind(const UString_Str_Base* other) const = 0;
};

// A holder over a standard string of character type C (char, char16_t or char32_t); the holder
// is that string.
template <typename C>
class UString_Str : public UString_Str_Base, public std::basic_string<C> {
 public:
  using Text = std::basic_string<C>;

  UString_Str() = default;
  explicit UString_Str(Text text) : Text(std::move(text)) {}

  const Text& text() const { return *this; }

  UString_Str_Base* newEmpty() const override;
  UString_Str_Base* clone() const override;
  void assign(const UString_Str_Base* source) override;
  int getKind() const override;
  size_t length() const override { return Text::size(); }
  int compare(const UString_Str_Base* other) const override;
  size_t copyTo(void* buffer, size_t size) const override;
  bool append(const UString_Str_Base* other) override;
  bool isSameKind(const UString_Str_Base* other) const override {
    return dynamic_cast<const UString_Str<C>*>(other) != nullptr;
  }
};

extern template class UString_Str<char>;
extern template class UString_Str<char16_t>;
extern template class UString_Str<char32_t>;

class UString_Str_String : public UString_Str<char> {
 public:
  using UString_Str<char>::UString_Str;
};

class UString_Str_WString : public UString_Str<char16_t> {
 public:
  using UString_Str<char16_t>::UString_Str;
};

class UString {
 public:
  UString() = default;
  // 8-bit text up to its first zero byte (null counts as empty).
  explicit UString(const char* text);
  // Wide text up to its first zero unit (null counts as empty).
  explicit UString(const char16_t* text);
  UString(const UString& other);
  ~UString();

  // Drops this holder and takes a copy of other's, of other's kind (none when other has none).
  UString& operator=(const UString& other);
  // Keeps this kind and takes source's text converted; nothing happens without a holder.
  void assignConverted(const UString& source);
  // The holder, null when there is none. Ask it for the standard string of the expected kind:
  // dynamic_cast<const std::string*>, <const std::u16string*> or <const std::u32string*>.
  const UString_Str_Base* getStr() const { return holder_; }

 private:
  UString_Str_Base* holder_ = nullptr;
};

}  // namespace zt
