#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis can check, and the
// annotations that tell it what each lock guards.
//
//   toolbox::Mutex mu;
//   std::vector<int> items GUARDED_BY(mu);       // read or written only while mu is held
//
//   void addLocked(int x) REQUIRES(mu) { items.push_back(x); }   // the caller holds mu
//   void add(int x) {
//       toolbox::Lock lock(mu);                  // held until the end of the scope
//       addLocked(x);
//   }
//
// A function named `…Locked` expects its caller to hold the lock and says so with
// REQUIRES. Under clang with -Wthread-safety a use of guarded data without its lock is a
// warning (an error with -Werror=thread-safety); under other compilers the annotations
// expand to nothing. The analysis does not follow references or pointers handed out of
// a scope, nor the bodies of lambdas called elsewhere: copy what a lambda needs under
// the lock, or take the lock inside it.
#include <mutex>

#if defined(__clang__)
#define TALLY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLY_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) TALLY_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TALLY_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(x) TALLY_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer, read or written only with the lock held.
#define PT_GUARDED_BY(x) TALLY_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) TALLY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TALLY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the lock.
#define REQUIRES(...) TALLY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock and returns with it held / releases a held lock.
#define ACQUIRE(...) TALLY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TALLY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Takes the lock when the function returns the given value.
#define TRY_ACQUIRE(...) TALLY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) TALLY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) TALLY_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TALLY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tally::toolbox {

// A plain non-recursive mutex the analysis knows. It is constant-initialised and has no
// work to do at destruction, so a global one may be used while the process exits.
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  private:
    std::mutex mu_;
};

// Holds a Mutex for the life of the object. To wait on a condition while holding it, use
// std::condition_variable_any with the Mutex itself and an explicit loop:
//   toolbox::Lock lock(mu);
//   while (!ready) wake.wait(mu);
class SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~Lock() RELEASE() { mu_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    Mutex& mu_;
};

}  // namespace tally::toolbox
