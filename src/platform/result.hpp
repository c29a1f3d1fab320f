#pragma once
// A value or an error, for operations whose failure the caller handles.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane::platform {

// Why an operation failed: a kind that callers can branch on and a text for
// people and logs. It is the agent's one error: an error that must carry more
// (an engine's status code, the sizes of a refused image, a reply's status,
// headers and body) derives from it, and fills its kind and text from its own
// fields when it is made, so that any of them can be handed on or logged as an
// Error; a copy into an Error keeps just the kind and the text.
struct Error {
  enum class Kind {
    Io,        // a file, directory or descriptor operation
    Parse,     // text that is not well-formed: JSON, Base64, a URL
    Invalid,   // well-formed, but a member is missing, of the wrong type or out of range
    Network,   // a connection, TLS or HTTP exchange that did not complete
    Refused,   // the peer answered, and its answer was no
    TimedOut,  // a time limit passed before the operation completed
    TooLarge,  // data over its byte limit; reading stopped there
  };
  Kind kind;
  std::string text;
};

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Shorthand for the common case: `return fail(Error::Kind::Io, text);`.
inline Err<Error> fail(Error::Kind kind, std::string text) { return Err<Error>{Error{kind, std::move(text)}}; }

// A dropped Result is a dropped error: the compiler flags it. GCC does not
// flag a dropped `co_await` of an awaitable Result; write a deliberate one out
// as `(void)co_await ...` so that it reads as a decision.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Asio's co_spawn needs a default-constructible result type.
  Result()
    requires std::is_default_constructible_v<T>
  = default;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};

template <class E = Error>
using Status = Result<Unit, E>;

}  // namespace korvane::platform
