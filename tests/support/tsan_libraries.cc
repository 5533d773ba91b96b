// What ThreadSanitizer must be told of the uninstrumented libraries that the
// programs use. Linked into every test program and program of the
// ThreadSanitizer tree, and only there.
//
// ISO C threads on top of the pthread calls that ThreadSanitizer sees.
// librdkafka starts its threads with thrd_create and locks with mtx_lock and
// cnd_wait. glibc implements them by calling its pthread internals directly,
// past ThreadSanitizer's interceptors (gcc 12's runtime has none for ISO C
// threads). A librdkafka thread is then unknown to the runtime and crashes at
// its first intercepted call, and the happens-before edges of its locks are
// missing. These definitions take precedence over glibc's (the program's own
// symbols are looked up first) and route every call through the intercepted
// pthread functions. glibc's types wrap the pthread ones (mtx_t holds a
// pthread_mutex_t, cnd_t a pthread_cond_t, once_flag a pthread_once_t), so
// the casts below are the ones glibc itself makes.
//
// Suppressions. The runtime sees an uninstrumented library's memory only
// through the intercepted calls it makes (memcpy, free), and misses the
// atomic reference counts that order them:
// - librdkafka frees a message's buffer on a broker thread after a reader
//   released it, and a lock made on one thread is first taken on another.
//   Its own calls (called_from_lib) and the accesses to its locks (made
//   through this file) are left out of the checks.
// - paho.mqtt.cpp drops such a count when it forgets a finished token, or a
//   received message once a subscriber has taken it, so freeing that token
//   or message looks like a race with its last instrumented use: the wake-up
//   of the token's waiters included.
// Every access of this code base is still checked.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

int fromErrno(int err) {
  switch (err) {
    case 0: return thrd_success;
    case EBUSY: return thrd_busy;
    case ETIMEDOUT: return thrd_timedout;
    case ENOMEM: return thrd_nomem;
    default: return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

void* run(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.func(s.arg)));
}

pthread_mutex_t* native(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* native(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new (std::nothrow) Start{func, arg};
  if (s == nullptr) return thrd_nomem;
  int err = pthread_create(thr, nullptr, run, s);
  if (err != 0) delete s;
  return fromErrno(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  int err = pthread_join(thr, &out);
  if (err == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
  return fromErrno(err);
}

int thrd_detach(thrd_t thr) { return fromErrno(pthread_detach(thr)); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if ((type & mtx_recursive) != 0) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init(native(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return fromErrno(err);
}

int mtx_lock(mtx_t* m) { return fromErrno(pthread_mutex_lock(native(m))); }
int mtx_trylock(mtx_t* m) { return fromErrno(pthread_mutex_trylock(native(m))); }
int mtx_timedlock(mtx_t* m, const struct timespec* at) { return fromErrno(pthread_mutex_timedlock(native(m), at)); }
int mtx_unlock(mtx_t* m) { return fromErrno(pthread_mutex_unlock(native(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(native(m)); }

int cnd_init(cnd_t* c) { return fromErrno(pthread_cond_init(native(c), nullptr)); }
int cnd_signal(cnd_t* c) { return fromErrno(pthread_cond_signal(native(c))); }
int cnd_broadcast(cnd_t* c) { return fromErrno(pthread_cond_broadcast(native(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return fromErrno(pthread_cond_wait(native(c), native(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* at) {
  return fromErrno(pthread_cond_timedwait(native(c), native(m), at));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(native(c)); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once(reinterpret_cast<pthread_once_t*>(flag), func); }

// Read by the runtime at start, before any options from TSAN_OPTIONS. The
// lock functions are named one by one: a pattern for this file would also
// match the start routine at the bottom of every librdkafka thread, and with
// it the callbacks of this code base that run there.
const char* __tsan_default_suppressions() {
  return "called_from_lib:librdkafka.so.1\n"
         "race:^mtx_init$\nrace:^mtx_lock$\nrace:^mtx_trylock$\nrace:^mtx_timedlock$\nrace:^mtx_unlock$\n"
         "race:^mtx_destroy$\nrace:^cnd_init$\nrace:^cnd_signal$\nrace:^cnd_broadcast$\nrace:^cnd_wait$\n"
         "race:^cnd_timedwait$\nrace:^cnd_destroy$\n"
         "race:mqtt::async_client::remove_token\n"
         "race:mqtt::delivery_token::~delivery_token\n"
         "race:mqtt::async_client::on_message_arrived\n"
         "race:mqtt::token::on_success\n"
         "race:mqtt::token::on_failure\n"
         "race:_Sp_counted_ptr_inplace<mqtt::message\n";
}

}  // extern "C"
