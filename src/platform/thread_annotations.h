// thread_annotations.h: which lock guards what, said in the code so that clang checks it
// (-Wthread-safety). Under other compilers the macros expand to nothing.
#pragma once

#if defined(__clang__)
#define VELMORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELMORA_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks (`name` shows in the messages).
#define CAPABILITY(name) VELMORA_THREAD_ATTRIBUTE(capability(name))
// On a class: an object holds a lock from its constructor to its destructor.
#define SCOPED_CAPABILITY VELMORA_THREAD_ATTRIBUTE(scoped_lockable)
// On a member or global: read or written only while `lock` is held.
#define GUARDED_BY(lock) VELMORA_THREAD_ATTRIBUTE(guarded_by(lock))
// On a pointer: what it points to is read or written only while `lock` is held.
#define PT_GUARDED_BY(lock) VELMORA_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// On a lock: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) VELMORA_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMORA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) VELMORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMORA_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks (none named: the object itself) and returns holding them.
#define ACQUIRE(...) VELMORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMORA_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
// On a function: it lets the locks go.
#define RELEASE(...) VELMORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMORA_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELMORA_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) VELMORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELMORA_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) VELMORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// On a function: it aborts unless the lock is held, so the analysis may take it as held after.
#define ASSERT_CAPABILITY(lock) VELMORA_THREAD_ATTRIBUTE(assert_capability(lock))
// On a function: it returns (a reference to) the lock.
#define RETURN_CAPABILITY(lock) VELMORA_THREAD_ATTRIBUTE(lock_returned(lock))
// On a function: not checked. Only where the analysis cannot follow the locking; say why.
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ATTRIBUTE(no_thread_safety_analysis)
