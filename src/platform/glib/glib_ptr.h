// The owner of a GObject reference that outlives one function, shared by the GLib-based
// platform layers (os, ui, engine).
//
// How GLib references are owned, one way each, so that no path frees by hand:
// - in a function body: GLib's own g_autoptr(Type), g_autofree and g_autoptr(GError), or
//   g_auto(GVariantBuilder) for a builder on the stack; g_steal_pointer hands a reference on
//   to a call that takes it ("transfer full");
// - in a class member, a captured job or a return value: GObjectPtr<T> below, or GLibPtr<T, unref>
//   for a reference to a GLib type that is no GObject (GMainContext, GMainLoop, GSource...).
// User data a GLib call hands back to a GDestroyNotify or a GClosureNotify (a box made with new
// and deleted there) follows the library's own ownership protocol and is the one exception.
// The web-process extension is built on its own and cannot include this header.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kestrune::platform {

// Move-only, like std::unique_ptr, dropping its reference with g_object_unref.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a constructor or a "transfer full" return).
  explicit GObjectPtr(T* object) : object_(object) {}
  // Adds a reference of its own to a borrowed object ("transfer none").
  static GObjectPtr Ref(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  // Sinks a floating reference (a new widget), or adds one when there is none to sink.
  static GObjectPtr RefSink(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) g_object_unref(old);
  }

 private:
  T* object_ = nullptr;
};

// Drops a reference to a GLib type that is no GObject with that type's own function.
template <typename T, void (*Unref)(T*)>
struct GLibUnref {
  void operator()(T* value) const { Unref(value); }
};

// Move-only owner of a reference to a GLib type that is no GObject, e.g.
// GLibPtr<GSource, g_source_unref>.
template <typename T, void (*Unref)(T*)>
using GLibPtr = std::unique_ptr<T, GLibUnref<T, Unref>>;

}  // namespace kestrune::platform
