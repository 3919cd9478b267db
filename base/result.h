// A value or an error: the return type of every fallible call.
//
// g++ 12 in C++20 mode has no std::expected, so this is the small subset the
// system needs. Result<void> (alias Status) carries only success or an error.
// A Result is [[nodiscard]]: dropping an error on the floor is a compile-time
// warning, and the build treats that warning as an error.
//
// Propagation goes through QD_TRY / QD_TRY_VALUE rather than hand-written
// ladders, so that every early return looks the same.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/invariant.h"

namespace quend {

template <class T> class [[nodiscard]] Result {
  public:
    Result(const T& v) : ok_(true) { new (&storage_.value) T(v); }
    Result(T&& v) : ok_(true) { new (&storage_.value) T(std::move(v)); }
    Result(Error e) : ok_(false) { storage_.error = e; }

    Result(const Result& o) : ok_(o.ok_) {
        if (ok_)
            new (&storage_.value) T(o.storage_.value);
        else
            storage_.error = o.storage_.error;
    }
    Result(Result&& o) noexcept : ok_(o.ok_) {
        if (ok_)
            new (&storage_.value) T(std::move(o.storage_.value));
        else
            storage_.error = o.storage_.error;
    }
    Result& operator=(const Result& o) {
        if (this != &o) {
            this->~Result();
            new (this) Result(o);
        }
        return *this;
    }
    Result& operator=(Result&& o) noexcept {
        if (this != &o) {
            this->~Result();
            new (this) Result(std::move(o));
        }
        return *this;
    }
    ~Result() {
        if (ok_) storage_.value.~T();
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }

    Error error() const {
        QD_ASSERT(!ok_);
        return storage_.error;
    }
    T& value() & {
        QD_ASSERT(ok_);
        return storage_.value;
    }
    const T& value() const& {
        QD_ASSERT(ok_);
        return storage_.value;
    }
    T&& value() && {
        QD_ASSERT(ok_);
        return std::move(storage_.value);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

  private:
    union Storage {
        Storage() {}
        ~Storage() {}
        T value;
        Error error;
    } storage_;
    bool ok_;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() : ok_(true), error_(Error{}) {}
    Result(Error e) : ok_(false), error_(e) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    Error error() const {
        QD_ASSERT(!ok_);
        return error_;
    }

  private:
    bool ok_;
    Error error_;
};

using Status = Result<void>;

// Success of a Status-returning call: `return okStatus();`.
inline Status okStatus() { return Status(); }

} // namespace quend

// Returns the error of a failing Result/Status from the enclosing function.
#define QD_TRY(expr)                                                                                         \
    do {                                                                                                     \
        auto&& qd_try_r_ = (expr);                                                                           \
        if (!qd_try_r_.ok()) return qd_try_r_.error();                                                       \
    } while (0)

// Evaluates to the value of a successful Result, or returns its error from
// the enclosing function (a GNU statement expression).
#define QD_TRY_VALUE(expr)                                                                                   \
    ({                                                                                                       \
        auto qd_try_v_ = (expr);                                                                             \
        if (!qd_try_v_.ok()) return qd_try_v_.error();                                                       \
        std::move(qd_try_v_).value();                                                                        \
    })
