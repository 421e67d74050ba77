// A value or an error, returned by every fallible operation (C++20 has no std::expected).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvoran {

// The variant's index alone records which side is held, 0 for a value and 1 for an error, so
// asking for the other side throws std::bad_variant_access. The constructors are implicit so that
// a function can return either a T or an E directly.
template <typename T, typename E>
class [[nodiscard]] Expected {
    static_assert(!std::is_same_v<T, E>, "a value and an error of the same type are ambiguous");

  public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The value is copied out and stays in place; the fallback is converted to T only when an
    // error is held.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

// Success is the absence of an error, so `return {};` reports success. Unlike the primary
// template, error() does not check what is held: call it only once has_value() has returned false.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    Expected(E error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

  private:
    std::optional<E> error_;
};

}  // namespace halvoran
