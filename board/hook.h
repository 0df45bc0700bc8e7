// A hook called on a hot path: a plain function and the context it is called with, so that a
// call costs no more than a call through a pointer; or any callable, kept apart from the
// owner so that the context stays valid when the owner is moved.
#pragma once

#include <functional>
#include <memory>

namespace board {

template <typename... Args>
class Hook {
 public:
  using Function = void (*)(void* context, Args... args);

  void set(Function function, void* context) {
    callable_ = nullptr;
    function_ = function;
    context_ = context;
  }
  void set(std::function<void(Args...)> callable) {
    using Callable = std::function<void(Args...)>;
    callable_ = callable ? std::make_unique<Callable>(std::move(callable)) : nullptr;
    function_ = nullptr;
    if (callable_) function_ = [](void* c, Args... args) { (*static_cast<Callable*>(c))(args...); };
    context_ = callable_.get();
  }

  explicit operator bool() const { return function_ != nullptr; }
  void operator()(Args... args) const { function_(context_, args...); }

 private:
  Function function_ = nullptr;
  void* context_ = nullptr;
  std::unique_ptr<std::function<void(Args...)>> callable_;
};

}  // namespace board
