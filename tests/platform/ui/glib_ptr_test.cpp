// The GObject owner of the platform layers: each way in adds exactly the references it should,
// and each way out drops exactly one, so nothing leaks and nothing is freed twice.
#include "platform/glib/glib_ptr.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

// An object whose end the test can see: the weak pointer turns null when it is finalized.
struct Watched {
  GObject* object;
  GObject* alive;
  explicit Watched(GType type) : object(G_OBJECT(g_object_new(type, nullptr))), alive(object) {
    g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&alive));
  }
  ~Watched() {
    if (alive) g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer*>(&alive));
  }
  guint refs() const { return alive ? alive->ref_count : 0; }
};

TEST(GObjectPtrTest, EachWayInHoldsOneReferenceThatGoesWithTheOwner) {
  {  // A new object: the owner takes over the caller's reference.
    Watched watched(G_TYPE_OBJECT);
    {
      GObjectPtr<GObject> owner(watched.object);
      EXPECT_EQ(watched.refs(), 1u);
    }
    EXPECT_EQ(watched.alive, nullptr);
  }
  {  // A borrowed object: the owner adds its own and leaves the lender's.
    Watched watched(G_TYPE_OBJECT);
    {
      auto owner = GObjectPtr<GObject>::Ref(watched.object);
      EXPECT_EQ(watched.refs(), 2u);
    }
    EXPECT_EQ(watched.refs(), 1u);
    g_object_unref(watched.object);
    EXPECT_EQ(watched.alive, nullptr);
  }
  {  // A floating object (a new widget): sunk, not doubled.
    Watched watched(G_TYPE_INITIALLY_UNOWNED);
    {
      auto owner = GObjectPtr<GObject>::RefSink(watched.object);
      EXPECT_FALSE(g_object_is_floating(watched.object));
      EXPECT_EQ(watched.refs(), 1u);
    }
    EXPECT_EQ(watched.alive, nullptr);
  }
  {  // Null stays null.
    EXPECT_FALSE(GObjectPtr<GObject>::Ref(nullptr));
    EXPECT_FALSE(GObjectPtr<GObject>::RefSink(nullptr));
  }
}

TEST(GObjectPtrTest, MovesHandTheReferenceOnAndAssignmentDropsTheOldOne) {
  Watched first(G_TYPE_OBJECT);
  Watched second(G_TYPE_OBJECT);
  GObjectPtr<GObject> a(first.object);
  GObjectPtr<GObject> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first.object);
  EXPECT_EQ(first.refs(), 1u);

  GObjectPtr<GObject> c(second.object);
  c = std::move(b);  // the second object's only reference goes
  EXPECT_EQ(second.alive, nullptr);
  EXPECT_EQ(c.get(), first.object);
  EXPECT_EQ(first.refs(), 1u);

  auto& same = c;
  c = std::move(same);  // moving onto itself keeps the reference
  EXPECT_EQ(c.get(), first.object);
  EXPECT_EQ(first.refs(), 1u);

  c.reset();
  EXPECT_EQ(first.alive, nullptr);
}

TEST(GObjectPtrTest, ReleaseGivesTheReferenceToTheCaller) {
  Watched watched(G_TYPE_OBJECT);
  GObject* given = nullptr;
  {
    GObjectPtr<GObject> owner(watched.object);
    given = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(watched.refs(), 1u);
  g_object_unref(given);
  EXPECT_EQ(watched.alive, nullptr);
}

}  // namespace
}  // namespace kestrune::platform
