#pragma once
// A value or a user-facing failure text. Errors that reach a caller are
// values, never exceptions.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lrpm::core {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class Result;

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}
    // A value of another type that converts to T (e.g. a sorted JSON object
    // where an ordered one is answered).
    template <class U>
    requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Failure> &&
             !is_result<std::decay_t<U>>::value && std::is_constructible_v<T, U&&>)
        // The constraint leaves every Result to the copy and move constructors,
        // which the check cannot see in a requires-clause.
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
        Result(U&& value)
        : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>) Result(const Result<U>& other)
        : state_(other.ok() ? std::variant<T, std::string>(std::in_place_index<0>, T(other.value()))
                            : std::variant<T, std::string>(std::in_place_index<1>, other.error())) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_); }

    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.message)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace lrpm::core
