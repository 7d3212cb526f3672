#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

namespace velmora::channel {

template <typename T>
class Promise;

// The result of an asynchronous operation of the application. Everything of the
// application runs on the UI thread, so a future is completed and continued there
// and needs no lock; a continuation attached to a completed future runs at once.
// A future completes once and has at most one continuation.
template <typename T>
class Future {
public:
    static Future ready(T value) {
        Promise<T> p;
        p.set(std::move(value));
        return p.future();
    }

    bool isReady() const { return state_->value.has_value(); }

    // Runs f with the value when it arrives.
    void then(std::function<void(T)> f) const {
        if (state_->value) {
            f(std::move(*state_->value));
            state_->value.reset();
            state_->consumed = true;
        } else {
            state_->continuation = std::move(f);
        }
    }

    // As then(), but drops the value when guard is gone by then: a screen that was
    // closed never sees a late reply.
    void then(QObject* guard, std::function<void(T)> f) const {
        then([g = QPointer<QObject>(guard), f = std::move(f)](T v) {
            if (g) f(std::move(v));
        });
    }

    // A future of f's result.
    template <typename F, typename R = std::invoke_result_t<F, T>>
    Future<R> map(F f) const {
        Promise<R> next;
        then([next, f = std::move(f)](T v) mutable { next.set(f(std::move(v))); });
        return next.future();
    }

private:
    friend class Promise<T>;
    struct State {
        std::optional<T> value;
        std::function<void(T)> continuation;
        bool consumed = false;
    };
    explicit Future(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

template <typename T>
class Promise {
public:
    Promise() : state_(std::make_shared<typename Future<T>::State>()) {}
    Future<T> future() const { return Future<T>(state_); }
    void set(T value) const {
        if (state_->value || state_->consumed) return;
        if (state_->continuation) {
            auto f = std::move(state_->continuation);
            state_->continuation = nullptr;
            state_->consumed = true;
            f(std::move(value));
        } else {
            state_->value = std::move(value);
        }
    }

private:
    std::shared_ptr<typename Future<T>::State> state_;
};

}  // namespace velmora::channel
