// Owning handles for the GLib, GObject and JavaScriptCore values the shell
// keeps. Internal to the desktop folder (it pulls in the GTK headers).
#pragma once

#include <memory>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace pelmar::gtk {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// One strong reference to a GObject.
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes over a reference the caller already owns (a "new" or "transfer full" result).
template <class T>
ObjectPtr<T> adopt(T* object) {
  return ObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
ObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return ObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using CharPtr = std::unique_ptr<char, GFree>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace pelmar::gtk
