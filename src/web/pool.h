#pragma once
// A pool of reusable per-request objects (user agents, event streams, WebSocket
// connections). Taken objects come back when their last shared_ptr is dropped, which for
// per-request objects is when the request's context is released. The taker resets them.
#include <memory>
#include <type_traits>
#include <vector>

#include "toolbox/mutex.h"

namespace tally::web {

template <class T>
class Pool {
  public:
    // The one pool of T; it lives for the whole program, as threads may still give
    // objects back while it ends.
    static Pool& Instance() {
        static Pool* pool = new Pool;
        return *pool;
    }

    // An object as it was given back (or a new one); the taker resets it.
    std::shared_ptr<T> Take() {
        T* object = pop();
        if (!object) object = new T;
        return wrap(object);
    }

    // An object made anew from `args`, in the storage of a given-back one when there is.
    template <class... Args>
    std::shared_ptr<T> TakeNew(Args&&... args) {
        static_assert(std::is_nothrow_constructible_v<T, Args...>);
        T* object = pop();
        if (object) {
            std::destroy_at(object);
            std::construct_at(object, std::forward<Args>(args)...);
        } else {
            object = new T(std::forward<Args>(args)...);
        }
        return wrap(object);
    }

  private:
    T* pop() {
        toolbox::Lock lock(mu_);
        if (free_.empty()) return nullptr;
        T* object = free_.back();
        free_.pop_back();
        return object;
    }
    std::shared_ptr<T> wrap(T* object) {
        return std::shared_ptr<T>(object, [this](T* o) { put(o); });
    }

    void put(T* object) {
        toolbox::Lock lock(mu_);
        free_.push_back(object);
    }

    toolbox::Mutex mu_;
    std::vector<T*> free_ GUARDED_BY(mu_);
};

}  // namespace tally::web
