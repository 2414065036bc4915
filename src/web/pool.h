#pragma once
// A pool of reusable per-request objects (user agents, event streams, WebSocket
// connections). Taken objects come back when their last shared_ptr is dropped, which for
// per-request objects is when the request's context is released. The taker resets them.
#include <memory>
#include <mutex>
#include <vector>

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

    std::shared_ptr<T> Take() {
        T* object = nullptr;
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                object = free_.back();
                free_.pop_back();
            }
        }
        if (!object) object = new T;
        return std::shared_ptr<T>(object, [this](T* o) { put(o); });
    }

private:
    void put(T* object) {
        std::lock_guard lock(mu_);
        free_.push_back(object);
    }

    std::mutex mu_;
    std::vector<T*> free_;
};

}  // namespace tally::web
