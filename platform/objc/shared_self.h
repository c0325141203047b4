// Objects that no shared_ptr owns.
//
// A stand-in class that hands itself out (to a parent, a queue, a thread, a handler) derives from
// std::enable_shared_from_this, and its constructor stays public: a host constructs it through
// std::make_shared or a factory, subclasses it, or keeps one by value, as a member or in a
// std::unique_ptr. One rule serves the last kind, and each such class's header says which of its
// calls fall on which side:
//
//  - a call that lends the object only for its own duration works: it passes on LentSelf(this),
//    which owns the object when a shared_ptr does and is a pointer that owns nothing otherwise;
//  - a call that would keep the object, or hand it to someone who may keep it, past its return
//    takes OwnedSelf(this, "Class::call") before it changes anything. With no owner that throws
//    NotOwnedBySharedPtr on the caller's thread and the object stays as it was.
//
//   void UIView::addSubview(const std::shared_ptr<UIView>& view) {
//     const auto self = platform::objc::OwnedSelf(this, "UIView::addSubview");  // may throw
//     ...  // only now change anything
//   }
//
// NotOwnedBySharedPtr is a std::bad_weak_ptr, so a host that catches that (what
// shared_from_this() throws) catches it too; its what() names the call and says what to do.
#ifndef PLATFORM_OBJC_SHARED_SELF_H_
#define PLATFORM_OBJC_SHARED_SELF_H_

#include <memory>
#include <string>

namespace platform::objc {

class NotOwnedBySharedPtr : public std::bad_weak_ptr {
 public:
  // `call` names the call that needs an owner, as "Class::method".
  explicit NotOwnedBySharedPtr(const std::string& call)
      : message_(std::make_shared<const std::string>(
            call + " needs an object owned by a std::shared_ptr (made with std::make_shared or "
                   "its factory); this one has no shared_ptr owner")) {}

  const char* what() const noexcept override { return message_->c_str(); }

 private:
  // Shared, so copying the exception cannot throw.
  std::shared_ptr<const std::string> message_;
};

// `self` through the shared_ptr that owns it (typed as T, also when the enable_shared_from_this
// base is T's base class). Throws NotOwnedBySharedPtr naming `call` when no shared_ptr owns it,
// which includes while it is being constructed or destroyed.
template <class T>
std::shared_ptr<T> OwnedSelf(T* self, const char* call) {
  auto owner = self->weak_from_this().lock();
  if (owner == nullptr) throw NotOwnedBySharedPtr(call);
  return std::shared_ptr<T>(std::move(owner), self);
}

// `self`, kept alive by the pointer when a shared_ptr owns it; otherwise a pointer that owns
// nothing (and whose weak_ptr is empty), for a call whose own duration bounds its use.
template <class T>
std::shared_ptr<T> LentSelf(T* self) {
  return std::shared_ptr<T>(self->weak_from_this().lock(), self);
}

// Whether a shared_ptr owns `self` now.
template <class T>
bool IsOwned(const T* self) {
  return !self->weak_from_this().expired();
}

}  // namespace platform::objc

#endif  // PLATFORM_OBJC_SHARED_SELF_H_
