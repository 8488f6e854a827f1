#pragma once

// Ownership of libuv handles. libuv keeps using a handle's memory until the
// handle's close callback has run, so each handle lives inside the object
// that owns it, and that owner must outlive the close callback (checked when
// the handle is destroyed). Every handle on our loops is a UvHandle: the
// loop's teardown relies on that to close whatever is still open.
//
// All members are for the loop thread only (or for the thread driving a loop
// that is not running yet).

#include <uv.h>

#include <functional>

namespace tavi_lidar::detail {

class UvHandleBase {
 public:
  UvHandleBase(const UvHandleBase&) = delete;
  UvHandleBase& operator=(const UvHandleBase&) = delete;

  uv_handle_t* raw() { return raw_; }
  void* owner() const { return owner_; }

  // Initialised and not asked to close.
  bool isActive() const { return initialised_ && !closing_; }

  // Starts closing the handle (once). `on_closed` runs after libuv's close
  // callback, or at once when the handle is already closed or was never
  // initialised. It may destroy the handle's owner.
  void close(std::function<void()> on_closed = {});

  // The handle behind a raw pointer handed out by libuv (uv_walk, callbacks).
  static UvHandleBase& from(uv_handle_t* raw) { return *static_cast<UvHandleBase*>(raw->data); }

 protected:
  UvHandleBase(uv_handle_t* raw, void* owner) : raw_(raw), owner_(owner) {}
  ~UvHandleBase();

  // Before a (re-)initialisation: the handle is new or fully closed.
  void prepareInit();
  // Records the result of the uv_*_init call; returns it.
  int adopt(int init_result);

 private:
  static void onClosed(uv_handle_t* raw);

  uv_handle_t* raw_;
  void* owner_;
  bool initialised_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void()> on_closed_;
};

// A handle of libuv type T (uv_udp_t, uv_tcp_t, uv_async_t, ...) embedded in
// its owner.
template <typename T>
class UvHandle : public UvHandleBase {
 public:
  explicit UvHandle(void* owner) : UvHandleBase(reinterpret_cast<uv_handle_t*>(&handle_), owner) {}

  // Calls init(loop, handle, args...), e.g. init(uv_udp_init, loop). A
  // handle whose close has completed may be initialised again (a TCP
  // channel opens a fresh socket for each connection).
  template <typename InitFn, typename... Args>
  int init(InitFn init_fn, uv_loop_t* loop, Args... args) {
    prepareInit();
    handle_ = T{};
    return adopt(init_fn(loop, &handle_, args...));
  }

  T* get() { return &handle_; }

  template <typename Stream>
  Stream* as() {
    return reinterpret_cast<Stream*>(&handle_);
  }

  // The owner of the handle behind a pointer handed to a libuv callback.
  template <typename Owner, typename Raw>
  static Owner& ownerOf(Raw* raw) {
    return *static_cast<Owner*>(from(reinterpret_cast<uv_handle_t*>(raw)).owner());
  }

 private:
  T handle_{};
};

}  // namespace tavi_lidar::detail
